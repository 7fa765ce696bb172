#pragma once
// The base of the billing tasks (the heartbeat and the file uploads) and the
// callback that stands for one outstanding request in the manager's table,
// forwarding the reply or the time-out to the task that sent it. The manager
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

    BillingLogTaskBase* m_task;  // not owned
    uint32_t m_timeout;          // ms; the manager sets the registered one
    uint32_t m_reqTime;          // tick of the registration
};

}  // namespace zel_ru2d
