#pragma once
// The process-wide registry of log files and the one writer thread,
// "LogThread", that empties their queues into the files every 50 ms while
// lines come in. With nothing queued the writer sleeps until the next line,
// then gathers lines for 50 ms before it writes them.
// Everything logs through mediaLog(key, level, format, ...): key 0 is the run
// log, key 1 the daily charge log.
//
// Order the callers keep: create(), every putLog(), startTread(); then any
// thread may log. Threads that log before the files are registered (worker
// threads started while the program is built) find a key empty or filled,
// never half-written: the keys are atomic slots. On the way down:
// stopThread() (a final pass writes what is queued), and release() only after
// every thread that logs has stopped.

#include <pthread.h>

#include <atomic>

#include "base/log_base_file.h"
#include "base/mutex.h"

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

    // Keys are 0 to kMaxKeys - 1.
    static const int kMaxKeys = 8;

    // Takes ownership of `file` and returns true when the key is free; when
    // the key is taken (or out of range) the first object stays and `file`
    // remains the caller's (false).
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
    // output and keeps its lines for the next pass. False when a file kept
    // lines. The writer thread makes a pass 50 ms after a line comes in, and
    // then every 50 ms while lines come or wait for their file; while it does
    // not run, a test may make the passes.
    bool writePass();
    // The writer thread's body and entry: binds every file to the writer,
    // passes until stopped, then a final pass writes what is queued.
    void writeLog();
    static void* threadFunc(void* self);

private:
    explicit LogFile(const char* writerName);

    static std::atomic<LogFile*> m_instance;

    // The file of a key, or null; written once by putLog, read by any thread.
    CLogBaseFile* file(int key) const;
    std::atomic<CLogBaseFile*> m_logs[kMaxKeys];
    pthread_t m_thread;
    bool m_hasThread;
    std::atomic<int> m_stop;
    std::atomic<int> m_startResult;
    // Set by the first line queued since the writer's last take (and while a
    // file keeps lines); the writer sleeps on m_wake while it is clear.
    std::atomic<bool> m_queued{false};
    Mutex m_wakeLock;
    CondVar m_wake;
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
