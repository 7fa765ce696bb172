#pragma once
// Receives every frame of the dispatcher link: checks it, looks its command
// up in the command table and lets the entry decode and act on it. A frame
// handled successfully restarts the dispatcher client's silence timer and
// counts one outstanding request down (an inventory order once its batches
// are queued, so they go out on the connection that carried it); with
// nothing outstanding the connection closes. A bad frame, an unknown command or an entry that fails
// makes the link reconnect to the same address, leaving the count, the
// queue and the silence timer as they are.
//
// The answers to the node's own reports are decoded and logged (the hello
// answer also decides whether the link reconnects). The dispatcher's orders
// are carried out: downloads become tasks of the task manager, a delete
// order is done at once and answered, a second-version delete order and the
// inventory go through the disk-write thread (the protocol thread never
// waits on the disk), which answers through the dispatcher client's
// cross-thread senders. An order whose target is not
// wired (setOrderTargets) is logged and left unanswered like an unknown
// command, so the dispatcher sends it again.
//
// Protocol thread only; no lock.

#include <cstdint>
#include <functional>
#include <vector>

#include "protocol/node/distribution_records.h"
#include "protocol/node/msgs_fwd.h"

#include "base/thread_checker.h"
#include "core/frame_handler_base.h"

namespace zel_ru2d {

class DistributionMgr;
class FileLocalMgr;
class TaskMgr;

// The disk-write thread's part in the dispatcher's orders.
class IDistributionDiskOrders {
public:
    virtual ~IDistributionDiskOrders() = default;
    // Queues a second-version delete order; the thread deletes the files
    // and sends the results itself.
    virtual int addDeleteFileMsg(DeleteFileReqV2& req) = 0;
    // The inventory in batches of at most 150 records, at least one (empty
    // when nothing is cached).
    using InventoryAnswer = std::function<void(std::vector<std::vector<SingleReportFileInfoReq>>)>;
    // Queues the walk of the cache; the disk-write thread lists it and hands
    // the batches to the answer on its own thread.
    virtual void requestInventory(InventoryAnswer answer) = 0;
};

// An entry of the command table decodes the frame in the reader; false: the
// link reconnects.
class DistributionProtocolHandler : public FrameHandlerBase<DistributionProtocolHandler> {
public:
    explicit DistributionProtocolHandler(DistributionMgr* mgr);
    ~DistributionProtocolHandler() override;

    // recvTick is not used; nowTick becomes the time of the last message.
    void handle(const char* data,
                uint32_t len,
                uint32_t recvTick,
                ILinkBase* link,
                uint32_t nowTick) override;

    // Who carries the orders out (not owned; set before the protocol thread
    // runs). A null target leaves its orders unanswered.
    void setOrderTargets(TaskMgr* tasks, FileLocalMgr* files, IDistributionDiskOrders* disk) {
        m_tasks = tasks;
        m_files = files;
        m_disk = disk;
    }

private:
    void initMsgHandler();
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
    // The orders.
    bool onDownloadFileReq(EasyPackage& reader, ILinkBase* link);
    bool onDownloadFileReqV2(EasyPackage& reader, ILinkBase* link);
    bool onDeleteFileReq(EasyPackage& reader, ILinkBase* link);
    bool onDeleteFileReqV2(EasyPackage& reader, ILinkBase* link);
    bool onGetFileInfoReq(EasyPackage& reader, ILinkBase* link);
    // An order whose target is not wired.
    bool onOrderNotCarriedOut(EasyPackage& reader, ILinkBase* link);

    // Binds to the protocol thread on its first checked call.
    ThreadChecker m_threadChecker{ThreadChecker::Binding::OnFirstUse};
    DistributionMgr* m_mgr;
    TaskMgr* m_tasks = nullptr;
    FileLocalMgr* m_files = nullptr;
    IDistributionDiskOrders* m_disk = nullptr;
    // The frame being handled is an inventory order, counted down later.
    bool m_countDeferred = false;
};

}  // namespace zel_ru2d
