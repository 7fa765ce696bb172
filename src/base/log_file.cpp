/*
 * A process-wide registry of up to kMaxKeys log files, indexed by key, drained by one writer
 * thread. Any thread calls mediaLog or log(), which queues the line on the key's CLogBaseFile; the
 * first line since the writer's last take signals m_wake. The writer binds every registered file
 * to itself, then waits for a line and a further period to gather a burst, and writes each file,
 * setting m_queued again if a pass fails. stopThread sets m_stop, then wakes and joins the writer,
 * which writes each file a last time and detaches it.
 */
#include "base/log_file.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>

#include <chrono>

#include "base/utils.h"

namespace zel_ru2d {

namespace {
const uint32_t kWritePeriodMs = 50;
const size_t kLineBufferSize = 2048;
}  // namespace

std::atomic<LogFile*> LogFile::m_instance(nullptr);

// Returns the existing registry when there is one; writerName is used only by the call that
// creates it.
LogFile* LogFile::create(const char* writerName) {
    LogFile* current = m_instance.load();
    if (current == nullptr) {
        current = new LogFile(writerName);
        m_instance.store(current);
    }
    return current;
}

LogFile* LogFile::instance() {
    return m_instance.load(std::memory_order_acquire);
}

void LogFile::release() {
    // Cleared before deletion so that instance() returns null from then on. The destructor stops
    // the writer and deletes every registered file.
    LogFile* current = m_instance.exchange(nullptr);
    delete current;
}

LogFile::LogFile(const char* writerName)
    : m_logs(), m_thread(), m_hasThread(false), m_stop(0), m_startResult(0) {
    // snprintf cuts the name to the buffer and always terminates it; a null name becomes empty.
    snprintf(m_writerName, sizeof(m_writerName), "%s", writerName != nullptr ? writerName : "");
}

LogFile::~LogFile() {
    stopThread();
    for (auto& slot : m_logs) {
        delete slot.exchange(nullptr);
    }
}

CLogBaseFile* LogFile::file(int key) const {
    if (key < 0 || key >= kMaxKeys) {
        return nullptr;
    }
    return m_logs[key].load(std::memory_order_acquire);
}

// Fills only an empty slot. On success the registry owns the file; a second put on the same key
// returns false and the caller keeps that file.
bool LogFile::putLog(int key, CLogBaseFile* file) {
    if (file == nullptr || key < 0 || key >= kMaxKeys) {
        return false;
    }
    CLogBaseFile* empty = nullptr;
    return m_logs[key].compare_exchange_strong(empty, file, std::memory_order_acq_rel);
}

int LogFile::startTread() {
    if (m_hasThread) {
        return 0;
    }
    // The pthread_create result is kept in m_startResult. While it is nonzero, log() discards
    // every line.
    m_startResult = pthread_create(&m_thread, nullptr, &LogFile::threadFunc, this);
    m_hasThread = m_startResult == 0;
    return m_startResult;
}

void LogFile::stopThread() {
    m_stop.store(1);
    {
        MutexLock guard(m_wakeLock);
        m_wake.notifyOne();
    }
    if (m_hasThread) {
        pthread_join(m_thread, nullptr);
        m_hasThread = false;
    }
}

void LogFile::log(int key, TransEngineLogLevel level, const char* text) {
    // Lines arriving once stopping has begun, or after a failed start, are discarded without being
    // queued.
    if (m_stop.load() != 0 || m_startResult != 0) {
        return;
    }
    if (CLogBaseFile* f = file(key)) {
        f->log(level, text);
        // Only the first line since the writer's last take wakes it.
        if (!m_queued.load(std::memory_order_relaxed) && !m_queued.exchange(true)) {
            MutexLock guard(m_wakeLock);
            m_wake.notifyOne();
        }
    }
}

TransEngineLogLevel LogFile::getLogLevel(int key) {
    CLogBaseFile* f = file(key);
    return f != nullptr ? f->getLogLevel() : TRANS_LOG_DEBUG;
}

void LogFile::setLogLevel(int key, int level) {
    if (CLogBaseFile* f = file(key)) {
        f->setLogLevel(level);
    }
}

void* LogFile::threadFunc(void* self) {
    LogFile* registry = static_cast<LogFile*>(self);
    // Names the writer thread after m_writerName; the kernel keeps at most 15 characters of it.
    prctl(PR_SET_NAME, registry->m_writerName, 0, 0, 0);
    registry->writeLog();
    return nullptr;
}

bool LogFile::writePass() {
    bool allWritten = true;
    for (int key = 0; key < kMaxKeys; ++key) {
        CLogBaseFile* f = file(key);
        // Once stopping, the final pass of writeLog() writes this file.
        if (f != nullptr && (m_stop.load() != 0 || !f->writeLog())) {
            printf("write log failed key %d\n", key);
            fflush(stdout);
            allWritten = false;
        }
    }
    return allWritten;
}

void LogFile::writeLog() {
    // The registry does not change while the writer runs (see the header).
    for (int key = 0; key < kMaxKeys; ++key) {
        if (CLogBaseFile* f = file(key)) {
            f->bindWriterThread();
        }
    }
    while (m_stop.load() == 0) {
        {
            MutexLock guard(m_wakeLock);
            m_wake.wait(m_wakeLock, [this]() REQUIRES(m_wakeLock) {
                return m_queued.load() || m_stop.load() != 0;
            });
            // Lines come in bursts: one write for what a period brings.
            m_wake.waitFor(m_wakeLock, std::chrono::milliseconds(kWritePeriodMs),
                           [this]() REQUIRES(m_wakeLock) { return m_stop.load() != 0; });
        }
        // Cleared before the files' queues are taken: a line queued after
        // the take sets it again.
        m_queued.store(false);
        if (!writePass()) {
            m_queued.store(true);  // a file kept lines: try again a period on
        }
    }
    for (int key = 0; key < kMaxKeys; ++key) {
        CLogBaseFile* f = file(key);
        if (f == nullptr) {
            continue;
        }
        if (!f->writeLog()) {
            printf("logThread stop to write log failed key %d\n", key);
            fflush(stdout);
        }
        f->detachWriterThread();
    }
}

void mediaLog(int key, TransEngineLogLevel level, const char* format, ...) {
    LogFile* registry = LogFile::instance();
    // With no registry the threshold is TRANS_LOG_OFF, so every level returns here and nothing is
    // formatted.
    unsigned threshold = registry != nullptr ? registry->getLogLevel(key) : TRANS_LOG_OFF;
    if (level == TRANS_LOG_OFF || static_cast<unsigned>(level) < threshold) {
        return;
    }
    char text[kLineBufferSize];
    memset(text, 0, sizeof(text));
    va_list args;
    va_start(args, format);
    // At most sizeof(text) - 2 characters are kept: a 3000-character message is cut to its first
    // 2046.
    vsnprintf(text, sizeof(text) - 1, format, args);
    va_end(args);
    text[sizeof(text) - 1] = '\0';
    if (registry != nullptr) {
        registry->log(key, level, text);
    }
}

}  // namespace zel_ru2d
