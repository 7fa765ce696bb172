/*
 * Parses the tagged configuration format one line at a time. prepareLine trims and unescapes each
 * raw line, and GetEntryType classifies it. Load keeps a stack of open section names, and their
 * backslash-joined form is the current path. Start tags record the child under the parent path and
 * then push it; end tags must match the top of the stack. Pairs and bare words are added to
 * m_mapDomains, and pairs are also added to m_mapPairs. The lookups read those maps and return the
 * object's shared empty members for unknown paths, so no entries are ever created.
 */
#include "agent/lib/xml_file.h"

#include <fstream>

#include "agent/lib/file_lines.h"

namespace gosk_lib {
namespace {

// Only blank and tab are trimmed at the front. The trailing trim also drops '\r' and '\n', so CRLF
// files parse the same as LF files.
bool isBlankOrTab(char c) {
    return c == ' ' || c == '\t';
}

// Trims, blanks out comment lines and turns the two characters "\n" into a
// newline, so that a value can span lines.
std::string prepareLine(const std::string& raw) {
    size_t begin = 0;
    while (begin < raw.size() && isBlankOrTab(raw[begin]))
        ++begin;
    size_t end = raw.size();
    while (end > begin) {
        const char c = raw[end - 1];
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
            break;
        --end;
    }
    // '#' marks a comment only as the first non-blank character. A '#' later in the line stays
    // part of the value.
    if (begin == end || raw[begin] == '#')
        return std::string();

    std::string line;
    line.reserve(end - begin);
    for (size_t i = begin; i < end; ++i) {
        // Example: the characters one\ntwo\\n become "one", newline, "two", backslash, newline.
        // The first backslash of the pair is copied as is, and the second one joins the 'n'. There
        // is no escape for a backslash itself.
        if (raw[i] == '\\' && i + 1 < end && raw[i + 1] == 'n') {
            line += '\n';
            ++i;
        } else {
            line += raw[i];
        }
    }
    return line;
}

// An empty stack joins to "", which is the m_mapSubPath key that lists the top-level sections.
std::string joinPath(const std::vector<std::string>& open) {
    std::string path;
    for (size_t i = 0; i < open.size(); ++i) {
        if (i > 0)
            path += '\\';
        path += open[i];
    }
    return path;
}

}  // namespace

// Drops the first and last characters without checking them, since GetEntryType has already
// required the '<' and '>'. Example: "<>" gives "".
std::string CXmlFile::StartPath(const std::string& tag) {
    if (tag.size() < 2)
        return std::string();
    return tag.substr(1, tag.size() - 2);
}

// Drops "</" and the closing '>': "</a b>" gives "a b".
std::string CXmlFile::StopPath(const std::string& tag) {
    if (tag.size() < 3)
        return std::string();
    return tag.substr(2, tag.size() - 3);
}

// '<' is checked first, so "a>" is a bare word. "<>" is a start tag with an empty name. Any other
// line that contains a blank, tab or '=' is a pair.
int CXmlFile::GetEntryType(const std::string& line) {
    if (line.empty())
        return kEntryEmpty;
    if (line[0] == '<') {
        if (line.size() < 2 || line.back() != '>')
            return kEntryBadTag;
        return line[1] == '/' ? kEntryEndTag : kEntryStartTag;
    }
    if (line.find_first_of(" \t=") == std::string::npos)
        return kEntryBareWord;
    return kEntryPair;
}

int CXmlFile::Load(const std::string& path) {
    std::vector<std::string> lines;
    if (int rc = ReadFileLines(path, lines))
        return rc;

    // The maps are cleared only after the file has been read, so a failed open keeps the previous
    // content. A later syntax error returns early and leaves the maps partly filled.
    m_mapPairs.clear();
    m_mapSubPath.clear();
    m_mapDomains.clear();
    m_strFileName = path;

    std::vector<std::string> open;
    std::string current;  // joinPath(open), kept in step with it
    for (const std::string& text : lines) {
        const std::string line = prepareLine(text);
        switch (GetEntryType(line)) {
            case kEntryEmpty:
                break;
            case kEntryStartTag:
                // The child is recorded under its parent before it is pushed. Reopening the same
                // name lists it again, and the pairs of both openings share one path map, where a
                // later value for the same name replaces the earlier one.
                m_mapSubPath[current].push_back(StartPath(line));
                open.push_back(StartPath(line));
                current = joinPath(open);
                break;
            case kEntryEndTag:
                // Only the innermost open section can be closed.
                if (open.empty() || StopPath(line) != open.back())
                    return -3;
                open.pop_back();
                current = joinPath(open);
                break;
            case kEntryPair: {
                if (open.empty())
                    return -4;
                // A line that starts with '=' has an empty name: it is kept under
                // that name, which no backslash key can reach, and in the entries.
                const size_t nameEnd = line.find_first_of(" \t=");
                // The value starts after the whole run of blanks, tabs and '=' that follows the
                // name. So "name\t=\tagain" gives "again", and any '=' at the start of a value is
                // skipped too.
                const size_t valueBegin = line.find_first_not_of(" \t=", nameEnd);
                const std::string value =
                    valueBegin == std::string::npos ? std::string() : line.substr(valueBegin);
                m_mapPairs[current][line.substr(0, nameEnd)] = value;
                m_mapDomains[current].push_back(line);
                break;
            }
            case kEntryBareWord:
                if (open.empty())
                    return -5;
                m_mapDomains[current].push_back(line);
                break;
            // Only kEntryBadTag can reach this case.
            default:
                return -6;
        }
    }
    return open.empty() ? 0 : -7;
}

// An unknown path returns the object's empty map, so a const lookup never inserts anything.
const CXmlFile::PairMap& CXmlFile::GetPairs(const std::string& path) const {
    auto it = m_mapPairs.find(path);
    return it == m_mapPairs.end() ? m_mapEmpty : it->second;
}

const CXmlFile::StringList& CXmlFile::GetSubPath(const std::string& path) const {
    auto it = m_mapSubPath.find(path);
    return it == m_mapSubPath.end() ? m_vecEmpty : it->second;
}

const CXmlFile::StringList& CXmlFile::GetDomains(const std::string& path) const {
    auto it = m_mapDomains.find(path);
    return it == m_mapDomains.end() ? m_vecEmpty : it->second;
}

// Example: "a\b\k" is cut at the last backslash into path "a\b" and name "k". cut == 0 rejects
// "\k", so a pair whose name is empty can never be reached through this operator.
const std::string& CXmlFile::operator[](const std::string& key) const {
    if (key.empty() || key.back() == '\\')
        return m_strEmpty;
    const size_t cut = key.rfind('\\');
    if (cut == std::string::npos || cut == 0)
        return m_strEmpty;
    const PairMap& pairs = GetPairs(key.substr(0, cut));
    auto it = pairs.find(key.substr(cut + 1));
    return it == pairs.end() ? m_strEmpty : it->second;
}

}  // namespace gosk_lib
