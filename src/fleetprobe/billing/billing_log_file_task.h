#pragma once
// One charge-log file's upload, resumable and in whole lines. A normal task
// (a file found in the watched directory) asks the log server where to
// resume ("30000"), then reads the file from there in chunks of at most
// 10,240 bytes cut after the last line break and uploads each ("10000")
// until it is acknowledged, following the file as it grows; it ends when the
// file is gone or has not changed size for 25 hours. A redo task (ordered by
// the server) uploads the whole file from 0 and ends once all is
// acknowledged. At most five packages are held and one request is
// outstanding per task. Billing thread only, as the manager.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "fleetprobe/billing/billing_log_task_base.h"
#include "fleetprobe/billing/billing_protocol.h"
#include "fleetprobe/billing/my_shared_ptr.h"

namespace zel_ru2d {

enum BillingLogFileTaskType {
    BILLING_LOG_TASK_NORMAL = 1,
    BILLING_LOG_TASK_REDO = 2,
};

enum BillingLogFileTaskStep {
    BILLING_LOG_STEP_INVALID = 0,
    BILLING_LOG_STEP_STAT = 1,
    BILLING_LOG_STEP_GET_OFFSET = 2,
    BILLING_LOG_STEP_UPLOAD = 3,
    BILLING_LOG_STEP_FINISH = 4,
    BILLING_LOG_STEP_FAIL = 5,
};

// One package: whole lines of the file from m_offset.
class BillingLogPkg {
public:
    // Takes over a buffer of a whole chunk and a NUL (BillingLogFileTask::
    // kChunkBytes + 1) whose first len bytes are the package.
    BillingLogPkg(int64_t offset, std::unique_ptr<char[]> buffer, uint32_t len);
    ~BillingLogPkg();
    BillingLogPkg(const BillingLogPkg&) = delete;
    BillingLogPkg& operator=(const BillingLogPkg&) = delete;

    // Gives up the buffer (m_data is null afterwards).
    std::unique_ptr<char[]> takeBuffer();

    int64_t m_offset;
    char* m_data;  // m_len bytes and a NUL that is not counted
    uint32_t m_len;
};

class BillingLogFileTask : public BillingLogTaskBase {
public:
    static constexpr uint32_t kChunkBytes = 10240;
    static constexpr size_t kMaxPackages = 5;
    static constexpr uint32_t kStatIntervalMs = 59999;
    static constexpr uint32_t kIdleFinishMs = 90000000;  // 25 hours without a size change
    static constexpr int32_t kRefusalReport = 10;

    BillingLogFileTask(BillingLogUploadMgr* mgr,
                       const std::string& fileName,
                       int64_t inode,
                       BillingLogFileTaskType taskType,
                       int64_t offset,
                       int32_t type);
    // Withdraws the outstanding callback, then frees the packages.
    ~BillingLogFileTask() override;

    void onHttpRspTimeout(uint32_t msgSeq) override;
    void onHttpRsp(uint32_t msgSeq, HttpMsg& reply) override;
    // The request goes out again in the next step, under a new number.
    void onHttpReqRefused(uint32_t msgSeq) override;
    // Once per cycle, billing thread. The base's doStep(tick) stays as it is
    // (it does nothing); this one, without the tick, is the one the manager calls.
    using BillingLogTaskBase::doStep;
    virtual void doStep();

    // 0 before uploading, 1 uploading, 2 finished, -1 failed.
    int32_t getTaskState() const;
    bool isFinish() const { return m_finishTick != 0; }
    void setTaskFinish(BillingLogFileTaskStep step, uint32_t tick);

    void getFileStat(uint32_t tick);
    void checkState(uint32_t now);
    void reqGetFileOffset();
    void rspGetFileOffset(HttpMsg& reply);
    void readBillingLog(uint32_t now);
    void reqUploadLog();
    void rspUploadLog(HttpMsg& reply);

    std::string filePath() const;

    BillingLogFileTaskType m_taskType;
    BillingLogFileTaskStep m_step;
    std::string m_fileName;
    int32_t m_type;
    int64_t m_inode;
    uint32_t m_modified;
    int64_t m_offset;
    int64_t m_fileSize;
    uint32_t m_msgSeq;
    bool m_waitRsp;
    std::deque<my_shared_ptr<BillingLogPkg>> m_pkgQue;
    int64_t m_atime;
    int64_t m_mtime;
    int64_t m_ctime;
    uint32_t m_lastStatTick;
    uint32_t m_lastActiveTick;
    uint32_t m_finishTick;
    int32_t m_errorTimes;
    int32_t m_timeoutTimes;
    int32_t m_errno;
    std::string m_reviseFileName;

private:
    void periodic(uint32_t now);
    billing::FileParams fileParams() const;
    billing::CommonParams commonParams(uint32_t msgSeq) const;
    // Files the callback of the request just sent under msgSeq.
    void waitFor(uint32_t msgSeq);
    bool leftOver() const;
    // A buffer of a chunk and a NUL for the next package: one given back by
    // an acknowledged package when there is one, so that a task that keeps
    // uploading does not take fresh memory for every read.
    std::unique_ptr<char[]> packageBuffer();
    void dropFrontPackage();

    // Buffers of acknowledged packages, kept for the next read; with the
    // packages queued never more than kMaxPackages.
    std::vector<std::unique_ptr<char[]>> m_spareBuffers;
};

}  // namespace zel_ru2d
