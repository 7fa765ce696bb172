#pragma once
// The base of the billing tasks (the heartbeat and the file uploads) and the
// callback that stands for one outstanding request in the manager's table,
// forwarding the reply, the time-out or the link's refusal to the task that
// sent it. The manager
// calls both on the billing thread.

#include <cstdint>

class HttpMsg;

namespace zel_ru2d {

class BillingLogUploadMgr;

class BillingLogTaskBase {
public:
    explicit BillingLogTaskBase(BillingLogUploadMgr* mgr) : m_mgr(mgr) {}
    virtual ~BillingLogTaskBase() = default;

    virtual void doStep(uint32_t /*tick*/) {}
    virtual void onHttpRspTimeout(uint32_t /*msgSeq*/) {}
    virtual void onHttpRsp(uint32_t /*msgSeq*/, HttpMsg& /*reply*/) {}
    // The link refused the request sent under msgSeq (its connection went
    // after the request was handed over): as a send that failed, the task
    // sends again in its next step.
    virtual void onHttpReqRefused(uint32_t /*msgSeq*/) {}

protected:
    BillingLogUploadMgr* m_mgr;  // not owned
};

// Never destroys its task: a task that goes while a callback of it is filed
// withdraws that callback first.
class BillingLogHttpCallback {
public:
    static constexpr uint32_t kTaskTimeoutMs = 1000;

    explicit BillingLogHttpCallback(BillingLogTaskBase* task)
        : m_task(task), m_timeout(kTaskTimeoutMs), m_reqTime(0) {}
    virtual ~BillingLogHttpCallback() = default;

    virtual void onHttpRspTimeout(uint32_t msgSeq) { m_task->onHttpRspTimeout(msgSeq); }
    virtual void onHttpRsp(uint32_t msgSeq, HttpMsg& reply) { m_task->onHttpRsp(msgSeq, reply); }
    virtual void onHttpReqRefused(uint32_t msgSeq) { m_task->onHttpReqRefused(msgSeq); }

    BillingLogTaskBase* m_task;  // not owned
    uint32_t m_timeout;          // ms; the manager sets the registered one
    uint32_t m_reqTime;          // tick of the registration
};

}  // namespace zel_ru2d
