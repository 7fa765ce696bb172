/*
 * Turns the login server's frames into client state. Each frame is routed by command to one of
 * three answer handlers. Each handler decodes its answer, applies the return code and passes the
 * server lists to the address users registered on the owner. A successful login also marks the TCP
 * link as logged in, notifies the owner and stores the token, ISP and province before rebuilding
 * the session. A frame that is not handled drops the connection and opens the next one, and all
 * work is checked to run on one thread.
 */
#include "core/node/login_protocol_handler.h"

#include <vector>

#include "base/log_file.h"
#include "base/utils.h"
#include "core/node/login_link.h"
#include "core/node/login_mgr.h"
#include "core/node/sdk_info.h"
#include "core/short_link_send.h"
#include "net/short_link_helper.h"
#include "net/tcp_link.h"
#include "protocol/easy_package.h"
#include "protocol/node/login_msgs.h"

namespace zel_ru2d {

LoginProtocolHandler::LoginProtocolHandler(LoginMgr* owner)
    : FrameHandlerBase(FrameLogAddr::kServer), m_owner(owner) {
    // Registering in the constructor lets dispatch route answers from the very first frame.
    initMsgHandler();
}

void LoginProtocolHandler::initMsgHandler() {
    // A command with no entry here is not handled; the tests show a foreign command reopening the
    // connection.
    addMsgHandler(PeerLoginRsp::kCommand, &LoginProtocolHandler::onLoginRsp);
    addMsgHandler(TrackerQueryRsp::kCommand, &LoginProtocolHandler::onTrackerQueryRsp);
    addMsgHandler(StunQueryRsp::kCommand, &LoginProtocolHandler::onStunQueryRsp);
}

// Closes before opening, so each bad frame leads to exactly one new accepted connection rather
// than a second one beside the live one.
void LoginProtocolHandler::reopen() {
    LoginLink* link = m_owner->getLink();
    link->closeChannel();
    link->openChannel();
}

void LoginProtocolHandler::handle(const char* data,
                                  uint32_t len,
                                  uint32_t recvTick,
                                  ILinkBase* link,
                                  uint32_t nowTick) {
    ZEL_CHECK_THREAD(m_threadChecker);
    // Called before dispatch, so even a frame that fails counts as hearing from the server; this
    // feeds the owner's twenty-second silence limit.
    m_owner->onHeard(nowTick);
    // Whatever goes wrong, the connection is dropped and the next one opened.
    if (dispatch(data, len, link) != Dispatch::kHandled) {
        reopen();
        return;
    }
    // The link is closed only when countAnswer reports true for the owner's helper; the tests show
    // a connection with unanswered requests staying open.
    if (countAnswer(*m_owner->getShortLinkHelper())) {
        // Not closeChannel: the address worked and is tried first next time.
        m_owner->getLink()->getTcpLink()->close();
    }
}

// Any nonzero code returns true, so the caller stores nothing. For example, -5 only refuses, while
// either forbid code also sets forbid query, and nothing here clears it.
bool LoginProtocolHandler::processRspRetCode(int32_t retCode) {
    ZEL_CHECK_THREAD(m_threadChecker);
    if (retCode == LoginMgr::kRetForbidQuery || retCode == LoginMgr::kRetForbidQueryOld) {
        m_owner->setForbidQuery(true);
    }
    return retCode != 0;
}

bool LoginProtocolHandler::onLoginRsp(EasyPackage& reader, ILinkBase* link) {
    PeerLoginRsp rsp;
    // Returning false makes handle reopen the connection instead of counting an answer.
    if (!decodeFrom(rsp, reader, link)) {
        return false;
    }
    // The access token is a credential: only its length goes to the log.
    ZEL_LOG(0, TRANS_LOG_INFO, "[login]",
            "recv PeerLoginRsp, retCode: %u, msg: %s, token len: %u, isp: %u, province: %u "
            "trackerNum %u stunNum %u",
            static_cast<uint32_t>(rsp.retCode), rsp.msg.c_str(),
            static_cast<unsigned>(rsp.token.size()), static_cast<unsigned>(rsp.isp),
            static_cast<unsigned>(rsp.province), static_cast<unsigned>(rsp.trackerList.size()),
            static_cast<unsigned>(rsp.stunList.size()));
    if (processRspRetCode(rsp.retCode)) {
        // Still logged out: the next fifth second tries again.
        ZEL_LOG(0, TRANS_LOG_ERROR, "[login]", "recv PeerLoginPsp, retCode: %u, msg: %s",
                static_cast<uint32_t>(rsp.retCode), rsp.msg.c_str());
        // A refusal is still a handled frame, so the connection stays and the answer is counted.
        return true;
    }
    m_owner->getLink()->getTcpLink()->onLogin();
    m_owner->onLogined();
    ZEL_LOG(0, TRANS_LOG_INFO, "[login]", "login success");
    if (SdkInfo* info = SdkInfo::instance()) {
        info->setAccessToken(rsp.token);
        info->setIsp(rsp.isp);
        info->setProvince(rsp.province);
        // The session is generated after the token is set, so it carries the new token.
        info->generateSession();
    }
    if (IStunAddrUser* stun = m_owner->getStunAddrUser()) {
        stun->onUpdateAddr(rsp.stunList);
    }
    if (ITrackerAddrUser* tracker = m_owner->getTrackerAddrUser()) {
        tracker->onUpdateAddr(rsp.trackerList);
    }
    // The dispatcher listens on the tracker servers, so it receives the tracker list.
    if (IDistributionAddrUser* dist = m_owner->getDistributionAddrUser()) {
        dist->onUpdateAddr(rsp.trackerList);
    }
    return true;
}

bool LoginProtocolHandler::onTrackerQueryRsp(EasyPackage& reader, ILinkBase* link) {
    TrackerQueryRsp rsp;
    if (!decodeFrom(rsp, reader, link)) {
        return false;
    }
    ZEL_LOG(0, TRANS_LOG_INFO, "[login]", "recv TrackerQueryRsp, retCode: %u, tracker ip size: %u",
            static_cast<uint32_t>(rsp.retCode), static_cast<unsigned>(rsp.trackerList.size()));
    if (processRspRetCode(rsp.retCode)) {
        ZEL_LOG(0, TRANS_LOG_ERROR, "[login]", "recv TrackerQueryRsp, retCode: %u, msg: %s",
                static_cast<uint32_t>(rsp.retCode), rsp.msg.c_str());
        return true;
    }
    if (ITrackerAddrUser* tracker = m_owner->getTrackerAddrUser()) {
        tracker->onUpdateAddr(rsp.trackerList);
    }
    if (IDistributionAddrUser* dist = m_owner->getDistributionAddrUser()) {
        // Tracker query answers also serve the dispatcher's request for addresses.
        dist->onUpdateAddr(rsp.trackerList);
    }
    return true;
}

bool LoginProtocolHandler::onStunQueryRsp(EasyPackage& reader, ILinkBase* link) {
    StunQueryRsp rsp;
    if (!decodeFrom(rsp, reader, link)) {
        return false;
    }
    ZEL_LOG(0, TRANS_LOG_INFO, "[login]", "recv StunQueryRsp, retCode: %u, stun ip size: %u",
            static_cast<uint32_t>(rsp.retCode), static_cast<unsigned>(rsp.stunList.size()));
    if (processRspRetCode(rsp.retCode)) {
        ZEL_LOG(0, TRANS_LOG_ERROR, "[login]", "recv StunQueryRsp, retCode: %u, msg: %s",
                static_cast<uint32_t>(rsp.retCode), rsp.msg.c_str());
        return true;
    }
    if (IStunAddrUser* stun = m_owner->getStunAddrUser()) {
        stun->onUpdateAddr(rsp.stunList);
    }
    return true;
}

}  // namespace zel_ru2d
