/*
 * Drives one log file through stat, resume-offset query, read and upload steps, with one doStep
 * call per cycle. doStep dispatches on m_step. readBillingLog fills m_pkgQue with slices of the
 * file that end at a line break, reqUploadLog sends the front package, and the manager hands each
 * reply to onHttpRsp, which routes it by the current step. m_waitRsp and m_msgSeq gate the
 * exchange: a new request goes out only when no reply is pending, and replies, refusals and
 * timeouts under any other number are ignored. checkState ends the task, and package buffers are
 * recycled through m_spareBuffers.
 */
#include "fleetprobe/billing/billing_log_file_task.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/utils.h"
#include "fleetprobe/billing/billing_log_upload_mgr.h"
#include "fleetprobe/core/log_file.h"

namespace zel_ru2d {

BillingLogPkg::BillingLogPkg(int64_t offset, std::unique_ptr<char[]> buffer, uint32_t len)
    : m_offset(offset), m_data(buffer.release()), m_len(len) {
    // The buffer must hold len + 1 bytes. packageBuffer allocates kChunkBytes + 1, and len never
    // exceeds kChunkBytes because it comes from one pread of at most that many bytes.
    m_data[len] = '\0';
}

BillingLogPkg::~BillingLogPkg() {
    delete[] m_data;
}

std::unique_ptr<char[]> BillingLogPkg::takeBuffer() {
    // Hands the buffer to the caller; the destructor's delete[] then sees null and does nothing.
    std::unique_ptr<char[]> buffer(m_data);
    m_data = nullptr;
    m_len = 0;
    return buffer;
}

BillingLogFileTask::BillingLogFileTask(BillingLogUploadMgr* mgr,
                                       const std::string& fileName,
                                       int64_t inode,
                                       BillingLogFileTaskType taskType,
                                       int64_t offset,
                                       int32_t type)
    : BillingLogTaskBase(mgr),
      m_taskType(taskType),
      m_step(BILLING_LOG_STEP_INVALID),
      m_fileName(fileName),
      m_type(type),
      m_inode(inode),
      m_modified(1),
      m_offset(offset),
      m_fileSize(0),
      m_msgSeq(0),
      m_waitRsp(false),
      m_atime(0),
      m_mtime(0),
      m_ctime(0),
      m_lastStatTick(0),
      m_lastActiveTick(Utils::getTickCount()),
      m_finishTick(0),
      m_errorTimes(0),
      m_timeoutTimes(0),
      m_errno(0) {
    // Only a normal task carries a revised file name, rebuilt from the log time in the name as
    // corrected by the manager and sent in every request's file params.
    if (taskType == BILLING_LOG_TASK_NORMAL) {
        m_reviseFileName = BillingLogUploadMgr::makeBillingLogFileName(
            mgr->reviseLocalLogtime(BillingLogUploadMgr::getBillingLogtimeFromFileName(fileName)));
    }
    // Without a known inode the task starts by stat-ing the file, and checkState moves it on once
    // stat has filled m_inode.
    if (inode < 1) {
        m_step = BILLING_LOG_STEP_STAT;
    } else {
        m_step = taskType == BILLING_LOG_TASK_NORMAL ? BILLING_LOG_STEP_GET_OFFSET
                                                     : BILLING_LOG_STEP_UPLOAD;
    }
}

BillingLogFileTask::~BillingLogFileTask() {
    // The callback filed by waitFor holds this task, so it is withdrawn under the last number
    // used; m_msgSeq is 0 only if no request was ever numbered.
    if (m_msgSeq != 0) {
        m_mgr->unRegisterHttpCallback(m_msgSeq);
    }
    m_pkgQue.clear();
}

std::string BillingLogFileTask::filePath() const {
    return m_mgr->billingLogPath() + "/" + m_fileName;
}

int32_t BillingLogFileTask::getTaskState() const {
    switch (m_step) {
        case BILLING_LOG_STEP_UPLOAD:
            return 1;
        case BILLING_LOG_STEP_FINISH:
            return 2;
        case BILLING_LOG_STEP_FAIL:
            return -1;
        default:
            return 0;
    }
}

void BillingLogFileTask::setTaskFinish(BillingLogFileTaskStep step, uint32_t tick) {
    m_step = step;
    // 0 means "running": a finish at tick 0 is stamped 1.
    m_finishTick = tick != 0 ? tick : 1;
}

billing::FileParams BillingLogFileTask::fileParams() const {
    billing::FileParams file;
    file.fileName = m_fileName;
    file.reviseFileName = m_reviseFileName;
    file.inode = m_inode;
    return file;
}

billing::CommonParams BillingLogFileTask::commonParams(uint32_t msgSeq) const {
    billing::CommonParams common;
    common.msgSeq = msgSeq;
    common.agentTime = static_cast<int64_t>(time(nullptr));
    common.mac = m_mgr->mac();
    common.agentId = m_mgr->agentId();
    common.timeOffset = m_mgr->svrTimeOffset();
    return common;
}

void BillingLogFileTask::waitFor(uint32_t msgSeq) {
    // Set before filing, so neither request method sends again until onHttpRsp, onHttpReqRefused
    // or onHttpRspTimeout clears it.
    m_waitRsp = true;
    my_shared_ptr<BillingLogHttpCallback> callback(new BillingLogHttpCallback(this));
    m_mgr->registerHttpCallback(msgSeq, BillingLogUploadMgr::kRequestTimeoutMs, callback);
}

std::unique_ptr<char[]> BillingLogFileTask::packageBuffer() {
    if (m_spareBuffers.empty()) {
        // One byte beyond a chunk is kept for the NUL that BillingLogPkg writes after the package.
        return std::unique_ptr<char[]>(new char[kChunkBytes + 1]);
    }
    std::unique_ptr<char[]> buffer = std::move(m_spareBuffers.back());
    m_spareBuffers.pop_back();
    return buffer;
}

void BillingLogFileTask::dropFrontPackage() {
    my_shared_ptr<BillingLogPkg> front = m_pkgQue.front();
    m_pkgQue.pop_front();
    // The buffer is kept only if no other holder shares the package and spares plus queue stay
    // under kMaxPackages; otherwise it is freed with the package when front goes out of scope.
    if (front.use_count() == 1 && front->m_data != nullptr &&
        m_spareBuffers.size() + m_pkgQue.size() < kMaxPackages) {
        m_spareBuffers.push_back(front->takeBuffer());
    }
}

bool BillingLogFileTask::leftOver() const {
    // checkState uses this to choose FAIL over FINISH: work remains if unread bytes may exist or
    // packages await acknowledgment.
    return m_modified != 0 || !m_pkgQue.empty() || m_offset < m_fileSize;
}

void BillingLogFileTask::doStep() {
    uint32_t now = Utils::getTickCount();
    switch (m_step) {
        case BILLING_LOG_STEP_STAT:
            // In the stat step the file is stat-ed every cycle, not only each kStatIntervalMs,
            // until an inode is known.
            getFileStat(now);
            m_lastStatTick = now;
            checkState(now);
            break;
        case BILLING_LOG_STEP_GET_OFFSET:
            reqGetFileOffset();
            // periodic keeps stat-ing and checking while the reply is awaited, so a vanished or
            // idle file still ends the task.
            periodic(now);
            break;
        case BILLING_LOG_STEP_UPLOAD:
            // Reading comes first so that a package just read can go out in the same cycle.
            readBillingLog(now);
            reqUploadLog();
            periodic(now);
            break;
        case BILLING_LOG_STEP_FINISH:
        case BILLING_LOG_STEP_FAIL:
            break;
        default:
            FP_LOG(TRANS_LOG_ERROR, "BillingLogFileTask doStep unknown step: %d",
                   static_cast<int>(m_step));
            break;
    }
}

void BillingLogFileTask::periodic(uint32_t now) {
    // A tick below the last stat means the counter wrapped, so the clock restarts from now.
    // Otherwise the file is stat-ed once more than 59,999 ms have passed.
    if (now < m_lastStatTick) {
        m_lastStatTick = now;
    } else if (now - m_lastStatTick > kStatIntervalMs) {
        m_lastStatTick = now;
        getFileStat(now);
    }
    checkState(now);
}

void BillingLogFileTask::getFileStat(uint32_t /*tick*/) {
    std::string path = filePath();
    struct stat st;
    // A failed stat leaves size, times and inode as they were and records errno for checkState.
    if (stat(path.c_str(), &st) != 0) {
        m_errno = errno;
        FP_LOG(TRANS_LOG_ERROR, "stat %s errno %d, error: %s", path.c_str(), m_errno,
               strerror(m_errno));
        return;
    }
    m_errno = 0;
    m_atime = static_cast<int64_t>(st.st_atime);
    m_mtime = static_cast<int64_t>(st.st_mtime);
    m_ctime = static_cast<int64_t>(st.st_ctime);
    m_inode = static_cast<int64_t>(st.st_ino);
    m_fileSize = static_cast<int64_t>(st.st_size);
    // A file grown past the offset is marked for reading; a shorter one is left to readBillingLog.
    if (m_offset < m_fileSize) {
        m_modified = 1;
    }
}

void BillingLogFileTask::checkState(uint32_t now) {
    // Errors other than ENOENT leave the task running to try again next cycle.
    if (m_errno != 0) {
        FP_LOG(TRANS_LOG_DEBUG, "checkState %s, file errno:%d", m_fileName.c_str(), m_errno);
        if (m_errno != ENOENT) {
            return;
        }
        setTaskFinish(leftOver() ? BILLING_LOG_STEP_FAIL : BILLING_LOG_STEP_FINISH, now);
        return;
    }
    // The stat step ends as soon as a stat yields an inode of 1 or more.
    if (m_step == BILLING_LOG_STEP_STAT) {
        if (m_inode >= 1) {
            m_step = m_taskType == BILLING_LOG_TASK_NORMAL ? BILLING_LOG_STEP_GET_OFFSET
                                                           : BILLING_LOG_STEP_UPLOAD;
        }
        return;
    }
    // m_lastActiveTick moves only when readBillingLog sees the size change, so 90,000,000 ms
    // without growth ends the task.
    if (m_lastActiveTick > now) {
        m_lastActiveTick = now;  // the tick wrapped
    } else if (now - m_lastActiveTick >= kIdleFinishMs) {
        setTaskFinish(leftOver() ? BILLING_LOG_STEP_FAIL : BILLING_LOG_STEP_FINISH, now);
        return;
    }
    // A redo task ends as soon as all is read and acknowledged; a normal one keeps following the
    // file.
    if (m_taskType == BILLING_LOG_TASK_REDO && m_modified == 0 && m_pkgQue.empty() &&
        m_offset >= m_fileSize) {
        setTaskFinish(BILLING_LOG_STEP_FINISH, now);
    }
}

void BillingLogFileTask::reqGetFileOffset() {
    if (m_waitRsp) {
        return;
    }
    FP_LOG(TRANS_LOG_DEBUG, "%s %s", __FUNCTION__, m_fileName.c_str());
    m_msgSeq = m_mgr->getMsgSeq();
    HttpMsg msg;
    billing::fillGetOffset(msg, commonParams(m_msgSeq), fileParams());
    // A failed send leaves m_waitRsp false, so the next cycle asks again under a new number.
    if (m_mgr->send(msg) != 0) {
        return;
    }
    FP_LOG(TRANS_LOG_DEBUG, "%s file:%s, msg_seq:%u", __FUNCTION__, m_fileName.c_str(), m_msgSeq);
    waitFor(m_msgSeq);
}

void BillingLogFileTask::rspGetFileOffset(HttpMsg& reply) {
    FP_LOG(TRANS_LOG_DEBUG, "%s file:%s, msg_seq:%u", __FUNCTION__, m_fileName.c_str(), m_msgSeq);
    int retcode = 0;
    // Each failure below returns with m_step still at GET_OFFSET, and since onHttpRsp has cleared
    // m_waitRsp, the next doStep asks again.
    if (reply.get_head_param("retcode", retcode) != 0) {
        FP_LOG(TRANS_LOG_ERROR, "%s get_head_param retcode error", __FUNCTION__);
        return;
    }
    if (retcode != 0) {
        FP_LOG(TRANS_LOG_ERROR, "%s retcode is %d", __FUNCTION__, retcode);
        return;
    }
    std::string key;
    if (reply.get_head_param("key", key) != 0) {
        FP_LOG(TRANS_LOG_ERROR, "%s get_head_param key error", __FUNCTION__);
        return;
    }
    if (!billing::keyHasFourParts(key)) {
        FP_LOG(TRANS_LOG_ERROR, "%s split head_param key error: %s", __FUNCTION__, key.c_str());
        return;
    }
    std::string rangeEndText;
    if (reply.get_head_param("range_end", rangeEndText) != 0) {
        FP_LOG(TRANS_LOG_ERROR, "%s get_head_param range_end error", __FUNCTION__);
        return;
    }
    int64_t rangeEnd = billing::readRangeEnd(rangeEndText);
    FP_LOG(TRANS_LOG_DEBUG, "%s m_fileName:%s, m_offset:%lld", __FUNCTION__, m_fileName.c_str(),
           static_cast<long long>(rangeEnd));
    if (rangeEnd < 0) {
        setTaskFinish(BILLING_LOG_STEP_FINISH, Utils::getTickCount());
        return;
    }
    // The server's range end replaces the offset given to the constructor.
    m_offset = rangeEnd;
    m_step = BILLING_LOG_STEP_UPLOAD;
}

void BillingLogFileTask::readBillingLog(uint32_t now) {
    // Reads only when the file may have new bytes and every earlier package is acknowledged, so
    // the queue is refilled in one go.
    if (m_modified == 0 || !m_pkgQue.empty()) {
        return;
    }
    FP_LOG(TRANS_LOG_DEBUG, "file:%s, offset:%lld, filesize:%lld", m_fileName.c_str(),
           static_cast<long long>(m_offset), static_cast<long long>(m_fileSize));
    std::string path = filePath();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        m_errno = errno;
        FP_LOG(TRANS_LOG_ERROR, "open [%s] error:%s", path.c_str(), strerror(m_errno));
        return;
    }
    // The size comes from the open file, so a change since the last stat is seen.
    off64_t end = lseek64(fd, 0, SEEK_END);
    if (end < 0) {
        m_errno = errno;
        FP_LOG(TRANS_LOG_ERROR, "lseek64 %s to SEEK_END error: %s", path.c_str(),
               strerror(m_errno));
        close(fd);
        return;
    }
    if (static_cast<int64_t>(end) != m_fileSize) {
        m_lastActiveTick = now;
    }
    m_fileSize = static_cast<int64_t>(end);
    // Nothing new: either the file is empty or it has been read to its end.
    if (end == 0 || static_cast<int64_t>(end) == m_offset) {
        m_modified = 0;
        close(fd);
        return;
    }
    // A file shorter than the offset resets the offset to its current end, so only bytes written
    // after this are uploaded.
    if (static_cast<int64_t>(end) < m_offset) {
        FP_LOG(TRANS_LOG_ERROR, "%s: offset:%lld > file size:%lld", path.c_str(),
               static_cast<long long>(m_offset), static_cast<long long>(end));
        m_offset = static_cast<int64_t>(end);
        m_modified = 0;
        close(fd);
        return;
    }
    // Chunks are read into the manager's send buffer; only the whole-line part is copied into a
    // package buffer.
    char* buf = m_mgr->sendBuf();
    while (m_modified != 0) {
        ssize_t got = pread64(fd, buf, kChunkBytes, static_cast<off64_t>(m_offset));
        if (got < 0) {
            m_errno = errno;
            FP_LOG(TRANS_LOG_ERROR, "read %s error: %d", path.c_str(), static_cast<int>(got));
            close(fd);
            return;
        }
        const int64_t readStart = m_offset;
        // This read reaches the end seen by lseek64. Bytes appended later wait for a stat to set
        // m_modified again.
        if (readStart + got >= static_cast<int64_t>(end)) {
            m_modified = 0;
        }
        const char* lastBreak =
            got > 0 ? static_cast<const char*>(memrchr(buf, '\n', static_cast<size_t>(got)))
                    : nullptr;
        if (lastBreak != nullptr) {
            // The package ends just after the last line break. For example, a 10,240-byte read
            // whose last '\n' is at index 8,000 gives 8,001 bytes, and the next read starts at the
            // partial line.
            uint32_t len = static_cast<uint32_t>(lastBreak - buf + 1);
            std::unique_ptr<char[]> bytes = packageBuffer();
            memcpy(bytes.get(), buf, len);
            m_pkgQue.push_back(
                my_shared_ptr<BillingLogPkg>(new BillingLogPkg(m_offset, std::move(bytes), len)));
            m_offset += len;
            // The rest of the file is read once these packages are acknowledged, since m_modified
            // stays set.
            if (m_pkgQue.size() >= kMaxPackages) {
                break;
            }
            continue;
        }
        FP_LOG(TRANS_LOG_INFO, "%s can't find '\\n'", path.c_str());
        // A shorter read without a break is a partial last line; the offset stays put, so the line
        // is read again once a later stat sees the file grow.
        if (got == static_cast<ssize_t>(kChunkBytes)) {
            // A line longer than a chunk can never be uploaded whole.
            m_offset += kChunkBytes;
            FP_LOG(TRANS_LOG_ERROR, "%s can't find '\\n'", path.c_str());
        }
        // A redo task's last line without a line break is passed over; judged
        // by where this read ended, so lines after a long line are kept.
        if (m_taskType == BILLING_LOG_TASK_REDO && readStart + got >= m_fileSize) {
            m_offset = m_fileSize;
            FP_LOG(TRANS_LOG_ERROR, "read %s reach end. but not found '\\n'", path.c_str());
        }
        // Any read without a line break ends this round of reading.
        break;
    }
    close(fd);
    m_errno = 0;
}

void BillingLogFileTask::reqUploadLog() {
    // Only the front package is sent, and only when no reply is pending, so packages are
    // acknowledged strictly in file order.
    if (m_pkgQue.empty() || m_waitRsp) {
        return;
    }
    m_timeoutTimes = 0;
    m_msgSeq = m_mgr->getMsgSeq();
    const BillingLogPkg& pkg = *m_pkgQue.front();
    HttpMsg msg;
    // The body goes out from the package itself (no copy into the message).
    billing::fillUpload(msg, commonParams(m_msgSeq), fileParams(), pkg.m_offset + pkg.m_len,
                        m_fileSize, getTaskState(), m_type, nullptr, 0);
    if (m_mgr->send(msg, pkg.m_data, pkg.m_len) != 0) {
        return;  // the package stays at the front for the next cycle
    }
    FP_LOG(TRANS_LOG_DEBUG, "%s msg_seq:%u", __FUNCTION__, m_msgSeq);
    waitFor(m_msgSeq);
}

void BillingLogFileTask::rspUploadLog(HttpMsg& reply) {
    FP_LOG(TRANS_LOG_DEBUG, "%s file:%s", __FUNCTION__, m_fileName.c_str());
    int retcode = 0;
    if (reply.get_head_param("retcode", retcode) != 0) {
        FP_LOG(TRANS_LOG_ERROR, "%s get_head_param retcode error", __FUNCTION__);
        return;
    }
    if (retcode != 0) {
        ++m_errorTimes;
        FP_LOG(TRANS_LOG_ERROR, "%s retcode: %d, errorTimes:%d", __FUNCTION__, retcode,
               m_errorTimes);
        // A refused package is never counted as delivered: it stays at the
        // front and goes out again in the next cycle, however often.
        if (m_errorTimes % kRefusalReport == 0 && !m_pkgQue.empty()) {
            FP_LOG(TRANS_LOG_ERROR, "%s file:%s, package at %lld refused %d times in a row, kept",
                   __FUNCTION__, m_fileName.c_str(),
                   static_cast<long long>(m_pkgQue.front()->m_offset), m_errorTimes);
        }
        return;
    }
    // Only a zero retcode removes the front package, so the next reqUploadLog sends the one after
    // it.
    m_errorTimes = 0;
    if (!m_pkgQue.empty()) {
        dropFrontPackage();
    }
}

void BillingLogFileTask::onHttpRsp(uint32_t msgSeq, HttpMsg& reply) {
    FP_LOG(TRANS_LOG_DEBUG, "BillingLogFileTask %s file:%s, step:%d, msg_seq:%u", __FUNCTION__,
           m_fileName.c_str(), static_cast<int>(m_step), msgSeq);
    // A reply under an older number, or one arriving when nothing is awaited, is dropped.
    if (msgSeq != m_msgSeq || !m_waitRsp) {
        return;
    }
    m_waitRsp = false;
    // If checkState finished the task while the reply was pending, the reply lands in the default
    // branch.
    switch (m_step) {
        case BILLING_LOG_STEP_GET_OFFSET:
            rspGetFileOffset(reply);
            break;
        case BILLING_LOG_STEP_UPLOAD:
            rspUploadLog(reply);
            break;
        default:
            FP_LOG(TRANS_LOG_ERROR, "BillingLogFileTask %s %s unknown step: %d", __FUNCTION__,
                   m_fileName.c_str(), static_cast<int>(m_step));
            break;
    }
}

void BillingLogFileTask::onHttpReqRefused(uint32_t msgSeq) {
    if (msgSeq != m_msgSeq || !m_waitRsp) {
        return;
    }
    m_waitRsp = false;
    FP_LOG(TRANS_LOG_DEBUG, "%s file:%s, step:%d, msg_seq:%u refused by the link, sent again",
           __FUNCTION__, m_fileName.c_str(), static_cast<int>(m_step), msgSeq);
}

void BillingLogFileTask::onHttpRspTimeout(uint32_t msgSeq) {
    if (msgSeq != m_msgSeq || !m_waitRsp) {
        return;
    }
    // The next cycle sends again under a new number; for an upload, the same front package goes
    // out again.
    m_waitRsp = false;
    ++m_timeoutTimes;
    FP_LOG(TRANS_LOG_ERROR, "%s file:%s, step:%d, msg_seq:%u, timeoutTimes:%d", __FUNCTION__,
           m_fileName.c_str(), static_cast<int>(m_step), msgSeq, m_timeoutTimes);
}

}  // namespace zel_ru2d
