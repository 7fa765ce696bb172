#pragma once
// Log helper of the socket engine: every line goes to the run log (key 0)
// with the level word, the reporting function and its line in front, as all
// run-log lines do. The format names its own tag ("[net]", "[netio]").

#include "base/log_file.h"

#define NET_LOG(level, fmt, ...)                                                              \
    ::zel_ru2d::mediaLog(0, ::zel_ru2d::level, "%s [%s-%d] " fmt,                             \
                         ::zel_ru2d::logLevelWord(::zel_ru2d::level), __FUNCTION__, __LINE__, \
                         ##__VA_ARGS__)
