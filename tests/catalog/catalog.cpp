/*
 * Holds the registry that Family constructors fill during static initialisation. The table is a
 * function-local static, so it exists before any family file's constructor runs. A duplicate
 * command aborts the process, and each registration re-sorts the table by command, which keeps
 * entries() ordered.
 */
#include "catalog.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace zel_ru2d {
namespace catalog {

namespace {
std::vector<Entry>& table() {
    static std::vector<Entry> t;
    return t;
}
}  // namespace

const std::vector<Entry>& entries() {
    return table();
}

const Entry* find(uint16_t command) {
    for (const Entry& e : table()) {
        if (e.command == command)
            return &e;
    }
    return nullptr;
}

Family::Family(std::vector<Entry> family) {
    for (Entry& e : family) {
        if (find(e.command) != nullptr) {
            std::fprintf(stderr, "catalog: command %u registered twice\n", e.command);
            std::abort();
        }
        table().push_back(std::move(e));
    }
    std::sort(table().begin(), table().end(),
              [](const Entry& a, const Entry& b) { return a.command < b.command; });
}

}  // namespace catalog
}  // namespace zel_ru2d
