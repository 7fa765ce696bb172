#pragma once
// One log file of the process: a queue of stamped lines that any thread may
// fill, and the file they are written to by the log writer thread (LogFile).
// This class is the run log, a text file rotated by size into timestamped
// backups; subclasses change the stamp, the file name and the writing step
// (the daily charge log).
//
// Any thread may call log(), setLogLevel() and getLogLevel(); the queue and
// threshold changes are guarded by m_mutex. Everything else (the open file,
// writeLog() and the virtual writing steps) belongs to the writer thread,
// which binds itself while it runs (debug builds check it); while no writer
// runs, a test may make the writing passes itself.

#include <time.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>

#include "base/mutex.h"
#include "base/thread_checker.h"

namespace zel_ru2d {

// Callers print the level's word (logLevelWord) at the start of their text.
enum TransEngineLogLevel {
    TRANS_LOG_DEBUG = 0,
    TRANS_LOG_INFO = 1,
    TRANS_LOG_WARN = 2,
    TRANS_LOG_NOTICE = 3,
    TRANS_LOG_ERROR = 4,
    TRANS_LOG_OFF = 5,  // never written
};

// "DEBUG", "INFO", "WARN", "NOTICE", "ERROR"; "" for any other value.
const char* logLevelWord(TransEngineLogLevel level);

class CLogBaseFile {
public:
    // A file larger than this is moved to a backup before the next line.
    static constexpr uint32_t kMaxFileSize = 10 * 1024 * 1024;
    // Lines kept queued while the file cannot be written; beyond this the
    // oldest are dropped (and counted on standard output) so that a lost disk
    // cannot exhaust the memory of a small device.
    static constexpr size_t kMaxPendingLines = 10000;
    // Bytes of lines kept queued at most (a line is at most about 2 KiB):
    // beyond this new lines are dropped and counted, so that a flood of
    // lines or a lost disk cannot take more than this of a small device.
    static constexpr size_t kMaxQueuedBytes = 512 << 10;

    // What differs between the programs' run logs; the defaults are seednode's.
    struct Options {
        // Between the stamp and the text.
        char stampSeparator = '\t';
        uint32_t maxFileSize = kMaxFileSize;
        // A directory that does not exist when the log is made keeps the log
        // off for its whole life, even if the directory appears later.
        bool offWhenDirectoryMissing = false;
        // Above this many queued lines a new line is dropped and counted
        // instead of queued (0: no bound while the file takes them). The
        // count is written into the file as a line of its own before the
        // next lines that get through.
        size_t maxQueuedLines = 0;
    };

    // The file is directory/prefix + name + ".txt"; its backups are
    // "<file>-MM-DD-hh-mm-ss" + rotatedSuffix, of which maxFiles are kept.
    CLogBaseFile(const std::string& directory,
                 TransEngineLogLevel threshold,
                 std::string prefix,
                 std::string rotatedSuffix,
                 std::string name,
                 int maxFiles);
    CLogBaseFile(const std::string& directory,
                 TransEngineLogLevel threshold,
                 std::string prefix,
                 std::string rotatedSuffix,
                 std::string name,
                 int maxFiles,
                 const Options& options);
    // Closes the file; lines still queued are not written.
    virtual ~CLogBaseFile();

    CLogBaseFile(const CLogBaseFile&) = delete;
    CLogBaseFile& operator=(const CLogBaseFile&) = delete;

    // Opens getLogFileName() for appending, creating the directory if needed;
    // leaves no file open on failure.
    virtual void openLogFile();
    // Writer thread: writes every queued line in order. A line that cannot be
    // written stays queued, with those after it, for the next call; returns
    // false then.
    virtual bool writeLog();
    // Moves the current file to a backup name and deletes the oldest backups
    // beyond maxFiles.
    virtual void rotateFileName();
    // Writes one line (a newline is added). False when the line did not reach
    // the file; the caller keeps it.
    virtual bool writeLogToFile(const std::string& line);
    virtual std::string getRotatedLogFileName();
    // The stamp put before the tab of every line, taken when it is queued:
    // formatStamp of the local wall-clock time.
    virtual std::string getCurrentTimeString();
    // "YYYY-MM-DD hh:mm:ss.m" in local time; the milliseconds are not padded
    // (7 ms reads ".7"), as the readers of existing logs expect.
    static std::string formatStamp(time_t secs, unsigned int millis);
    virtual std::string getLogFileName();

    // Any thread: stamps the text and queues it. The level is not examined
    // here; mediaLog has compared it with the threshold.
    void log(TransEngineLogLevel level, const char* text);
    // Accepts 0 to 4; any other value leaves the threshold as it is.
    void setLogLevel(int level);
    TransEngineLogLevel getLogLevel() const;
    // False when the log was made off for good (see Options).
    bool isOn() const { return !m_off; }
    // Lines dropped by the queue bound and not yet reported in the file.
    uint64_t droppedLines();

    // The writer thread calls bindWriterThread() when it starts and
    // detachWriterThread() after its last pass.
    void bindWriterThread() { m_writerThread.bind(); }
    void detachWriterThread() { m_writerThread.detach(); }
    bool hasWriterThread() const { return m_writerThread.isBound(); }

protected:
    bool isOpen() const { return m_fd >= 0; }
    // Writes line + "\n" at the end of the open file in one write, so the
    // line is in the file when this returns true (there is no user-space
    // buffer to lose). On an error the partial line is cut off again, the
    // file is closed and false is returned.
    bool appendLine(const std::string& line);
    void closeLogFile();
    // Deletes the oldest files of the directory whose names begin with
    // m_prefix and end with m_rotatedSuffix so that at most m_maxFiles
    // remain. Files with the same modification second count once; the one
    // not counted stays.
    void removeOldFiles();
    // Puts lines that could not be written back at the head of the queue,
    // before anything queued meanwhile.
    void requeue(std::deque<std::string>& unwritten);

    Mutex m_mutex;
    std::deque<std::string> m_queue GUARDED_BY(m_mutex);
    size_t m_queueBytes GUARDED_BY(m_mutex) = 0;
    // Lines dropped at the byte bound since the last pass (said on standard
    // output, as lines dropped for an unwritable file are).
    uint64_t m_overBoundDropped GUARDED_BY(m_mutex) = 0;

    // Writer thread only (checked against m_writerThread):
    ThreadChecker m_writerThread;
    int m_fd;  // the open file, -1 when none
    std::string m_directory;
    // Written under m_mutex, read without it by mediaLog.
    std::atomic<int> m_threshold;
    std::string m_prefix;
    std::string m_rotatedSuffix;
    std::string m_name;
    int m_maxFiles;
    uint32_t m_maxSize;
    size_t m_maxPendingLines;
    char m_stampSeparator;
    size_t m_maxQueuedLines;
    bool m_off;
    // Only counted when m_maxQueuedLines is set.
    uint64_t m_dropped GUARDED_BY(m_mutex) = 0;
};

}  // namespace zel_ru2d
