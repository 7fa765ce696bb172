#pragma once
// The process-wide registry of log files and the one writer thread,
// "LogThread", that empties their queues into the files every 50 ms.
// Everything logs through mediaLog(key, level, format, ...): key 0 is the run
// log, key 1 the daily charge log.
//
// Order the callers keep (the registry map is not locked): create(), every
// putLog(), startTread(); then any thread may log. On the way down:
// stopThread() (a final pass writes what is queued), and release() only after
// every thread that logs has stopped.

#include <pthread.h>

#include <atomic>
#include <map>

#include "base/log_base_file.h"

namespace zel_ru2d {

class LogFile {
public:
    // writerName names the writer thread (at most 15 characters are kept).
    // A second create returns the registry as it is.
    static LogFile* create(const char* writerName = "LogThread");
    // The registry, or null before create() and after release().
    static LogFile* instance();
    // Stops the writer if it runs, deletes every registered file object.
    static void release();

    virtual ~LogFile();

    // Takes ownership of `file` and returns true when the key is free; when
    // the key is taken the first object stays and `file` remains the
    // caller's (false).
    bool putLog(int key, CLogBaseFile* file);
    // Starts the writer thread; returns the creation result (0 on success).
    // After a failed start every message is dropped.
    int startTread();
    // Raises the stop flag and waits for the writer's final pass.
    void stopThread();

    // Queues an already formatted text to the key's file; dropped once the
    // writer is stopping, when it failed to start, or for an unknown key.
    void log(int key, TransEngineLogLevel level, const char* text);
    // The key's threshold; 0 (debug) for a key not registered.
    TransEngineLogLevel getLogLevel(int key);
    // Sets the key's threshold (0 to 4; other values are ignored).
    void setLogLevel(int key, int level);

    // One pass of the writer: every file writes its queue; a file that could
    // not write all of it (or any pass once stopping) is reported on standard
    // output and keeps its lines for the next pass. The writer thread makes a
    // pass every 50 ms; while it does not run, a test may make the passes.
    void writePass();
    // The writer thread's body and entry: binds every file to the writer,
    // passes until stopped, then a final pass writes what is queued.
    void writeLog();
    static void* threadFunc(void* self);

private:
    explicit LogFile(const char* writerName);

    static std::atomic<LogFile*> m_instance;

    std::map<int, CLogBaseFile*> m_logs;
    pthread_t m_thread;
    bool m_hasThread;
    std::atomic<int> m_stop;
    std::atomic<int> m_startResult;
    char m_writerName[16];
};

// Formats the message on the caller's stack (at most 2046 characters) and
// queues it to the key's file when the level passes that file's threshold.
// Level 5 is never written. Any thread, any time; nothing happens before
// LogFile::create() or after LogFile::release().
void mediaLog(int key, TransEngineLogLevel level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace zel_ru2d

// The house line: "<LEVEL> [<function>-<line>] <tag> <text>". `tag` is a
// bracketed string literal such as "[thread]"; the format follows after a
// blank: ZEL_LOG(0, TRANS_LOG_INFO, "[net]", "bind %s failed", addr).
#define ZEL_LOG(key, level, tag, format, ...)                                                      \
    ::zel_ru2d::mediaLog((key), (level), "%s [%s-%d] %s " format, ::zel_ru2d::logLevelWord(level), \
                         __FUNCTION__, __LINE__, tag, ##__VA_ARGS__)
