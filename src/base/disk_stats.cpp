/*
 * Finds one disk's I/O counters in the kernel's per-disk statistics file. readDevice opens the
 * file and hands each line, read whole by readLine, to parseLine. parseLine splits the line with
 * splitWords and accepts it only if it has at least 14 words and its first two words match the
 * wanted device numbers. The first match ends the scan. deviceOf gets those numbers from stat on a
 * path, split by splitDevice.
 */
#include "base/disk_stats.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace zel_ru2d {

const char* const DiskStats::kPath = "/proc/diskstats";

namespace {

uint64_t parseU64(const std::string& text) {
    // Base 10 with no error check: text that is not a number gives 0.
    return strtoull(text.c_str(), nullptr, 10);
}

// A whole line without its end, however long; false at the end of the file.
bool readLine(FILE* file, std::string& out) {
    out.clear();
    int c;
    bool any = false;
    while ((c = fgetc(file)) != EOF) {
        any = true;
        if (c == '\n')
            break;
        out.push_back(static_cast<char>(c));
    }
    // A last line without a line feed still counts. An empty line in the middle returns true with
    // out empty, and parseLine then rejects it.
    return any;
}

}  // namespace

void DiskStats::splitWords(const std::string& text, std::vector<std::string>& out) {
    out.clear();
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        while (i < n && isspace(static_cast<unsigned char>(text[i])))
            ++i;
        size_t start = i;
        while (i < n && !isspace(static_cast<unsigned char>(text[i])))
            ++i;
        if (i > start)
            out.push_back(text.substr(start, i - start));
    }
}

void DiskStats::splitDevice(uint64_t dev, uint64_t& devMajor, uint64_t& devMinor) {
    devMajor = major(static_cast<dev_t>(dev));
    devMinor = minor(static_cast<dev_t>(dev));
}

bool DiskStats::deviceOf(const std::string& path, uint64_t& devMajor, uint64_t& devMinor) {
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0)
        return false;
    splitDevice(st.st_dev, devMajor, devMinor);
    return true;
}

bool DiskStats::parseLine(const std::string& line,
                          uint64_t devMajor,
                          uint64_t devMinor,
                          DiskStatLine& out) {
    std::vector<std::string> words;
    splitWords(line, words);
    // 14, 18 or 20 words; a later kernel that adds counters keeps these.
    if (words.size() < 14)
        return false;
    if (parseU64(words[0]) != devMajor || parseU64(words[1]) != devMinor)
        return false;
    // The name is word 2, so the counters begin at word 3.
    out.sectorsRead = parseU64(words[5]);
    out.sectorsWritten = parseU64(words[9]);
    out.ioTicks = parseU64(words[12]);
    return true;
}

bool DiskStats::readDevice(const std::string& path,
                           uint64_t devMajor,
                           uint64_t devMinor,
                           DiskStatLine& out) {
    FILE* file = fopen(path.c_str(), "r");
    if (file == nullptr)
        return false;
    std::string line;
    bool found = false;
    // The scan stops at the first matching line; later lines for the same device are not read.
    while (!found && readLine(file, line)) {
        found = parseLine(line, devMajor, devMinor, out);
    }
    fclose(file);
    return found;
}

}  // namespace zel_ru2d
