#pragma once
// The configuration interface of the agent client: a loaded set of values
// addressed by backslash-joined paths ("root\agent_port"), with the sections'
// pairs, lines and child sections for callers that walk a file. Unlike the
// rest of the agent's code it reports by exceptions: a file that cannot be
// read or parsed is a conf_load_error, a value that is not there a
// conf_not_find; the client catches exactly these and falls back to defaults.

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace pello {
namespace base {

class conf_load_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class conf_not_find : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class CConfig {
public:
    typedef std::map<std::string, std::string> PairMap;
    typedef std::vector<std::string> StringList;

    virtual ~CConfig() = default;

    // Throws conf_load_error only.
    virtual void Load() = 0;
    // The value under "section\path\key". Throws conf_not_find only.
    virtual const std::string& operator[](const std::string& path) const = 0;
    // The key-value pairs of one section; empty when it has none.
    virtual const PairMap& GetPairs(const std::string& section) const = 0;
    // Every pair line and bare word of one section, in file order.
    virtual const StringList& GetDomains(const std::string& section) const = 0;
    // The names of the sections directly inside one ("" for the top level).
    virtual const StringList& GetSubPath(const std::string& section) const = 0;
};

}  // namespace base
}  // namespace pello
