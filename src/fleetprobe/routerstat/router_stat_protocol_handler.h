#pragma once
// Checks every frame that arrives on the statistics link and dispatches it on
// its command; the only answer the conversation knows is the node report
// reply (10002), which is decoded and handed to the manager, whose
// acknowledgement goes out on the same connection. A reply applied closes
// the connection and keeps its address; anything else (not a frame, another
// command, a reply that does not decode) writes the address off and opens the
// next one. Nothing that did not decode is acknowledged.
//
// Protocol thread only; no lock.

#include <cstdint>

#include "base/thread_checker.h"
#include "core/frame_handler_base.h"

namespace zel_ru2d {
namespace fleetprobe {

class RouterStatsMgr;

class RouterStatProtocolHandler : public FrameHandlerBase<RouterStatProtocolHandler> {
public:
    // The manager is not owned and outlives the handler.
    explicit RouterStatProtocolHandler(RouterStatsMgr* mgr);

    void handle(const char* data,
                uint32_t len,
                uint32_t recvTick,
                ILinkBase* link,
                uint32_t nowTick) override;

    // The entry of command 10002: true when the reply decoded and was applied.
    bool onRouterStatRsp(EasyPackage& reader, ILinkBase* link);

private:
    void initMsgHandler();

    // Binds to the protocol thread on its first checked call.
    ThreadChecker m_threadChecker{ThreadChecker::Binding::OnFirstUse};
    RouterStatsMgr* m_mgr;
};

}  // namespace fleetprobe
}  // namespace zel_ru2d
