#pragma once
// CFileConfig reads the agent client's tagged configuration file: nested
// sections opened by "<name>" and closed by "</name>", holding "key value"
// (or "key = value") pairs and bare words, "#" comment lines and "\n" escapes.
// A value is found by its section path and key joined with backslashes, e.g.
// "root\stat_data_report_gap_sec".
//
// The whole file is read into ordered maps by Load; lookups never touch the
// file again. References returned by the getters point into the object and
// stay valid until the next Load or the object's end.
//
// Threads: none of its own and no lock; one caller builds, loads, reads and
// drops an object on one thread.

#include <string>
#include <vector>

#include "agent/config/config.h"

namespace pello {
namespace base {

class CFileConfig : public CConfig {
public:
    CFileConfig() = default;
    ~CFileConfig() override = default;

    // Keeps the name and loads it. Throws conf_load_error only.
    void Init(const std::string& filename);

    // Parses the file named by Init. An empty name or a file that cannot be
    // opened or read throws before anything is changed; a malformed line
    // throws with the tables holding what the lines before it produced.
    void Load() override;

    const std::string& operator[](const std::string& path) const override;
    const PairMap& GetPairs(const std::string& section) const override;
    const StringList& GetDomains(const std::string& section) const override;
    const StringList& GetSubPath(const std::string& section) const override;

    // Adds every value to *out under "section\key", replacing what is there.
    // A null out is ignored.
    void GetConfigMap(std::map<std::string, std::string>* out) const;

private:
    // Line classes of a processed (trimmed, unescaped) line.
    enum EntryType {
        kOpenTag = 0,
        kCloseTag = 1,
        kEmpty = 2,
        kPair = 3,
        kBareWord = 4,
        kInvalid = 5,
    };

    static int entry_type(const std::string& line);
    // "</name>" -> "name"; the line is a closing tag, so at least 3 long.
    static std::string stop_path(const std::string& line);

    std::string m_strFileName;
    std::map<std::string, PairMap> m_mapPairs;
    std::map<std::string, StringList> m_mapSubPath;
    std::map<std::string, StringList> m_mapDomains;
    const PairMap m_emptyPairs{};
    const StringList m_emptyList{};
};

}  // namespace base
}  // namespace pello
