/*
 * Drives one cached download from the request to its single answer. start clears any leftover
 * file, marks the resource as running and asks the fetcher for the range. onData checks that each
 * body piece continues where the last one ended, packs the bytes into kBufferSize blocks and
 * passes every full block, plus the shorter final one, to the write queue through pushData. Every
 * failure path runs through onError, which drops queued blocks, deletes the file and answers
 * failure. onSuccess, called by the manager once the disk holds the last byte, answers success;
 * both set m_finish, and the destructor writes the transfer-log line.
 */
#include "cache/task/task.h"

#include <algorithm>
#include <cstring>

#include "base/log_file.h"
#include "base/str_stream.h"
#include "base/utils.h"
#include "cache/file_local_mgr.h"
#include "core/server_config.h"
#include "stats/store/stats_mgr.h"
#include "stats/store/transfer_log_field.h"

namespace zel_ru2d {

namespace {

// Orders with exactly this protocol name get the older answer, which carries no srcTaskId; every
// other name gets the V2 answer.
const char kV1Protocol[] = "DownloadFileReq";
// Setting 161 (seconds) when no settings exist.
const uint32_t kDefaultHttpTimeoutMs = 600u * 1000u;

// bytes × 1000 / (elapsed × 1024) in KB/s; 0 for no elapsed time.
uint32_t kbPerSecond(uint64_t bytes, uint32_t elapsedMs) {
    if (elapsedMs == 0)
        return 0;
    // Example: 2,048,000 bytes in 1000 ms give 2,048,000,000 / 1,024,000 = 2000 KB/s; the product
    // is formed in 64 bits and the result is truncated to 32.
    const uint64_t divisor = static_cast<uint64_t>(elapsedMs) * 1024u;
    return static_cast<uint32_t>(bytes * 1000u / divisor);
}

}  // namespace

int sendTaskAnswer(const TaskEnv& env,
                   const std::string& protocol,
                   uint64_t srcTaskId,
                   const std::string& resId,
                   int ret,
                   const std::string& msg) {
    // With no answer sink the answer is dropped and 0 is returned, as if it had been sent.
    if (env.answer == nullptr)
        return 0;
    if (protocol == kV1Protocol)
        return env.answer->sendDownloadUpdateReq(resId, ret, msg);
    return env.answer->sendDownloadUpdateReqV2(srcTaskId, resId, ret, msg);
}

// m_createTick starts the clock for costTime and for the manager's timeout, so a task that waits
// for a free connection is already ageing.
Task::Task(uint32_t taskId, const TagTaskInfo& info, const TaskEnv& env)
    : m_info(info), m_taskId(taskId), m_createTick(Utils::getTickCount()), m_env(env) {
    // Reserving a full block up front lets onData fill m_block without growing it.
    m_block.reserve(kBufferSize);
}

Task::~Task() {
    // Each deletion of a task writes exactly one transfer-log line, whatever its outcome.
    uniLog();
}

uint32_t Task::costTime() const {
    // Unsigned subtraction keeps the difference right across one wrap of the tick counter.
    return Utils::getTickCount() - m_createTick;
}

int Task::start() {
    ZEL_CHECK_THREAD(m_threadChecker);
    m_started = true;
    // The resource stays in the running set until the manager's removeTask, which removes it only
    // for started tasks like this one.
    if (m_env.writeQueue != nullptr)
        m_env.writeQueue->addRunningRes(m_info.resId);
    // Whatever is on disk for the resource is not a complete copy of this
    // order (the manager answers those at once), so it is the leftover of
    // an earlier download, perhaps of other bytes cut off by a crash. The
    // download starts from an empty file: bytes already on disk are never
    // written again, and a leftover would otherwise become part of a file
    // reported complete.
    if (m_env.files != nullptr)
        m_env.files->delFile(m_info.resId);
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[task]",
            "startTask taskId %u resId %s rangeStart %llu rangeEnd %llu", m_taskId,
            m_info.resId.c_str(), static_cast<unsigned long long>(m_info.rangeStart),
            static_cast<unsigned long long>(m_info.rangeEnd));
    // Speed and the received count are measured from the request, not from creation.
    m_startTick = Utils::getTickCount();
    m_recvSize = 0;
    // Without a fetcher nothing is requested and 0 is returned, yet the task already counts as
    // started.
    if (m_env.downloader == nullptr)
        return 0;
    const uint32_t timeoutMs =
        m_env.config != nullptr ? m_env.config->getHttpDownloadTimeout() : kDefaultHttpTimeoutMs;
    return m_env.downloader->startRangeDownload(m_taskId, m_info.rangeStart, m_info.rangeEnd,
                                                m_info.url, m_info.resId, timeoutMs);
}

int64_t Task::onData(const char* data, int64_t len, int64_t offset) {
    ZEL_CHECK_THREAD(m_threadChecker);
    // Bytes must arrive in order with no gap or overlap: offset must equal the block's start plus
    // the bytes it already holds. Example: m_bufOffset 131072 with 1000 bytes held expects offset
    // 132072.
    if (len < 0 || offset < 0 || static_cast<uint64_t>(offset) != m_bufOffset + m_block.size()) {
        onError(task_error::kNotContinuous);
        return task_error::kNotContinuous;
    }
    m_recvSize += static_cast<uint64_t>(len);
    uint64_t rest = static_cast<uint64_t>(len);
    const char* p = data;
    // Example: 100000 bytes are held and 50000 arrive. 31072 are taken to fill the block, the
    // block is pushed at m_bufOffset, and the remaining 18928 wait in the emptied block.
    while (m_block.size() + rest >= kBufferSize) {
        const uint64_t take = kBufferSize - m_block.size();
        m_block.append(p, take);
        p += take;
        rest -= take;
        const int64_t r = pushData(m_block, static_cast<int64_t>(m_bufOffset));
        // Anything but the full block length is the queue's error code. The task fails and answers
        // here, and the manager sees isFinish and removes it.
        if (r != static_cast<int64_t>(kBufferSize)) {
            onError(static_cast<int>(r));
            return r;
        }
        m_bufOffset += kBufferSize;
        // The piece ended exactly on a block boundary, so nothing is held and nothing is left to
        // flush.
        if (rest == 0)
            return len;
    }
    if (rest > 0)
        m_block.append(p, rest);
    // A piece reaching fileSize marks the end of the body. The short tail block is pushed now
    // because no more data will fill it.
    if (static_cast<uint64_t>(offset) + static_cast<uint64_t>(len) == m_info.fileSize &&
        !m_block.empty()) {
        const int64_t size = static_cast<int64_t>(m_block.size());
        const int64_t r = pushData(m_block, static_cast<int64_t>(m_bufOffset));
        if (r != size) {
            onError(static_cast<int>(r));
            return r;
        }
        m_bufOffset += static_cast<uint64_t>(size);
        const uint32_t elapsed = Utils::getTickCount() - m_startTick;
        // The speed is fixed here once, over the whole file size; from now on speedAt returns this
        // value.
        m_speed = kbPerSecond(m_info.fileSize, elapsed);
        ZEL_LOG(0, TRANS_LOG_INFO, "[task]",
                "taskId %u resId %s rangeStart %llu rangeEnd %llu cost %u speed %uKB/s", m_taskId,
                m_info.resId.c_str(), static_cast<unsigned long long>(m_info.rangeStart),
                static_cast<unsigned long long>(m_info.rangeEnd), elapsed, m_speed);
    }
    return len;
}

int64_t Task::pushData(std::string& block, int64_t offset) {
    ZEL_CHECK_THREAD(m_threadChecker);
    const int64_t len = static_cast<int64_t>(block.size());
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[task]", "taskId %u resId %s offset %lld len %lld", m_taskId,
            m_info.resId.c_str(), static_cast<long long>(offset), static_cast<long long>(len));
    const int r = m_env.writeQueue != nullptr ? m_env.writeQueue->addWriteDataMsg(
                                                    m_info.resId, m_info.fileSha, block, offset,
                                                    static_cast<int64_t>(m_info.fileSize), m_taskId)
                                              : task_error::kWriteQueueFull;
    // Whatever the queue left is the next block's buffer.
    block.clear();
    // The queue may hand back a smaller buffer or none at all; reserving again keeps the next
    // block from reallocating while it fills.
    if (block.capacity() < kBufferSize)
        block.reserve(kBufferSize);
    if (r < 0) {
        ZEL_LOG(0, TRANS_LOG_ERROR, "[task]",
                "taskId %u resId %s writeOffset %lld writeLen %lld retryCount %u error %lld",
                m_taskId, m_info.resId.c_str(), static_cast<long long>(offset),
                static_cast<long long>(len), m_retryCount, static_cast<long long>(r));
        return r;
    }
    return len;
}

int Task::onSuccess() {
    ZEL_CHECK_THREAD(m_threadChecker);
    ZEL_LOG(0, TRANS_LOG_INFO, "[task]",
            "taskId %u resId %s retryCount %u costTime %u download success", m_taskId,
            m_info.resId.c_str(), m_retryCount, costTime());
    m_finish = true;
    return on_rsp(m_info.resId, kTaskSuccess, "download success");
}

int Task::onError(int err) {
    ZEL_CHECK_THREAD(m_threadChecker);
    if (m_env.writeQueue != nullptr)
        m_env.writeQueue->clearWriteMsg(m_taskId);
    int r = 0;
    if (m_env.files != nullptr)
        r = m_env.files->delFile(m_info.resId);
    // A failed deletion is only logged; the failure answer is still sent below.
    if (r != 0) {
        ZEL_LOG(0, TRANS_LOG_ERROR, "[task]", "taskId %u resId %s retryCount %u delFile error %d",
                m_taskId, m_info.resId.c_str(), m_retryCount, r);
    }
    ZEL_LOG(0, TRANS_LOG_INFO, "[task]",
            "taskId %u resId %s retryCount %u costTime %u download error %d", m_taskId,
            m_info.resId.c_str(), m_retryCount, costTime(), err);
    m_finish = true;
    // The answer's own result is ignored: the caller gets the deletion result, not err.
    on_rsp(m_info.resId, kTaskFailed, "download failed errcode:" + std::to_string(err));
    return r;
}

int Task::onTimeout() {
    ZEL_CHECK_THREAD(m_threadChecker);
    ZEL_LOG(0, TRANS_LOG_ERROR, "[task]",
            "taskId %u resId %s retryCount %u costTime %u download timeout", m_taskId,
            m_info.resId.c_str(), m_retryCount, costTime());
    m_finish = true;
    return onError(task_error::kTimeout);
}

int Task::on_rsp(const std::string& resId, TaskRet ret, const std::string& msg) {
    ZEL_CHECK_THREAD(m_threadChecker);
    return sendTaskAnswer(m_env, m_info.protocol, m_info.srcTaskId, resId, ret, msg);
}

int Task::stop() {
    ZEL_CHECK_THREAD(m_threadChecker);
    // A task that never started has no request to cancel.
    if (!m_started || m_env.downloader == nullptr)
        return 0;
    m_env.downloader->cleanHttpTask(m_taskId);
    return 0;
}

uint32_t Task::speedAt(uint64_t bytes, uint32_t nowTick) const {
    // m_speed is non-zero only after the last block was pushed. Before that the speed is estimated
    // from the bytes so far, and equal ticks return the stored 0 instead of dividing.
    if (m_speed != 0 || nowTick == m_startTick)
        return m_speed;
    return kbPerSecond(bytes, nowTick - m_startTick);
}

std::string Task::uniLogLine(uint32_t nowTick) const {
    const uint32_t speed = speedAt(m_recvSize, nowTick);
    // The name is escaped because the line is comma-separated.
    const std::string name = escapeLogField(m_info.fileName);
    StrStream text(2048);
    // Fields in order: resId, name, bytes received, range start, range end, speed, then a fixed
    // trailing value.
    text << m_info.resId.c_str() << "," << name.c_str() << ","
         << static_cast<unsigned long long>(m_recvSize) << ","
         << static_cast<unsigned long long>(m_info.rangeStart) << ","
         << static_cast<unsigned long long>(m_info.rangeEnd) << "," << speed << "," << 2u;
    return std::string(text.str(), text.size());
}

void Task::uniLog() {
    const uint32_t now = Utils::getTickCount();
    const std::string line = uniLogLine(now);
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[task]",
            "uniLog resId %s fileName %s dataSize %llu rangeStart %llu rangeEnd %llu speed %u type "
            "download",
            m_info.resId.c_str(), escapeLogField(m_info.fileName).c_str(),
            static_cast<unsigned long long>(m_recvSize),
            static_cast<unsigned long long>(m_info.rangeStart),
            static_cast<unsigned long long>(m_info.rangeEnd), speedAt(m_recvSize, now));
    // The line is dropped when no statistics store exists.
    if (StatsMgr* stats = StatsMgr::instance())
        stats->uniLogAdd(line);
}

}  // namespace zel_ru2d
