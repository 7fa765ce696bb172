#include "base/log_file.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>

#include "base/utils.h"

namespace zel_ru2d {

namespace {
const uint32_t kWritePeriodMs = 50;
const size_t kLineBufferSize = 2048;
}  // namespace

std::atomic<LogFile*> LogFile::m_instance(nullptr);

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
    LogFile* current = m_instance.exchange(nullptr);
    delete current;
}

LogFile::LogFile(const char* writerName)
    : m_thread(), m_hasThread(false), m_stop(0), m_startResult(0) {
    snprintf(m_writerName, sizeof(m_writerName), "%s", writerName != nullptr ? writerName : "");
}

LogFile::~LogFile() {
    stopThread();
    for (auto& entry : m_logs) {
        delete entry.second;
    }
    m_logs.clear();
}

bool LogFile::putLog(int key, CLogBaseFile* file) {
    if (file == nullptr) {
        return false;
    }
    return m_logs.emplace(key, file).second;
}

int LogFile::startTread() {
    if (m_hasThread) {
        return 0;
    }
    m_startResult = pthread_create(&m_thread, nullptr, &LogFile::threadFunc, this);
    m_hasThread = m_startResult == 0;
    return m_startResult;
}

void LogFile::stopThread() {
    m_stop.store(1);
    if (m_hasThread) {
        pthread_join(m_thread, nullptr);
        m_hasThread = false;
    }
}

void LogFile::log(int key, TransEngineLogLevel level, const char* text) {
    if (m_stop.load() != 0 || m_startResult != 0) {
        return;
    }
    auto it = m_logs.find(key);
    if (it == m_logs.end()) {
        return;
    }
    it->second->log(level, text);
}

TransEngineLogLevel LogFile::getLogLevel(int key) {
    auto it = m_logs.find(key);
    if (it == m_logs.end()) {
        return TRANS_LOG_DEBUG;
    }
    return it->second->getLogLevel();
}

void LogFile::setLogLevel(int key, int level) {
    auto it = m_logs.find(key);
    if (it != m_logs.end()) {
        it->second->setLogLevel(level);
    }
}

void* LogFile::threadFunc(void* self) {
    LogFile* registry = static_cast<LogFile*>(self);
    prctl(PR_SET_NAME, registry->m_writerName, 0, 0, 0);
    registry->writeLog();
    return nullptr;
}

void LogFile::writePass() {
    for (auto& entry : m_logs) {
        // Once stopping, the final pass of writeLog() writes this file.
        if (m_stop.load() != 0 || !entry.second->writeLog()) {
            printf("write log failed key %d\n", entry.first);
            fflush(stdout);
        }
    }
}

void LogFile::writeLog() {
    // The registry does not change while the writer runs (see the header).
    for (auto& entry : m_logs) {
        entry.second->bindWriterThread();
    }
    while (m_stop.load() == 0) {
        Utils::selectSleep(kWritePeriodMs);
        writePass();
    }
    for (auto& entry : m_logs) {
        if (!entry.second->writeLog()) {
            printf("logThread stop to write log failed key %d\n", entry.first);
            fflush(stdout);
        }
        entry.second->detachWriterThread();
    }
}

void mediaLog(int key, TransEngineLogLevel level, const char* format, ...) {
    LogFile* registry = LogFile::instance();
    unsigned threshold = registry != nullptr ? registry->getLogLevel(key) : TRANS_LOG_OFF;
    if (level == TRANS_LOG_OFF || static_cast<unsigned>(level) < threshold) {
        return;
    }
    char text[kLineBufferSize];
    memset(text, 0, sizeof(text));
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text) - 1, format, args);
    va_end(args);
    text[sizeof(text) - 1] = '\0';
    if (registry != nullptr) {
        registry->log(key, level, text);
    }
}

}  // namespace zel_ru2d
