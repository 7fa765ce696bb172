#pragma once
// Checks every datagram the NAT probe socket receives and hands the one
// answer the detection knows (8402) to the detector. A datagram that is not a
// frame, does not decode or does not come from one of the two service
// addresses is dropped with a log line; the socket stays open.
//
// Protocol thread only; no lock.

#include <cstdint>

#include "base/thread_checker.h"
#include "core/frame_handler_base.h"

namespace zel_ru2d {

class NatMgr;

class NatProtocolHandler : public FrameHandlerBase<NatProtocolHandler> {
public:
    explicit NatProtocolHandler(NatMgr* owner);

    void handle(const char* data,
                uint32_t len,
                uint32_t recvTick,
                ILinkBase* link,
                uint32_t nowTick) override;

private:
    void initMsgHandler();
    bool onNatTypeRsp(EasyPackage& reader, ILinkBase* link);

    ThreadChecker m_threadChecker{ThreadChecker::Binding::OnFirstUse};
    NatMgr* m_owner;
};

}  // namespace zel_ru2d
