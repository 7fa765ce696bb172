/*
 * Log levels, the word printed for each, a logging macro that prefixes every line with level word,
 * function, line and tag, and a LogFile singleton holding a level that accepts only debug to
 * error.
 */
#pragma once
// TEMPORARY stand-in until the run log lands on main; deleted before landing.
#include <cstdarg>
#include <cstdio>
namespace zel_ru2d {
// logLevelWord indexes its table by this value, so the order here must match the table's order.
enum TransEngineLogLevel {
    TRANS_LOG_DEBUG = 0,
    TRANS_LOG_INFO,
    TRANS_LOG_WARN,
    TRANS_LOG_NOTICE,
    TRANS_LOG_ERROR,
    TRANS_LOG_OFF
};
inline const char* logLevelWord(TransEngineLogLevel l) {
    static const char* w[] = {"DEBUG", "INFO", "WARN", "NOTICE", "ERROR", ""};
    return w[l];
}
inline void mediaLog(int, TransEngineLogLevel, const char* fmt, ...) {}
class LogFile {
public:
    static LogFile* instance() { return s_instance; }
    // A level outside 0 to 4 is ignored and the old one kept, so TRANS_LOG_OFF cannot be set this
    // way.
    void setLogLevel(int key, int level) {
        if (level >= 0 && level <= 4)
            m_level = level;
    }
    int m_level = 1;
    static inline LogFile* s_instance = nullptr;
};
}  // namespace zel_ru2d
// The format is pasted onto the prefix, so it must be a string literal; for example ZEL_LOG(0,
// TRANS_LOG_ERROR, "[x]", "bad %u", 3) formats "ERROR", the function, the line, "[x]" and 3.
#define ZEL_LOG(key, level, tag, format, ...)                                                      \
    ::zel_ru2d::mediaLog((key), (level), "%s [%s-%d] %s " format, ::zel_ru2d::logLevelWord(level), \
                         __FUNCTION__, __LINE__, tag, ##__VA_ARGS__)
