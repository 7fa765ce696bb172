/*
 * Sends the heartbeat once per interval and handles what comes back. doStep gates on the tick,
 * doSendHeartbeat allows one outstanding request at a time, builds it from the manager's common
 * fields and the file task status, and files a callback under its sequence number. The reply,
 * time-out and refusal callbacks each end that outstanding state. A good reply reports heartbeat
 * success, sets the clock offset, clears finished tasks and may add a redo task.
 */
#include "fleetprobe/billing/billing_log_heartbeat_task.h"

#include <ctime>
#include <string>

#include "base/utils.h"
#include "fleetprobe/billing/billing_log_upload_mgr.h"
#include "fleetprobe/billing/billing_protocol.h"
#include "fleetprobe/core/log_file.h"

namespace zel_ru2d {

// The filed callback points at this task, so it is withdrawn while a request is outstanding;
// m_msgSeq is zero otherwise.
BillingLogHeartbeatTask::~BillingLogHeartbeatTask() {
    if (m_msgSeq != 0) {
        m_mgr->unRegisterHttpCallback(m_msgSeq);
    }
}

void BillingLogHeartbeatTask::doStep() {
    uint32_t now = Utils::getTickCount();
    // After a wrap the interval is counted again from the new tick.
    if (now < m_lastSendTick) {
        m_lastSendTick = now;  // the tick wrapped
        return;
    }
    // E.g. last send at tick 100: at 60050 the gap is 59950 and nothing is sent; at 60100 it is
    // 60000 and the heartbeat goes.
    if (now - m_lastSendTick < kIntervalMs) {
        return;
    }
    // A blocked or failed send leaves m_lastSendTick as it was, so the next cycle tries again.
    if (doSendHeartbeat() != 0) {
        return;
    }
    m_lastSendTick = now;
}

int BillingLogHeartbeatTask::doSendHeartbeat() {
    // Set until the reply, time-out or refusal arrives.
    if (m_waitHeartbeatRsp) {
        return -1;
    }
    // Cleared first so a send that fails leaves no sequence for the destructor or a callback to
    // match.
    m_msgSeq = 0;
    uint32_t seq = m_mgr->getMsgSeq();
    billing::CommonParams common;
    common.msgSeq = seq;
    common.agentTime = static_cast<int64_t>(time(nullptr));
    common.mac = m_mgr->mac();
    common.agentId = m_mgr->agentId();
    common.timeOffset = m_mgr->svrTimeOffset();
    std::string status;
    m_mgr->getFileTaskStat(status);
    HttpMsg msg;
    billing::fillHeartbeat(msg, common, status);
    int result = m_mgr->send(msg);
    if (result != 0) {
        return result;
    }
    m_waitHeartbeatRsp = true;
    m_msgSeq = seq;
    // Still the previous send tick here: doStep moves it to now only after this returns 0, and a
    // refusal restores this value.
    m_sendTickBefore = m_lastSendTick;
    my_shared_ptr<BillingLogHttpCallback> callback(new BillingLogHttpCallback(this));
    m_mgr->registerHttpCallback(seq, BillingLogUploadMgr::kRequestTimeoutMs, callback);
    return 0;
}

void BillingLogHeartbeatTask::onHttpRspTimeout(uint32_t msgSeq) {
    // The send tick is not restored, so after a time-out the next heartbeat waits for the regular
    // interval.
    m_waitHeartbeatRsp = false;
    m_msgSeq = 0;
    FP_LOG(TRANS_LOG_ERROR, "BillingLogHeartbeatTask onHttpRspTimeout msg_seq:%u", msgSeq);
}

void BillingLogHeartbeatTask::onHttpReqRefused(uint32_t msgSeq) {
    // A refusal for another sequence, or after the wait ended, is ignored.
    if (msgSeq != m_msgSeq || !m_waitHeartbeatRsp) {
        return;
    }
    m_waitHeartbeatRsp = false;
    m_msgSeq = 0;
    // The restored tick is at least an interval back, so the next doStep passes the interval check
    // and sends at once.
    m_lastSendTick = m_sendTickBefore;
    FP_LOG(TRANS_LOG_DEBUG, "BillingLogHeartbeatTask msg_seq:%u refused by the link, sent again",
           msgSeq);
}

void BillingLogHeartbeatTask::onHttpRsp(uint32_t msgSeq, HttpMsg& reply) {
    FP_LOG(TRANS_LOG_DEBUG, "BillingLogHeartbeatTask onHttpRsp msg_seq:%u", msgSeq);
    if (msgSeq != m_msgSeq || !m_waitHeartbeatRsp) {
        FP_LOG(TRANS_LOG_ERROR,
               "BillingLogHeartbeatTask rsp msgSeq:%u != send msgSeq:%u, m_waitHeartbeatRsp:%d",
               msgSeq, m_msgSeq, m_waitHeartbeatRsp ? 1 : 0);
        return;
    }
    // Cleared before the reply is checked, so a bad or missing retcode still lets the next
    // heartbeat go.
    m_waitHeartbeatRsp = false;
    m_msgSeq = 0;
    int retcode = 0;
    if (reply.get_head_param("retcode", retcode) != 0) {
        FP_LOG(TRANS_LOG_ERROR, "BillingLogHeartbeatTask onHttpRsp get_head_param retcode error");
        return;
    }
    if (retcode != 0) {
        FP_LOG(TRANS_LOG_ERROR, "BillingLogHeartbeatTask onHttpRsp retcode: %d", retcode);
        return;
    }
    // Computed against the local clock at the moment the reply is handled.
    long long offset = billing::replyTimeOffset(reply, static_cast<int64_t>(time(nullptr)));
    m_mgr->onHeartbeatSuccess();
    m_mgr->setSvrTimeOffset(offset);
    m_mgr->clearFinishFileTask();

    std::string fileName;
    // Without a filename the reply orders no re-upload.
    if (reply.get_head_param("filename", fileName) != 0 || fileName.empty()) {
        return;
    }
    if (!BillingLogUploadMgr::checkBillingLogFileName(fileName)) {
        FP_LOG(TRANS_LOG_ERROR, "BillingLogHeartbeatTask checkBillingLogFileName error:%s",
               fileName.c_str());
        return;
    }
    int type = 0;
    if (reply.get_head_param("type", type) != 0) {
        FP_LOG(TRANS_LOG_ERROR, "BillingLogHeartbeatTask onHttpRsp get_head_param type error");
        return;
    }
    m_mgr->addRedoFileTask(fileName, type);
}

}  // namespace zel_ru2d
