#include "core/nat_protocol_handler.h"

#include <vector>

#include "base/log_file.h"
#include "base/utils.h"
#include "core/nat_mgr.h"
#include "protocol/easy_package.h"
#include "protocol/nat_msgs.h"

namespace zel_ru2d {

// The probe socket hears from anyone: the lines name the sender.
NatProtocolHandler::NatProtocolHandler(NatMgr* owner)
    : FrameHandlerBase(FrameLogAddr::kRemote), m_owner(owner) {
    initMsgHandler();
}

void NatProtocolHandler::initMsgHandler() {
    addMsgHandler(PtlCmdNatTypeRsp::kCommand, &NatProtocolHandler::onNatTypeRsp);
}

void NatProtocolHandler::handle(const char* data,
                                uint32_t len,
                                uint32_t recvTick,
                                ILinkBase* link,
                                uint32_t nowTick) {
    ZEL_CHECK_THREAD(m_threadChecker);
    // A stray datagram is dropped without a line; the socket stays open.
    ReceivedFrame frame;
    if (!loadFrame(data, len, link, frame)) {
        return;
    }
    if (MsgHandler fn = findMsgHandler(frame.command())) {
        (this->*fn)(frame.reader(), link);
    }
}

bool NatProtocolHandler::onNatTypeRsp(EasyPackage& reader, ILinkBase* link) {
    PtlCmdNatTypeRsp rsp;
    if (!decodeFrom(rsp, reader, link)) {
        return false;
    }
    // Anyone can send to the probe socket; only the service's own answers may
    // decide the type.
    if (!m_owner->isServerAddr(link->getRemoteIp())) {
        ZEL_LOG(0, TRANS_LOG_ERROR, "[nat]", "answer from unknown addr: %s:%u, dropped",
                Utils::ipToString(link->getRemoteIp()).c_str(),
                static_cast<unsigned>(link->getRemotePort()));
        return false;
    }
    ZEL_LOG(0, TRANS_LOG_INFO, "[nat]", "onNatTypeRsp m_cmd:%u, nat: %s:%u",
            static_cast<unsigned>(rsp.m_cmd), Utils::ipToString(rsp.natIp).c_str(),
            static_cast<unsigned>(rsp.natPort));
    m_owner->onNatTypeRsp(rsp);
    return true;
}

}  // namespace zel_ru2d
