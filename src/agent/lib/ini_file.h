#pragma once
// Flat "key = value" configuration files of the agent's in-house library:
// loaded whole into a sorted map, changed in memory and written back. Section
// headers are ignored, so every key shares one namespace. The tagged,
// sectioned files are read by CXmlFile (xml_file.h).
//
// Threads: no lock. A loaded object may be read from several threads; Load,
// Reload, SetIni and Save need exclusive use. Nothing logs or throws.

#include <map>
#include <string>

namespace gosk_lib {

class CIniFile {
public:
    CIniFile() = default;

    // 0; -1 for an empty path; -2 when the file cannot be opened for reading.
    // On success the entries are replaced by the file's and the file name
    // becomes `path`; on failure nothing changes.
    int Load(const std::string& path);
    int Reload();

    std::string GetIni(const std::string& key, const std::string& defaultValue) const;
    std::string operator[](const std::string& key) const { return GetIni(key, ""); }
    // In memory only; -1 for an empty key.
    int SetIni(const std::string& key, const std::string& value);
    // Writes to `path`, or to the loaded file's name when `path` is empty:
    // one "key = value" line per entry in byte order of the keys. 0; -1 when
    // there is no name to write to; -2 when the file cannot be opened or
    // a write fails.
    int Save(const std::string& path) const;
    std::string GetFileName() const { return m_strFileName; }

private:
    std::map<std::string, std::string> m_mapEntries;
    std::string m_strFileName;
};

// One line of the INI syntax: 0 with key and value set for a "key = value"
// line; -2 for an empty or comment (';' or '#') line; -1 for a line without
// '='. Only blanks are trimmed (tabs stay); the key ends at the first '='.
// On -1 and -2 key and value are left as they were.
int ParseIniSingleConfig(std::string& key, std::string& value, const std::string& line);

}  // namespace gosk_lib
