/*
 * Routes each frame from the dispatcher to a per-command handler and keeps the short-link
 * connection's answer count. Replies to messages this node sent (hello, download and delete
 * updates, file sync, task lists, inventory reports) are only decoded and logged. Orders go to the
 * targets set by setOrderTargets: download orders to the task manager, first-version deletes to
 * the local file manager, and second-version deletes and inventory walks to the disk-order queue.
 * A message that is not handled, including one whose handler returns false, makes handle() close
 * and reopen the channel. After a handled message it records the receive tick and counts one
 * answer, except for an inventory order, whose count waits until its batches are queued.
 */
#include "cache/distribution/distribution_protocol_handler.h"

#include <vector>

#include "base/log_file.h"
#include "base/utils.h"
#include "cache/distribution/distribution_link.h"
#include "cache/distribution/distribution_mgr.h"
#include "cache/file_local_mgr.h"
#include "cache/task/task_mgr.h"
#include "core/short_link_send.h"
#include "net/short_link_helper.h"
#include "protocol/easy_package.h"
#include "protocol/node/distribution_protocol.h"

namespace zel_ru2d {

// Registers every handler at construction, so the handler can dispatch from the first frame it
// receives.
DistributionProtocolHandler::DistributionProtocolHandler(DistributionMgr* mgr)
    : FrameHandlerBase(FrameLogAddr::kServer), m_mgr(mgr) {
    initMsgHandler();
}

DistributionProtocolHandler::~DistributionProtocolHandler() = default;

// Only these commands can be handled; any other command is not reported as handled, so handle()
// reopens the channel.
void DistributionProtocolHandler::initMsgHandler() {
    typedef DistributionProtocolHandler H;
    addMsgHandler(HelloDispatcherRsp::kCommand, &H::onHelloRsp);
    addMsgHandler(DownloadFileReq::kCommand, &H::onDownloadFileReq);
    addMsgHandler(DownloadUpdateRsp::kCommand, &H::onDownloadUpdateRsp);
    addMsgHandler(DeleteFileReq::kCommand, &H::onDeleteFileReq);
    addMsgHandler(FileSyncRsp::kCommand, &H::onFileSyncRsp);
    addMsgHandler(ListRouterTaskReq::kCommand, &H::onQueryTaskReq);
    addMsgHandler(DownloadFileReqV2::kCommand, &H::onDownloadFileReqV2);
    addMsgHandler(DownloadUpdateRspV2::kCommand, &H::onDownloadUpdateRspV2);
    addMsgHandler(DeleteFileReqV2::kCommand, &H::onDeleteFileReqV2);
    addMsgHandler(FileSyncRspV2::kCommand, &H::onFileSyncRspV2);
    addMsgHandler(ListRouterTaskUpdateRsp::kCommand, &H::onQueryTaskUpdateRsp);
    addMsgHandler(DeleteFileUpdateRsp::kCommand, &H::onDeleteFileUpdateRsp);
    addMsgHandler(GetFileInfoReq::kCommand, &H::onGetFileInfoReq);
    addMsgHandler(ReportFileInfoRsp::kCommand, &H::onReportFileInfoRsp);
}

// Reached for unknown commands, failed decodes, refused hellos and orders with no target; the
// channel is closed with false and opened again at once.
void DistributionProtocolHandler::reopen() {
    ZEL_LOG(0, TRANS_LOG_INFO, "[distribution]", "receive unkown package reopen channel");
    DistributionLink* link = m_mgr->getLink();
    link->closeChannel(false);
    link->openChannel();
}

// recvTick is not read; only nowTick is used, and it becomes the manager's last stamp (55 in the
// tests). A message that is not handled returns before onDistributionRecv, so it neither refreshes
// the stamp nor counts as an answer.
void DistributionProtocolHandler::handle(const char* data,
                                         uint32_t len,
                                         uint32_t recvTick,
                                         ILinkBase* link,
                                         uint32_t nowTick) {
    ZEL_CHECK_THREAD(m_threadChecker);
    if (dispatch(data, len, link) != Dispatch::kHandled) {
        reopen();
        return;
    }
    m_mgr->onDistributionRecv(nowTick);
    // m_countDeferred is set only by onGetFileInfoReq during the dispatch above and is cleared
    // here, so it skips the count for that one message alone.
    if (m_countDeferred) {
        // An inventory order is counted down once its batches are queued.
        m_countDeferred = false;
        return;
    }
    // When countAnswer reports that nothing is left outstanding, the connection is closed.
    if (countAnswer(*m_mgr->getShortLinkHepler())) {
        // Not marked used: the next message goes to the same dispatcher.
        m_mgr->getLink()->closeChannel(false);
    }
}

// Unlike the other replies, this decode takes the link and yields a bool; a decode failure also
// leads to a reopen.
bool DistributionProtocolHandler::onHelloRsp(EasyPackage& reader, ILinkBase* link) {
    HelloDispatcherRsp rsp;
    if (!decodeFrom(rsp, reader, link)) {
        return false;
    }
    mediaLog(0, TRANS_LOG_INFO, "%s [%s-%d] %s, recv DistributionPingRsp, retCode: %u, msg: %s",
             logLevelWord(TRANS_LOG_INFO), __FUNCTION__, __LINE__, "[distribution]", rsp.retCode,
             rsp.msg.c_str());
    // A refused hello reconnects and stays outstanding.
    return rsp.retCode == 0;
}

// Returning false on a decode failure is what makes handle() reopen the channel rather than count
// the reply.
bool DistributionProtocolHandler::onDownloadUpdateRsp(EasyPackage& reader, ILinkBase*) {
    DownloadUpdateRsp rsp;
    int ret = decodeFrom(rsp, reader);
    if (ret != 0) {
        ZEL_LOG(0, TRANS_LOG_WARN, "[distribution]",
                "Fails to decode onDownloadUpdateRsp msg, ret %d", ret);
        return false;
    }
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[distribution]", " onDownloadUpdateRsp retcode:%d, msg:%s",
            static_cast<int>(rsp.retCode), rsp.msg.c_str());
    return true;
}

bool DistributionProtocolHandler::onDownloadUpdateRspV2(EasyPackage& reader, ILinkBase*) {
    DownloadUpdateRspV2 rsp;
    int ret = decodeFrom(rsp, reader);
    if (ret != 0) {
        ZEL_LOG(0, TRANS_LOG_WARN, "[distribution]",
                "Fails to decode onDownloadUpdateRspV2 msg, ret %d", ret);
        return false;
    }
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[distribution]", " onDownloadUpdateRspV2 retcode:%d, msg:%s",
            static_cast<int>(rsp.retCode), rsp.msg.c_str());
    return true;
}

bool DistributionProtocolHandler::onFileSyncRsp(EasyPackage& reader, ILinkBase*) {
    FileSyncRsp rsp;
    int ret = decodeFrom(rsp, reader);
    if (ret != 0) {
        ZEL_LOG(0, TRANS_LOG_ERROR, "[distribution]", "Fails to decode onFileSyncRsp msg, ret %d",
                ret);
        return false;
    }
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[distribution]", "onFileSyncRsp retcode:%d retmsg:%s",
            static_cast<int>(rsp.retCode), rsp.msg.c_str());
    return true;
}

bool DistributionProtocolHandler::onFileSyncRspV2(EasyPackage& reader, ILinkBase*) {
    FileSyncRspV2 rsp;
    int ret = decodeFrom(rsp, reader);
    if (ret != 0) {
        ZEL_LOG(0, TRANS_LOG_ERROR, "[distribution]", "Fails to decode onFileSyncRspV2 msg, ret %d",
                ret);
        return false;
    }
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[distribution]", "onFileSyncRspV2 retcode:%d retmsg:%s",
            static_cast<int>(rsp.retCode), rsp.msg.c_str());
    return true;
}

bool DistributionProtocolHandler::onQueryTaskUpdateRsp(EasyPackage& reader, ILinkBase*) {
    ListRouterTaskUpdateRsp rsp;
    int ret = decodeFrom(rsp, reader);
    if (ret != 0) {
        ZEL_LOG(0, TRANS_LOG_ERROR, "[distribution]",
                "Fails to decode onQueryTaskUpdateRsp msg, ret %d", ret);
        return false;
    }
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[distribution]", "onQueryTaskUpdateRsp retcode:%d retmsg:%s",
            static_cast<int>(rsp.retCode), rsp.msg.c_str());
    return true;
}

bool DistributionProtocolHandler::onDeleteFileUpdateRsp(EasyPackage& reader, ILinkBase*) {
    DeleteFileUpdateRsp rsp;
    int ret = decodeFrom(rsp, reader);
    if (ret != 0) {
        ZEL_LOG(0, TRANS_LOG_ERROR, "[distribution]",
                "Fails to decode onDeleteFileUpdateRsp msg, ret %d", ret);
        return false;
    }
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[distribution]", "onDeleteFileUpdateRsp retcode:%d retmsg:%s",
            static_cast<int>(rsp.retCode), rsp.msg.c_str());
    return true;
}

bool DistributionProtocolHandler::onReportFileInfoRsp(EasyPackage& reader, ILinkBase*) {
    ReportFileInfoRsp rsp;
    int ret = decodeFrom(rsp, reader);
    if (ret != 0) {
        ZEL_LOG(0, TRANS_LOG_WARN, "[distribution]",
                "Fails to decode onReportFileInfoRsp msg, ret %d", ret);
        return false;
    }
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[distribution]", " onReportFileInfoRsp retcode:%d",
            static_cast<int>(rsp.retCode));
    return true;
}

// Accepted without reading the body; it still counts as a handled message for the connection.
bool DistributionProtocolHandler::onQueryTaskReq(EasyPackage&, ILinkBase*) {
    return true;
}

// With no task manager, the order is neither decoded nor answered. Limits and duplicates are left
// to TaskMgr: in the tests, a second file with one slot gets an immediate failed
// DownloadUpdateReq, and a resId that is already a task gets no answer.
bool DistributionProtocolHandler::onDownloadFileReq(EasyPackage& reader, ILinkBase* link) {
    if (m_tasks == nullptr)
        return onOrderNotCarriedOut(reader, link);
    DownloadFileReq req;
    int ret = decodeFrom(req, reader);
    if (ret != 0) {
        ZEL_LOG(0, TRANS_LOG_WARN, "[distribution]",
                "Fails to decode onDownloadFileReq msg, ret %d", ret);
        return false;
    }
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[distribution]", "onDownloadFileReq reqId:%u files:%d",
            static_cast<unsigned>(req.reqId), static_cast<int>(req.files.size()));
    // The first-version order's reqId is not passed on, so these tasks carry source id 0 and zero
    // header bytes.
    for (const SingleDownloadFileReq& f : req.files) {
        m_tasks->addTask("DownloadFileReq", 0, 0, 0, f.resId, f.rangeStart, f.rangeEnd, f.fileSize,
                         f.fileSha, f.fileName, f.url, f.altUrl, f.deleteFirst);
    }
    return true;
}

bool DistributionProtocolHandler::onDownloadFileReqV2(EasyPackage& reader, ILinkBase* link) {
    if (m_tasks == nullptr)
        return onOrderNotCarriedOut(reader, link);
    DownloadFileReqV2 req;
    int ret = decodeFrom(req, reader);
    if (ret != 0) {
        ZEL_LOG(0, TRANS_LOG_WARN, "[distribution]",
                "Fails to decode onDownloadFileReq msg, ret %d", ret);
        return false;
    }
    ZEL_LOG(0, TRANS_LOG_INFO, "[distribution]", "onDownloadFileReqV2 taskId %llu fileCnt %u",
            static_cast<unsigned long long>(req.taskId), static_cast<unsigned>(req.files.size()));
    // Two header bytes travel with the tasks; the frame check guarantees them.
    const unsigned char headByte5 = reader.buf()[5];
    const unsigned char headByte6 = reader.buf()[6];
    for (const SingleDownloadFileReq& f : req.files) {
        m_tasks->addTask("DownloadFileReqV2", req.taskId, headByte5, headByte6, f.resId,
                         f.rangeStart, f.rangeEnd, f.fileSize, f.fileSha, f.fileName, f.url,
                         f.altUrl, f.deleteFirst);
    }
    return true;
}

// Carried out on this thread, one delFile per listed id. Results keep the order's sequence, one
// entry per id, and go back in a single DeleteFileRsp.
bool DistributionProtocolHandler::onDeleteFileReq(EasyPackage& reader, ILinkBase* link) {
    if (m_files == nullptr)
        return onOrderNotCarriedOut(reader, link);
    DeleteFileReq req;
    int ret = decodeFrom(req, reader);
    if (ret != 0) {
        ZEL_LOG(0, TRANS_LOG_WARN, "[distribution]", "Fails to decode onDeleteFileReq msg, ret %d",
                ret);
        return false;
    }
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[distribution]", "onDeleteFileReq  files:%d",
            static_cast<int>(req.resIds.size()));
    std::vector<SingleDeleteFileRsp> results;
    results.reserve(req.resIds.size());
    for (const std::string& resId : req.resIds) {
        SingleDeleteFileRsp r;
        r.resId = resId;
        r.result = m_files->delFile(resId);
        ZEL_LOG(0, TRANS_LOG_DEBUG, "[distribution]", "onDeleteFileReq  delFile:%s ret:%d",
                resId.c_str(), static_cast<int>(r.result));
        results.push_back(r);
    }
    m_mgr->sendDeleteFileRsp(results);
    return true;
}

// Only queued here: the actual deletion and any answer come from the disk side, so nothing is sent
// on this path.
bool DistributionProtocolHandler::onDeleteFileReqV2(EasyPackage& reader, ILinkBase* link) {
    if (m_disk == nullptr)
        return onOrderNotCarriedOut(reader, link);
    DeleteFileReqV2 req;
    int ret = decodeFrom(req, reader);
    if (ret != 0) {
        ZEL_LOG(0, TRANS_LOG_WARN, "[distribution]",
                "Fails to decode onDeleteFileReqV2 msg, ret %d", ret);
        return false;
    }
    m_disk->addDeleteFileMsg(req);
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[distribution]", "onDeleteFileReqV2  files:%d",
            static_cast<int>(req.resIds.size()));
    return true;
}

// The walk may finish on another thread (the disk-write thread in the tests), so the callback
// captures the manager pointer and the hold token by value, never this.
bool DistributionProtocolHandler::onGetFileInfoReq(EasyPackage& reader, ILinkBase* link) {
    if (m_disk == nullptr)
        return onOrderNotCarriedOut(reader, link);
    GetFileInfoReq req;
    int ret = decodeFrom(req, reader);
    if (ret != 0) {
        ZEL_LOG(0, TRANS_LOG_WARN, "[distribution]",
                "Fails to decode GetAllFileInfoReq msg, ret %d", ret);
        return false;
    }
    // The answers go out on the connection that carried the order: it stays
    // open while the walk runs, whatever else is answered meanwhile.
    const uint32_t hold = m_mgr->holdForInventory();
    // Set before requestInventory so that handle() skips the count even when the batches were
    // already queued inside the call.
    m_countDeferred = true;
    DistributionMgr* mgr = m_mgr;
    m_disk->requestInventory(
        [mgr, hold](std::vector<std::vector<SingleReportFileInfoReq>> batches) {
            mgr->sendInventory(std::move(batches), hold);
        });
    return true;
}

// Logs the command read from frame bytes 7–8, the frame length and the peer's address. Returning
// false sends handle() into reopen, and the order gets no reply.
bool DistributionProtocolHandler::onOrderNotCarriedOut(EasyPackage& reader, ILinkBase* link) {
    // The dispatcher sends an order again when it is not answered.
    ZEL_LOG(0, TRANS_LOG_WARN, "[distribution]",
            "order not carried out, cmdType: %u, len: %u, addr: %s:%u",
            static_cast<unsigned>(getU16(reader.buf() + 7)),
            static_cast<unsigned>(reader.frameLength()),
            Utils::ipToString(link->getServerIp()).c_str(),
            static_cast<unsigned>(link->getServerPort()));
    return false;
}

}  // namespace zel_ru2d
