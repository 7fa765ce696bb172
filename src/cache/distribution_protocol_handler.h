#pragma once
// Receives every frame of the dispatcher link: checks it, looks its command
// up in the command table and lets the entry decode and act on it. A frame
// handled successfully restarts the dispatcher client's silence timer and
// counts one outstanding request down; with nothing outstanding the
// connection closes. A bad frame, an unknown command or an entry that fails
// makes the link reconnect to the same address, leaving the count, the
// queue and the silence timer as they are.
//
// The answers to the node's own reports are decoded and logged (the hello
// answer also decides whether the link reconnects). The dispatcher's orders
// (download, delete, inventory) have their table rows from the start; until
// the cache can carry them out they go to onOrderNotCarriedOut, which logs
// the order and leaves it unanswered like an unknown command. Carrying one
// out means pointing its row at its own member.
//
// Protocol thread only; no lock.

#include <cstdint>
#include <map>
#include <vector>

#include "base/thread_checker.h"
#include "net/link_base.h"

namespace zel_ru2d {

class DistributionMgr;
class EasyPackage;

class DistributionProtocolHandler : public IDataHandler {
public:
    // An entry decodes the frame in the reader; false: the link reconnects.
    typedef bool (DistributionProtocolHandler::*MsgHandler)(EasyPackage& reader, ILinkBase* link);

    explicit DistributionProtocolHandler(DistributionMgr* mgr);
    ~DistributionProtocolHandler() override;

    // recvTick is not used; nowTick becomes the time of the last message.
    void handle(const char* data,
                uint32_t len,
                uint32_t recvTick,
                ILinkBase* link,
                uint32_t nowTick) override;

    // The commands in the table, ascending.
    std::vector<uint16_t> commands() const;

private:
    void initMsgHandler();
    void addMsgHandler(uint16_t cmd, MsgHandler fn);
    // Closes without marking the address used and opens again.
    void reopen();

    // Answers to the node's own messages.
    bool onHelloRsp(EasyPackage& reader, ILinkBase* link);
    bool onDownloadUpdateRsp(EasyPackage& reader, ILinkBase* link);
    bool onDownloadUpdateRspV2(EasyPackage& reader, ILinkBase* link);
    bool onFileSyncRsp(EasyPackage& reader, ILinkBase* link);
    bool onFileSyncRspV2(EasyPackage& reader, ILinkBase* link);
    bool onQueryTaskUpdateRsp(EasyPackage& reader, ILinkBase* link);
    bool onDeleteFileUpdateRsp(EasyPackage& reader, ILinkBase* link);
    bool onReportFileInfoRsp(EasyPackage& reader, ILinkBase* link);
    // Accepted without reading its body.
    bool onQueryTaskReq(EasyPackage& reader, ILinkBase* link);
    // The orders the node cannot carry out yet.
    bool onOrderNotCarriedOut(EasyPackage& reader, ILinkBase* link);

    // Binds to the protocol thread on its first checked call.
    ThreadChecker m_threadChecker{ThreadChecker::Binding::OnFirstUse};
    DistributionMgr* m_mgr;
    std::map<uint16_t, MsgHandler> m_handlers;
};

}  // namespace zel_ru2d
