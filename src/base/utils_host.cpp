// The Utils operations that touch the host: interface lookups, file clean-up,
// and the range-header and number-list parsers.

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>

#include "base/iface_list.h"
#include "base/log_file.h"
#include "base/num_str_convert.h"
#include "base/utils.h"

namespace zel_ru2d {

uint32_t Utils::GetIfNameHost(const std::string& name) {
    std::vector<IfaceEntry> list;
    // Each lookup reads the interface list afresh, and a failed read gives 0 before any name rule
    // runs.
    if (!IfaceList::read(list)) {
        return 0;
    }
    return IfaceList::hostByName(list, name);
}

uint32_t Utils::GetLocalHost() {
    std::vector<IfaceEntry> list;
    if (!IfaceList::read(list)) {
        return 0;
    }
    // Same call shape as GetLocalWanHost but with the LAN name list and the last flag true. Per
    // the header, this lets the LAN side fall back to the first interface.
    return IfaceList::hostByPrefixes(list, IfaceList::IFNAME_ARR, 4, true);
}

uint32_t Utils::GetLocalWanHost() {
    std::vector<IfaceEntry> list;
    if (!IfaceList::read(list)) {
        return 0;
    }
    return IfaceList::hostByPrefixes(list, IfaceList::WAN_IFNAME_ARR, 4, false);
}

std::string Utils::GetLocalIfName() {
    std::vector<IfaceEntry> list;
    if (!IfaceList::read(list)) {
        return std::string();
    }
    // The name lookup takes no fallback flag, so when no preferred prefix matches the result is an
    // empty name.
    return IfaceList::nameByPrefixes(list, IfaceList::IFNAME_ARR, 4);
}

bool Utils::unlinkFile(const std::string& path) {
    // A missing path returns false without logging. The log line is written before unlink, so it
    // appears even when unlink then fails.
    if (!accessPath(path)) {
        return false;
    }
    mediaLog(0, TRANS_LOG_INFO, "%s [%s-%d] unlink file, file: %s", logLevelWord(TRANS_LOG_INFO),
             __FUNCTION__, __LINE__, path.c_str());
    return unlink(path.c_str()) == 0;
}

namespace {

bool clearDir(const std::string& dir,
              const std::string& suffix,
              const std::set<std::string>* keep) {
    DIR* d = opendir(dir.c_str());
    if (!d) {
        return false;
    }
    while (struct dirent* entry = readdir(d)) {
        std::string name = entry->d_name;
        // Skips ".", ".." and every hidden name.
        if (name.empty() || name[0] == '.') {
            continue;
        }
        // The name must be strictly longer than the suffix, so a file named exactly like the
        // suffix stays.
        if (name.size() <= suffix.size() ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
            continue;
        }
        // keep is matched against the stem, "keep" for "keep.log". It is null for the form without
        // a keep set.
        if (keep && keep->count(name.substr(0, name.size() - suffix.size()))) {
            continue;
        }
        // A failed unlink is ignored; the result reports only whether the directory opened.
        Utils::unlinkFile(dir + "/" + name);
    }
    closedir(d);
    return true;
}

// A piece of the header as atoll reads it; limits out of order run to the end.
uint64_t rangePiece(const std::string& text, size_t from, size_t to) {
    // A start past the end gives 0 instead of letting substr throw.
    if (from > text.size()) {
        return 0;
    }
    // to lies below from when the dash comes before "bytes ". npos as to also takes the rest of
    // the text.
    std::string piece = (to < from) ? text.substr(from) : text.substr(from, to - from);
    // atoll skips leading blanks and stops at the first non-digit: "  7 " gives 7, "99,200-299"
    // gives 99, and "" gives 0.
    return static_cast<uint64_t>(atoll(piece.c_str()));
}

template <typename T, typename Parse>
bool splitNumbers(std::string& text,
                  const std::string& separator,
                  std::vector<T>& list,
                  Parse parse) {
    // Checked before the clear and the append, so a false result leaves both list and text
    // untouched.
    if (text.empty() || separator.empty()) {
        return false;
    }
    list.clear();
    // The appended separator ends the last field: "1,2" becomes "1,2," and yields 1 and 2.
    text += separator;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t at = text.find(separator, pos);
        if (at == std::string::npos) {
            break;
        }
        // An empty field advances one character. ",7," becomes ",7,,": position 0 is skipped, 7 is
        // read, then position 3 is skipped.
        if (at == pos) {
            pos += 1;
            continue;
        }
        // Starts at 0 and is pushed whatever the parser reports, so a field that does not parse
        // shows up as 0.
        T value = 0;
        parse(value, text.substr(pos, at - pos));
        list.push_back(value);
        pos = at + separator.size();
    }
    return true;
}

}  // namespace

bool Utils::clearDirFile(const std::string& dir, const std::string& suffix) {
    return clearDir(dir, suffix, nullptr);
}

bool Utils::clearDirFile(const std::string& dir,
                         const std::string& suffix,
                         const std::set<std::string>& keep) {
    return clearDir(dir, suffix, &keep);
}

bool Utils::ParseContentRange(const std::string& text,
                              uint64_t& start,
                              uint64_t& end,
                              uint64_t& total) {
    static const std::string kBytes = "bytes ";
    size_t bytes = text.find(kBytes);
    // The dash and the slash are searched from the start of the text, not from after "bytes ".
    size_t dash = text.find('-');
    size_t slash = text.find('/');
    if (bytes == std::string::npos || dash == std::string::npos || slash == std::string::npos) {
        return false;
    }
    // "bytes 5-/10" gives start "5", an empty end read as 0, and total "10".
    start = rangePiece(text, bytes + kBytes.size(), dash);
    end = rangePiece(text, dash + 1, slash);
    total = rangePiece(text, slash + 1, std::string::npos);
    return true;
}

bool Utils::ParseRangeRequest(const std::string& text, uint64_t& start, uint64_t& end) {
    static const std::string kBytes = "bytes=";
    size_t bytes = text.find(kBytes);
    size_t dash = text.find('-');
    if (bytes == std::string::npos || dash == std::string::npos) {
        return false;
    }
    start = rangePiece(text, bytes + kBytes.size(), dash);
    // The end piece runs to the end of the text, and atoll stops at a comma, so only the first
    // range counts.
    end = rangePiece(text, dash + 1, std::string::npos);
    return true;
}

bool Utils::split2array(std::string& text,
                        const std::string& separator,
                        std::vector<uint32_t>& list) {
    return splitNumbers(text, separator, list, [](uint32_t& out, const std::string& field) {
        NumStrConvert::safeStrtoul(out, field, 10);
    });
}

bool Utils::split2array64(std::string& text,
                          const std::string& separator,
                          std::vector<uint64_t>& list) {
    return splitNumbers(text, separator, list, [](uint64_t& out, const std::string& field) {
        NumStrConvert::safeStrtoull(out, field, 10);
    });
}

}  // namespace zel_ru2d
