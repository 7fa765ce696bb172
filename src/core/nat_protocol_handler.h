#pragma once
// Checks every datagram the NAT probe socket receives and hands the one
// answer the detection knows (8402) to the detector. A datagram that is not a
// frame, does not decode or does not come from one of the two service
// addresses is dropped with a log line; the socket stays open.
//
// Protocol thread only; no lock.

#include <cstdint>
#include <map>

#include "base/thread_checker.h"
#include "net/link_base.h"

namespace zel_ru2d {

class EasyPackage;
class NatMgr;

class NatProtocolHandler : public IDataHandler {
public:
    typedef bool (NatProtocolHandler::*MsgHandler)(EasyPackage& reader, ILinkBase* link);

    explicit NatProtocolHandler(NatMgr* owner);

    void handle(const char* data,
                uint32_t len,
                uint32_t recvTick,
                ILinkBase* link,
                uint32_t nowTick) override;

private:
    void initMsgHandler();
    void addMsgHandler(uint16_t cmd, MsgHandler fn);
    bool onNatTypeRsp(EasyPackage& reader, ILinkBase* link);

    ThreadChecker m_threadChecker{ThreadChecker::Binding::OnFirstUse};
    NatMgr* m_owner;
    std::map<uint16_t, MsgHandler> m_handlers;
};

}  // namespace zel_ru2d
