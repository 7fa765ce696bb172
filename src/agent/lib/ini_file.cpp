/*
 * Parses flat key = value lines and keeps them in the CIniFile map. Load reads the whole file
 * through ReadFileLines before touching any state, then stores each line for which
 * ParseIniSingleConfig returns 0; a later duplicate key overwrites an earlier one. Reload repeats
 * Load on the stored name, GetIni and SetIni work on the map alone, and Save writes the map back
 * in key order.
 */
#include "agent/lib/ini_file.h"

#include <stdio.h>

#include <fstream>
#include <vector>

#include "agent/lib/file_lines.h"

namespace gosk_lib {

int ParseIniSingleConfig(std::string& key, std::string& value, const std::string& line) {
    size_t end = line.size();
    // Carriage returns go before blanks, so "v \r" loses both; with blanks first, the trailing CR
    // would stop the blank trim.
    while (end > 0 && line[end - 1] == '\r')
        --end;
    while (end > 0 && line[end - 1] == ' ')
        --end;
    size_t begin = 0;
    while (begin < end && line[begin] == ' ')
        ++begin;
    if (begin == end)
        return -2;
    // Only the first non-blank character marks a comment, so "k = v # c" keeps "v # c" as its
    // value.
    if (line[begin] == ';' || line[begin] == '#')
        return -2;

    const std::string text = line.substr(begin, end - begin);
    // find gives the first '=', so "a==b" yields key "a" and value "=b".
    const size_t eq = text.find('=');
    if (eq == std::string::npos)
        return -1;

    size_t keyEnd = eq;
    while (keyEnd > 0 && text[keyEnd - 1] == ' ')
        --keyEnd;
    size_t valueBegin = eq + 1;
    while (valueBegin < text.size() && text[valueBegin] == ' ')
        ++valueBegin;
    key = text.substr(0, keyEnd);
    value = text.substr(valueBegin);
    return 0;
}

int CIniFile::Load(const std::string& path) {
    std::vector<std::string> lines;
    if (int rc = ReadFileLines(path, lines))
        return rc;

    m_mapEntries.clear();
    m_strFileName = path;
    std::string key, value;
    // key and value are reused across lines; a -1 or -2 result leaves them unchanged, but only a 0
    // result is stored.
    for (const std::string& l : lines) {
        if (ParseIniSingleConfig(key, value, l) == 0)
            m_mapEntries[key] = value;
    }
    return 0;
}

int CIniFile::Reload() {
    // Copied: Load assigns the stored name while it reads.
    const std::string name = m_strFileName;
    return Load(name);
}

std::string CIniFile::GetIni(const std::string& key, const std::string& defaultValue) const {
    auto it = m_mapEntries.find(key);
    return it == m_mapEntries.end() ? defaultValue : it->second;
}

int CIniFile::SetIni(const std::string& key, const std::string& value) {
    if (key.empty())
        return -1;
    m_mapEntries[key] = value;
    return 0;
}

int CIniFile::Save(const std::string& path) const {
    const std::string& target = path.empty() ? m_strFileName : path;
    if (target.empty())
        return -1;
    // Mode "w" truncates an existing file before the first entry is written.
    FILE* f = fopen(target.c_str(), "w");
    if (f == nullptr)
        return -2;
    // Written byte for byte (a key or value may hold any byte); a failed
    // write, as on a full disk, is reported rather than passed off as saved.
    bool ok = true;
    for (const auto& kv : m_mapEntries) {
        ok = ok && fwrite(kv.first.data(), 1, kv.first.size(), f) == kv.first.size();
        ok = ok && fwrite(" = ", 1, 3, f) == 3;
        ok = ok && fwrite(kv.second.data(), 1, kv.second.size(), f) == kv.second.size();
        ok = ok && fputc('\n', f) != EOF;
        // Flushing per entry surfaces a full-disk failure at that entry; once ok is false, the &&
        // skips every later write.
        ok = ok && fflush(f) == 0;
    }
    if (fclose(f) != 0)
        ok = false;
    return ok ? 0 : -2;
}

}  // namespace gosk_lib
