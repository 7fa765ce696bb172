#pragma once
// Checks every frame of the tracker connection and dispatches it on its
// command: the login and heartbeat answers, the settings push and the
// statistics report's answer. An accepted frame refreshes the liveness stamp
// and counts one request as answered (the connection closes when none is
// left); a frame that is not a frame, has no handler, does not decode or
// refuses makes the client reconnect to the same tracker.
//
// Protocol thread only; no lock.

#include <cstdint>
#include <map>
#include <string>

#include "base/thread_checker.h"
#include "core/frame_handler_base.h"

namespace zel_ru2d {

class ServerConfig;
class TrackerMgr;

class TrackerProtocolHandler : public FrameHandlerBase<TrackerProtocolHandler> {
public:
    explicit TrackerProtocolHandler(TrackerMgr* mgr);

    void handle(const char* data,
                uint32_t len,
                uint32_t recvTick,
                ILinkBase* link,
                uint32_t nowTick) override;

private:
    void initMsgHandler();
    // Drops the connection and opens it again to the same tracker.
    void reopen();

    bool onLoginRsp(EasyPackage& reader, ILinkBase* link);
    bool onPingRsp(EasyPackage& reader, ILinkBase* link);
    bool onConfigCtrlReq(EasyPackage& reader, ILinkBase* link);
    bool onQorKeyStatRsp(EasyPackage& reader, ILinkBase* link);

    ThreadChecker m_threadChecker{ThreadChecker::Binding::OnFirstUse};
    TrackerMgr* m_mgr;
    uint32_t m_nowTick = 0;
};

}  // namespace zel_ru2d
