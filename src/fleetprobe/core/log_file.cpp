/*
 * Implements fleetprobe's run log as a process-wide singleton that wraps one shared rotating file
 * and registers it as key 0 of the shared log registry named by kWriterName. The constructor
 * builds the file with fleetprobe's options and hands it to the registry. If that key is taken,
 * the object keeps no file: log drops every line and getLogLevel reports off. Lines reach the file
 * through the registry's writer thread, so log drops them until startTread records a zero result.
 * mediaLog is the formatting front end: it filters by the instance's level, formats into a stack
 * buffer and passes the text to log.
 */
#include "fleetprobe/core/log_file.h"

#include <stdarg.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "base/log_file.h"

namespace zel_ru2d {
namespace fleetprobe {

const char* const LogFile::LOGFILE_PREFIX = "vos-";
const char* const LogFile::LOGFILE_NAME = "fleetProbe";
const char* const LogFile::LOGFILE_SUFFIX = ".bak";
const char* const LogFile::kWriterName = "log";

namespace {
// The singleton: create stores it and release swaps it out before deleting it, so instance() gives
// null before create and after release.
std::atomic<LogFile*> g_instance{nullptr};
const int kRunLogKey = 0;
const size_t kFormatBuffer = 4096;
}  // namespace

std::string LogFile::fileName(const std::string& path) {
    return path + "/" + LOGFILE_PREFIX + LOGFILE_NAME + ".txt";
}

void LogFile::create(const std::string& path, TransEngineLogLevel level) {
    // Only the first create builds an object; later calls keep the first path and level and ignore
    // their own.
    if (g_instance.load() == nullptr) {
        g_instance.store(new LogFile(path, level));
    }
}

LogFile* LogFile::instance() {
    return g_instance.load(std::memory_order_acquire);
}

// exchange clears the pointer before the delete, so a second release deletes null and does
// nothing.
void LogFile::release() {
    delete g_instance.exchange(nullptr);
}

LogFile::LogFile(const std::string& path, TransEngineLogLevel level) : m_logPath(path) {
    CLogBaseFile::Options options;
    options.stampSeparator = ' ';
    options.maxFileSize = kRotateSize;
    options.offWhenDirectoryMissing = true;
    options.maxQueuedLines = kMaxQueuedLines;
    m_file = new CLogBaseFile(path, level, LOGFILE_PREFIX, LOGFILE_SUFFIX, LOGFILE_NAME,
                              kBackupsKept, options);
    zel_ru2d::LogFile* registry = zel_ru2d::LogFile::create(kWriterName);
    if (!registry->putLog(kRunLogKey, m_file)) {
        // Another run log holds the key (a test's): this one stays off.
        delete m_file;
        m_file = nullptr;
    }
}

LogFile::~LogFile() {
    // The registry owns the file and goes with it; a registry this log did
    // not join is left to its owner.
    if (m_file != nullptr) {
        zel_ru2d::LogFile::release();
    }
}

int LogFile::startTread() {
    zel_ru2d::LogFile* registry = zel_ru2d::LogFile::instance();
    // The result is kept because log refuses lines until it is 0; with no registry it stays -1 and
    // nothing is ever logged.
    m_startResult = registry != nullptr ? registry->startTread() : -1;
    return m_startResult;
}

void LogFile::stopThread() {
    if (zel_ru2d::LogFile* registry = zel_ru2d::LogFile::instance()) {
        registry->stopThread();
    }
}

void LogFile::log(TransEngineLogLevel level, const char* text) {
    // Drops the line when the file was refused at construction or the writer has not started
    // successfully.
    if (m_file == nullptr || m_startResult != 0) {
        return;
    }
    if (zel_ru2d::LogFile* registry = zel_ru2d::LogFile::instance()) {
        registry->log(kRunLogKey, level, text);
    }
}

void LogFile::setLogLevel(int level) {
    if (m_file != nullptr) {
        m_file->setLogLevel(level);
    }
}

int LogFile::getLogLevel() const {
    // Reporting TRANS_LOG_OFF for a refused file makes mediaLog filter out every level before
    // formatting.
    return m_file != nullptr ? m_file->getLogLevel() : TRANS_LOG_OFF;
}

void mediaLog(TransEngineLogLevel level, const char* format, ...) {
    LogFile* file = LogFile::instance();
    unsigned threshold =
        file != nullptr ? static_cast<unsigned>(file->getLogLevel()) : unsigned{TRANS_LOG_OFF};
    // Levels compare as unsigned numbers. With threshold 1, level 0 is dropped and levels 1 to 4
    // pass; level 5 never passes, even under a lower threshold.
    if (static_cast<unsigned>(level) == TRANS_LOG_OFF || static_cast<unsigned>(level) < threshold) {
        return;
    }
    char text[kFormatBuffer];
    memset(text, 0, sizeof(text));
    va_list args;
    va_start(args, format);
    // Passing 4095 as the size leaves room for 4094 characters plus the terminator, so longer text
    // is cut instead of overflowing the buffer.
    vsnprintf(text, kFormatBuffer - 1, format, args);
    va_end(args);
    if (file != nullptr) {
        file->log(level, text);
    }
}

}  // namespace fleetprobe
}  // namespace zel_ru2d
