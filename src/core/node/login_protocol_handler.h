#pragma once
// Checks every frame the login connection receives and dispatches it on its
// command to the answer handlers. A frame that is not a frame, a command the
// conversation does not know or an answer that does not decode makes the
// client drop the connection and open it again. Each answer handled counts
// one request as answered; when none is outstanding the connection closes.
//
// Protocol thread only; no lock.

#include <cstdint>

#include "base/thread_checker.h"
#include "core/frame_handler_base.h"

namespace zel_ru2d {

class LoginMgr;

class LoginProtocolHandler : public FrameHandlerBase<LoginProtocolHandler> {
public:
    explicit LoginProtocolHandler(LoginMgr* owner);

    void handle(const char* data,
                uint32_t len,
                uint32_t recvTick,
                ILinkBase* link,
                uint32_t nowTick) override;

    // True when the answer is a refusal; the forbidding codes also stop the
    // list queries for the rest of the run.
    bool processRspRetCode(int32_t retCode);

private:
    void initMsgHandler();
    // Drops the connection (its address marked used) and opens the next one.
    void reopen();

    bool onLoginRsp(EasyPackage& reader, ILinkBase* link);
    bool onTrackerQueryRsp(EasyPackage& reader, ILinkBase* link);
    bool onStunQueryRsp(EasyPackage& reader, ILinkBase* link);

    // Binds to the protocol thread on its first checked call.
    ThreadChecker m_threadChecker{ThreadChecker::Binding::OnFirstUse};
    LoginMgr* m_owner;
};

}  // namespace zel_ru2d
