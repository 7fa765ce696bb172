/*
 * Receives each frame of the tracker connection on the protocol thread and routes it by command to
 * one of four handlers, which the constructor registers. It turns the outcome into link actions
 * through the manager. A frame that dispatch does not report as handled reopens the link. A
 * handled frame stamps the manager's receive tick and may close the link, depending on the
 * short-link helper's count.
 */
#include "core/node/tracker_protocol_handler.h"

#include <vector>

#include "base/log_file.h"
#include "base/pooled_text.h"
#include "base/utils.h"
#include "core/config_mgr.h"
#include "core/node/tracker_link.h"
#include "core/node/tracker_mgr.h"
#include "core/server_config.h"
#include "core/short_link_send.h"
#include "net/short_link_helper.h"
#include "net/tcp_link.h"
#include "protocol/easy_package.h"
#include "protocol/node/tracker_msgs.h"
#include "protocol/node/tracker_stat_msgs.h"

namespace zel_ru2d {

TrackerProtocolHandler::TrackerProtocolHandler(TrackerMgr* mgr)
    : FrameHandlerBase(FrameLogAddr::kServer), m_mgr(mgr) {
    initMsgHandler();
}

void TrackerProtocolHandler::initMsgHandler() {
    addMsgHandler(TrackerLoginRsp::kCommand, &TrackerProtocolHandler::onLoginRsp);
    addMsgHandler(PeerHeartBeatRsp::kCommand, &TrackerProtocolHandler::onPingRsp);
    addMsgHandler(ConfigControlReq::kCommand, &TrackerProtocolHandler::onConfigCtrlReq);
    addMsgHandler(QorKeyStatRsp::kCommand, &TrackerProtocolHandler::onQorKeyStatRsp);
}

void TrackerProtocolHandler::reopen() {
    ZEL_LOG(0, TRANS_LOG_INFO, "[tracker]", "receive unkown package reopen channel");
    TrackerLink* link = m_mgr->getLink();
    link->closeChannel(false);
    link->openChannel();
}

void TrackerProtocolHandler::handle(const char* data,
                                    uint32_t len,
                                    uint32_t recvTick,
                                    ILinkBase* link,
                                    uint32_t nowTick) {
    ZEL_CHECK_THREAD(m_threadChecker);
    // Recorded before dispatch, so while any handler runs m_nowTick holds this frame's tick.
    m_nowTick = nowTick;
    // Any result other than kHandled drops the frame and reopens the link, so the receive stamp
    // and the answer count below are skipped.
    if (dispatch(data, len, link) != Dispatch::kHandled) {
        reopen();
        return;
    }
    // Only handled frames refresh the manager's liveness stamp.
    m_mgr->onTrackerRecv(nowTick);
    // When countAnswer reports true for the manager's short-link helper, the channel is closed
    // without being opened again.
    if (countAnswer(*m_mgr->getShortLinkHepler())) {
        m_mgr->getLink()->closeChannel(false);
    }
}

bool TrackerProtocolHandler::onLoginRsp(EasyPackage& reader, ILinkBase* link) {
    TrackerLoginRsp rsp;
    if (!decodeFrom(rsp, reader, link)) {
        return false;
    }
    ZEL_LOG(0, TRANS_LOG_INFO, "[tracker]", ", recv TrackerLoginRsp, retCode: %u, msg: %s",
            rsp.retCode, rsp.msg.c_str());
    if (rsp.retCode != 0) {
        // The login stays sent: the reopened connection does not log in
        // again until the liveness reopen.
        ZEL_LOG(0, TRANS_LOG_ERROR, "[tracker]", "login TrakcerSvr failed, retCode: %u, msg: %s",
                rsp.retCode, rsp.msg.c_str());
        return false;
    }
    ZEL_LOG(0, TRANS_LOG_INFO, "[tracker]", "login success");
    return true;
}

bool TrackerProtocolHandler::onPingRsp(EasyPackage& reader, ILinkBase* link) {
    PeerHeartBeatRsp rsp;
    if (!decodeFrom(rsp, reader, link)) {
        return false;
    }
    // Unsigned 32-bit subtraction stays correct across a tick counter wrap: a timestamp of
    // 4294967000 and a current tick of 200 give 496.
    uint32_t rtt = Utils::getTickCount() - rsp.timestamp;
    ZEL_LOG(0, TRANS_LOG_INFO, "[tracker]", ", recv trackerPingRsp, rtt %u, retCode: %u, msg: %s",
            rtt, rsp.retCode, rsp.msg.c_str());
    // A non-zero retCode makes the handler fail even though the frame decoded.
    return rsp.retCode == 0;
}

bool TrackerProtocolHandler::onConfigCtrlReq(EasyPackage& reader, ILinkBase* link) {
    ConfigControlReq req;
    // This overload returns an int code, with 0 on success, unlike the bool form that takes the
    // link.
    int ret = decodeFrom(req, reader);
    if (ret != 0) {
        ZEL_LOG(0, TRANS_LOG_WARN, "[tracker]", "Fails to decode onConfigCtrlReq msg, ret %d", ret);
        return false;
    }
    PooledText text;
    *text << " sdkVersion " << req.sdkVersion << " "
          << " appId " << req.appId << " "
          << " peerId " << static_cast<unsigned long long>(req.peerId) << " ";
    // Each setting is logged as key:value, with the value printed as an int.
    for (const auto& kv : req.configs) {
        *text << kv.first << ":" << static_cast<int>(kv.second) << " ";
    }
    ZEL_LOG(0, TRANS_LOG_INFO, "[tracker]", "recv onConfigCtrlReq %s", text->str());
    ConfigMgr* config = ConfigMgr::instance();
    // Without a ConfigMgr the push is only logged, yet it is still reported as handled, so the
    // link is not reopened.
    if (config == nullptr) {
        return true;
    }
    // Every entry is stored as pushed: the tracker may move a budget and its
    // cap in either order. Whoever uses a value bounds it where it would
    // overflow or spin.
    ServerConfig* server = config->getServerConfig();
    for (const auto& kv : req.configs) {
        server->setConfig(kv.first, kv.second);
    }
    return true;
}

bool TrackerProtocolHandler::onQorKeyStatRsp(EasyPackage& reader, ILinkBase* link) {
    QorKeyStatRsp rsp;
    // Only a decode failure fails this handler; the retCode below is just logged.
    int ret = decodeFrom(rsp, reader);
    if (ret != 0) {
        ZEL_LOG(0, TRANS_LOG_ERROR, "[tracker]", "Fails to decode onQorKeyStatRsp msg, ret %d",
                ret);
        return false;
    }
    // A non-zero retCode is logged at debug level and the frame still counts as handled.
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[tracker]", "onQorKeyStatRsp retcode:%d retmsg:%s",
            static_cast<int>(rsp.retCode), rsp.msg.c_str());
    return true;
}

}  // namespace zel_ru2d
