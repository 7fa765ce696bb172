#pragma once
// Tagged configuration files of the agent's in-house library: nested
// <name> ... </name> sections holding "name value" pairs and bare words,
// addressed by section paths (the open sections' names joined by '\').
// Load reads the whole file into sorted maps and answers lookups from memory;
// on a syntax error it returns a negative code and keeps what it had read.
//
// Threads: no lock. A loaded object may be read from several threads; Load
// needs exclusive use. Nothing logs or throws.

#include <map>
#include <string>
#include <vector>

namespace gosk_lib {

class CXmlFile {
public:
    typedef std::map<std::string, std::string> PairMap;
    typedef std::vector<std::string> StringList;

    // Kinds of one prepared line, as GetEntryType returns them.
    enum EntryType {
        kEntryStartTag = 0,
        kEntryEndTag = 1,
        kEntryEmpty = 2,
        kEntryPair = 3,
        kEntryBareWord = 4,
        kEntryBadTag = 5,
    };

    CXmlFile() = default;

    // 0 when the whole file was read and every section closed; -1 empty
    // path; -2 the file cannot be opened (nothing changes); -3 an end tag
    // with no open section or not matching the innermost one; -4 a pair
    // outside every section; -5 a bare word outside every section; -6 a line
    // beginning with '<' but not ending with '>'; -7 sections still open at
    // the end of the file.
    int Load(const std::string& path);

    // The lookups return references into this object (or to its empty
    // values), valid until the next Load.
    const PairMap& GetPairs(const std::string& path) const;
    // Child section names in file order; "" gives the top-level sections.
    const StringList& GetSubPath(const std::string& path) const;
    // The section's pair lines and bare words in file order.
    const StringList& GetDomains(const std::string& path) const;
    // "section\path\name": cut at the last backslash. Empty when the key is
    // empty, ends with '\', has no '\' after its first character, or names
    // no pair.
    const std::string& operator[](const std::string& key) const;

    static std::string StartPath(const std::string& tag);
    static std::string StopPath(const std::string& tag);
    static int GetEntryType(const std::string& line);

    const std::string& GetFileName() const { return m_strFileName; }

private:
    std::string m_strFileName;
    std::map<std::string, PairMap> m_mapPairs;
    std::map<std::string, StringList> m_mapSubPath;
    std::map<std::string, StringList> m_mapDomains;
    const std::string m_strEmpty{};
    const PairMap m_mapEmpty{};
    const StringList m_vecEmpty{};
};

}  // namespace gosk_lib
