#pragma once
// What each of the process's threads has cost so far, from /proc: CPU time
// and the times it went to sleep (voluntary context switches: every one is
// a wake-up later, and on a virtual machine whose idle CPUs halt a wake-up
// of a halted CPU is tens of microseconds). Summed by thread name.

#include <stdint.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace zel_ru2d {
namespace bench {

struct ThreadFigures {
    double cpuNs = 0;
    uint64_t sleeps = 0;
};

// The voluntary context switches in a thread's status file.
inline uint64_t sleepsIn(const std::filesystem::path& status) {
    std::ifstream in(status);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 24, "voluntary_ctxt_switches:") == 0)
            return strtoull(line.c_str() + 24, nullptr, 10);
    }
    return 0;
}

// The sleeps of the calling thread.
inline uint64_t ownSleeps() {
    return sleepsIn("/proc/thread-self/status");
}

inline std::map<std::string, ThreadFigures> threadFiguresByName() {
    std::map<std::string, ThreadFigures> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(e.path() / "comm");
        std::string name;
        if (!std::getline(comm, name))
            continue;
        ThreadFigures& f = out[name];
        std::ifstream sched(e.path() / "schedstat");
        unsigned long long ns = 0;
        if (sched >> ns)
            f.cpuNs += static_cast<double>(ns);
        f.sleeps += sleepsIn(e.path() / "status");
    }
    return out;
}

}  // namespace bench
}  // namespace zel_ru2d
