#include "core/nat_protocol_handler.h"

#include <vector>

#include "base/log_file.h"
#include "base/utils.h"
#include "core/nat_mgr.h"
#include "protocol/easy_package.h"
#include "protocol/nat_msgs.h"

namespace zel_ru2d {

NatProtocolHandler::NatProtocolHandler(NatMgr* owner) : m_owner(owner) {
    initMsgHandler();
}

void NatProtocolHandler::initMsgHandler() {
    addMsgHandler(PtlCmdNatTypeRsp::kCommand, &NatProtocolHandler::onNatTypeRsp);
}

void NatProtocolHandler::addMsgHandler(uint16_t cmd, MsgHandler fn) {
    if (!m_handlers.emplace(cmd, fn).second) {
        ZEL_LOG(0, TRANS_LOG_ERROR, "[protocal]", "error cmd type, cmdType: %u",
                static_cast<unsigned>(cmd));
    }
}

void NatProtocolHandler::handle(const char* data,
                                uint32_t len,
                                uint32_t recvTick,
                                ILinkBase* link,
                                uint32_t nowTick) {
    ZEL_CHECK_THREAD(m_threadChecker);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data);
    if (bytes == nullptr || len < static_cast<uint32_t>(EasyPackage::kMinFrame) ||
        bytes[0] != EasyPackage::kStartMark || bytes[len - 1] != EasyPackage::kEndMark) {
        ZEL_LOG(0, TRANS_LOG_ERROR, "[protocal]", "err cmd type, len: %u from addr: %s:%u", len,
                Utils::ipToString(link->getRemoteIp()).c_str(),
                static_cast<unsigned>(link->getRemotePort()));
        return;
    }
    std::vector<unsigned char> copy(len);
    EasyPackage reader(copy.data(), static_cast<int>(len));
    reader.Load(bytes, static_cast<int>(len));
    uint16_t cmd = getU16(copy.data() + 7);
    auto it = m_handlers.find(cmd);
    if (it == m_handlers.end()) {
        return;
    }
    (this->*(it->second))(reader, link);
}

bool NatProtocolHandler::onNatTypeRsp(EasyPackage& reader, ILinkBase* link) {
    PtlCmdNatTypeRsp rsp;
    if (rsp.decode(reader.buf(), reader.frameLength()) != 0) {
        ZEL_LOG(0, TRANS_LOG_ERROR, "[protocal]",
                "decode failed, cmdType: %u, len: %u, addr: %s:%u",
                static_cast<unsigned>(PtlCmdNatTypeRsp::kCommand),
                static_cast<unsigned>(reader.frameLength()),
                Utils::ipToString(link->getRemoteIp()).c_str(),
                static_cast<unsigned>(link->getRemotePort()));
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
