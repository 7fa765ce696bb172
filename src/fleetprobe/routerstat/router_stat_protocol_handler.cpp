/*
 * The constructor fills a one-entry command table, and handle sends each frame on the statistics
 * link through the base class's dispatch. Dispatch reaches onRouterStatRsp for the node report
 * reply, which decodes it and has the manager acknowledge it. The dispatch outcome picks the
 * close: the address is kept on success, or written off and replaced otherwise.
 */
#include "fleetprobe/routerstat/router_stat_protocol_handler.h"

#include "fleetprobe/core/log_file.h"
#include "fleetprobe/protocol/node_report_msgs.h"
#include "fleetprobe/routerstat/router_stat_link.h"
#include "fleetprobe/routerstat/router_stats_mgr.h"
#include "net/tcp_link.h"

namespace zel_ru2d {
namespace fleetprobe {

RouterStatProtocolHandler::RouterStatProtocolHandler(RouterStatsMgr* mgr)
    : FrameHandlerBase(FrameLogAddr::kServer), m_mgr(mgr) {
    initMsgHandler();
}

void RouterStatProtocolHandler::initMsgHandler() {
    addMsgHandler(CNodeReportRsp::kCommand, &RouterStatProtocolHandler::onRouterStatRsp);
}

void RouterStatProtocolHandler::handle(const char* data,
                                       uint32_t len,
                                       uint32_t recvTick,
                                       ILinkBase* link,
                                       uint32_t nowTick) {
    ZEL_CHECK_THREAD(m_threadChecker);
    RouterStatLink* statLink = m_mgr->getLink();
    if (dispatch(data, len, link) == Dispatch::kHandled) {
        // Not closeChannel: the address answered and is tried first next time.
        statLink->closeAfterReply();
        return;
    }
    // The address is written off and the next one opened at once.
    statLink->closeChannel();
    // closeChannel must come first because openChannel returns at once while the link is opening,
    // opened or ready. The used mark it sets makes getUnused pick another address, or clear the
    // list and resolve again.
    statLink->openChannel();
}

bool RouterStatProtocolHandler::onRouterStatRsp(EasyPackage& reader, ILinkBase* link) {
    CNodeReportRsp rsp;
    // A reply that does not decode returns false, so nothing is acknowledged and handle writes the
    // address off.
    if (!decodeFrom(rsp, reader, link)) {
        return false;
    }
    FP_LOG(TRANS_LOG_INFO, "router stat items number:%u",
           static_cast<unsigned>(rsp.m_items.size()));
    FP_LOG(TRANS_LOG_INFO, "collect svr rsp mark:%u", rsp.m_mark);
    // This runs inside dispatch, so the acknowledgement is written before handle calls
    // closeAfterReply.
    m_mgr->sendRouterStatsAck(rsp);
    FP_LOG(TRANS_LOG_INFO, "%s received from svr", "[login]");
    return true;
}

}  // namespace fleetprobe
}  // namespace zel_ru2d
