#pragma once
// The heartbeat: once a minute the command "20000" with the status of every
// upload task. Its first good reply opens the gate to all file work; every
// good reply sets the clock offset, clears finished tasks and may order a
// file to be uploaded again. Billing thread only, as the manager.

#include <cstdint>

#include "fleetprobe/billing/billing_log_task_base.h"

namespace zel_ru2d {

class BillingLogHeartbeatTask : public BillingLogTaskBase {
public:
    static constexpr uint32_t kIntervalMs = 60000;

    explicit BillingLogHeartbeatTask(BillingLogUploadMgr* mgr) : BillingLogTaskBase(mgr) {}
    ~BillingLogHeartbeatTask() override;

    void onHttpRspTimeout(uint32_t msgSeq) override;
    void onHttpRsp(uint32_t msgSeq, HttpMsg& reply) override;
    // Idle again as after a failed send: the next cycle sends, not a minute on.
    void onHttpReqRefused(uint32_t msgSeq) override;
    // Once per cycle, billing thread. The base's doStep(tick) stays as it is
    // (it does nothing); this one, without the tick, is the one the manager calls.
    using BillingLogTaskBase::doStep;
    virtual void doStep();
    // 0 when handed to the link, -1 when not sent.
    int doSendHeartbeat();

    bool waiting() const { return m_waitHeartbeatRsp; }
    uint32_t msgSeq() const { return m_msgSeq; }

private:
    uint32_t m_msgSeq = 0;
    bool m_waitHeartbeatRsp = false;
    uint32_t m_lastSendTick = 0;
    // m_lastSendTick before the outstanding heartbeat was sent.
    uint32_t m_sendTickBefore = 0;
};

}  // namespace zel_ru2d
