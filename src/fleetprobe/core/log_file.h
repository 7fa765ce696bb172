#pragma once
// fleetprobe's run log: one rotating text file, "vos-fleetProbe.txt" in the
// directory given at start, written by a writer thread named "log" every
// 50 ms. It is the run log (key 0) of the shared log registry, so the shared
// libraries' lines (engine, protocol thread, NAT detection) land in the same
// file under the same threshold.
//
// What differs from seednode's run log is given to the shared file as
// options: one space after the stamp, rotation past 50 MiB into three ".bak"
// backups, a log that stays off when its directory is missing at creation,
// and a bounded queue whose drops are counted and written into the file.
//
// Order the callers keep: create, startTread, then any thread may log;
// stopThread, then release only after every thread that logs has stopped.

#include <atomic>
#include <cstdint>
#include <string>

#include "base/log_base_file.h"

namespace zel_ru2d {
namespace fleetprobe {

class LogFile {
public:
    static const char* const LOGFILE_PREFIX;  // "vos-"
    static const char* const LOGFILE_NAME;    // "fleetProbe"
    static const char* const LOGFILE_SUFFIX;  // ".bak"
    static const uint32_t kRotateSize = 50u * 1024 * 1024;
    static const int kBackupsKept = 3;
    // Queued lines beyond this are dropped and counted.
    static const size_t kMaxQueuedLines = CLogBaseFile::kMaxPendingLines;
    static const char* const kWriterName;  // "log"

    // A second create does nothing. With a path that is empty or names
    // nothing that exists now, logging stays off for the object's life.
    static void create(const std::string& path, TransEngineLogLevel level);
    static LogFile* instance();
    static void release();

    virtual ~LogFile();

    // Starts the writer; until then lines are dropped. The thread-creation
    // result (0 = running).
    int startTread();
    // The writer's final pass writes what is queued.
    void stopThread();
    void log(TransEngineLogLevel level, const char* text);
    // 0 to 4; other values are ignored.
    void setLogLevel(int level);
    int getLogLevel() const;
    const std::string& getLogPath() const { return m_logPath; }
    // The file's name for this path ("<path>/vos-fleetProbe.txt").
    static std::string fileName(const std::string& path);

private:
    LogFile(const std::string& path, TransEngineLogLevel level);

    std::string m_logPath;
    CLogBaseFile* m_file;  // owned by the shared registry
    std::atomic<int> m_startResult{-1};
};

// Formats the message (printf rules, at most 4094 characters) and queues it
// when its level passes the threshold: the LogFile's level, or 5 (nothing)
// while no LogFile exists. Level 5 is never written. Any thread.
void mediaLog(TransEngineLogLevel level, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

}  // namespace fleetprobe
}  // namespace zel_ru2d

// The house prefix "<LEVEL> [<function>-<line>] " before the format:
// FP_LOG(TRANS_LOG_INFO, "%s sdk trans thread start, sleep 3s...", "[main]").
#define FP_LOG(level, format, ...)                                                            \
    ::zel_ru2d::fleetprobe::mediaLog((level), "%s [%s-%d] " format,                           \
                                     ::zel_ru2d::logLevelWord(level), __FUNCTION__, __LINE__, \
                                     ##__VA_ARGS__)
