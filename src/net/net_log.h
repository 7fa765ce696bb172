#pragma once
// Log helper of the socket engine: every line goes to the run log (key 0)
// with the level word, the reporting function and its line in front, as all
// run-log lines do. The format given names its own tag ("[net]", "[netio]").

#include "net/net_base_shim.h"

namespace zel_ru2d {
namespace zelNetMod {

inline const char* netLogLevelWord(TransEngineLogLevel level) {
    switch (level) {
        case LOG_DEBUG:
            return "DEBUG";
        case LOG_INFO:
            return "INFO";
        case LOG_WARN:
            return "WARN";
        case LOG_NOTICE:
            return "NOTICE";
        case LOG_ERROR:
            return "ERROR";
    }
    return "";
}

}  // namespace zelNetMod
}  // namespace zel_ru2d

#define NET_LOG(level, fmt, ...)                                                             \
    ::zel_ru2d::mediaLog(0, ::zel_ru2d::level, "%s [%s-%d] " fmt,                           \
                         ::zel_ru2d::zelNetMod::netLogLevelWord(::zel_ru2d::level), __func__, \
                         __LINE__, ##__VA_ARGS__)
