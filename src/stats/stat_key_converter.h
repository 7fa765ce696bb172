#pragma once
// Names of the statistics keys: the tracker report identifies each figure by
// a small integer, and the records for the local statistics agent carry a
// camelCase name instead. QOR::KeyConverter names the keys of the tracker
// report; Brel::KeyConverter a second, larger family.
//
// Threads: no lock. The tables are filled on first use and only read after;
// the node builds records on one thread.

#include <cstdint>
#include <map>
#include <string>

namespace QOR {

class KeyConverter {
public:
    // Assigns every id's name (a later one for the same id replaces the
    // earlier). Safe to call again.
    static void initKeyStr();
    static std::map<int32_t, std::string> m_keyStrMap;
};

}  // namespace QOR

namespace Brel {

class KeyConverter {
public:
    static void initKeyStr();
    // The id's name, filling the table first when empty; "key_<id>" for an id
    // without one.
    static std::string key2str(int32_t id);
    static std::map<int32_t, std::string> m_keyStrMap;
};

}  // namespace Brel
