#pragma once
// TEMPORARY stand-in until the run log lands on main; deleted before landing.
#include <cstdarg>
#include <cstdio>
namespace zel_ru2d {
enum TransEngineLogLevel { LOG_LEVEL_DEBUG = 0, LOG_LEVEL_INFO, LOG_LEVEL_WARN, LOG_LEVEL_NOTICE, LOG_LEVEL_ERROR, LOG_LEVEL_OFF };
inline void mediaLog(int, TransEngineLogLevel, const char* fmt, ...) {
    va_list ap; va_start(ap, fmt); vfprintf(stderr, fmt, ap); va_end(ap); fputc('\n', stderr);
}
}
namespace zel_ru2d {
class LogFile {
public:
    static LogFile* instance() { return s_instance; }
    static LogFile*& slot() { return s_instance; }
    void setLogLevel(int key, int level) { if (level >= 0 && level <= 4) m_level = level; }
    int getLogLevel(int) { return m_level; }
    int m_level = 1;
    static inline LogFile* s_instance = nullptr;
};
}
