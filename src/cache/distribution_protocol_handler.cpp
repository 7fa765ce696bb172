/*
 * Routes each dispatcher frame through a command table, a std::map from the 16-bit command field
 * to a member-function pointer. handle checks the frame's length and its start and end marks,
 * copies the frame into an EasyPackage reader, reads the command at byte offset 7 and calls the
 * matching entry. initMsgHandler fills the table once from the constructor, so the table is
 * complete before the first frame arrives. Each entry decodes its message from the reader's buffer
 * and returns whether the frame is accepted. Every rejection, whether from framing, lookup or an
 * entry, ends in reopen; only an accepted frame reaches the receive-time update and the
 * outstanding-request countdown.
 */
#include "cache/distribution_protocol_handler.h"

#include <vector>

#include "base/log_file.h"
#include "base/utils.h"
#include "cache/distribution_link.h"
#include "cache/distribution_mgr.h"
#include "net/short_link_helper.h"
#include "protocol/distribution_protocol.h"
#include "protocol/easy_package.h"

namespace zel_ru2d {

// The table is built here, so handle can take any frame right after construction. reopen and
// handle use m_mgr without a null test, so mgr must be non-null.
DistributionProtocolHandler::DistributionProtocolHandler(DistributionMgr* mgr) : m_mgr(mgr) {
    initMsgHandler();
}

DistributionProtocolHandler::~DistributionProtocolHandler() = default;

void DistributionProtocolHandler::initMsgHandler() {
    typedef DistributionProtocolHandler H;
    // Each command is registered once. The download, delete, second-version delete and inventory
    // orders all point at onOrderNotCarriedOut, so each of them is logged and rejected.
    addMsgHandler(HelloDispatcherRsp::kCommand, &H::onHelloRsp);
    addMsgHandler(DownloadFileReq::kCommand, &H::onOrderNotCarriedOut);
    addMsgHandler(DownloadUpdateRsp::kCommand, &H::onDownloadUpdateRsp);
    addMsgHandler(DeleteFileReq::kCommand, &H::onOrderNotCarriedOut);
    addMsgHandler(FileSyncRsp::kCommand, &H::onFileSyncRsp);
    addMsgHandler(ListRouterTaskReq::kCommand, &H::onQueryTaskReq);
    addMsgHandler(DownloadFileReqV2::kCommand, &H::onOrderNotCarriedOut);
    addMsgHandler(DownloadUpdateRspV2::kCommand, &H::onDownloadUpdateRspV2);
    addMsgHandler(DeleteFileReqV2::kCommand, &H::onOrderNotCarriedOut);
    addMsgHandler(FileSyncRspV2::kCommand, &H::onFileSyncRspV2);
    addMsgHandler(ListRouterTaskUpdateRsp::kCommand, &H::onQueryTaskUpdateRsp);
    addMsgHandler(DeleteFileUpdateRsp::kCommand, &H::onDeleteFileUpdateRsp);
    addMsgHandler(GetFileInfoReq::kCommand, &H::onOrderNotCarriedOut);
    addMsgHandler(ReportFileInfoRsp::kCommand, &H::onReportFileInfoRsp);
}

void DistributionProtocolHandler::addMsgHandler(uint16_t cmd, MsgHandler fn) {
    // emplace keeps the first entry for a command and reports false on a repeat. A second
    // registration of the same command is therefore logged and ignored rather than replacing the
    // entry.
    if (!m_handlers.emplace(cmd, fn).second) {
        ZEL_LOG(0, TRANS_LOG_ERROR, "[protocal]", "error cmd type, cmdType: %u",
                static_cast<unsigned>(cmd));
    }
}

std::vector<uint16_t> DistributionProtocolHandler::commands() const {
    // The map keeps its keys sorted, so the list comes out in ascending command order with one
    // element per table entry.
    std::vector<uint16_t> out;
    for (const auto& h : m_handlers) {
        out.push_back(h.first);
    }
    return out;
}

// Shared by every failure path of handle. Nothing here touches the receive time or the short-link
// count, so the request whose frame failed stays outstanding.
void DistributionProtocolHandler::reopen() {
    ZEL_LOG(0, TRANS_LOG_INFO, "[distribution]", "receive unkown package reopen channel");
    DistributionLink* link = m_mgr->getLink();
    link->closeChannel(false);
    link->openChannel();
}

void DistributionProtocolHandler::handle(const char* data,
                                         uint32_t len,
                                         uint32_t recvTick,
                                         ILinkBase* link,
                                         uint32_t nowTick) {
    ZEL_CHECK_THREAD(m_threadChecker);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data);
    // The length test must stay before the mark tests. With len 0, bytes[len - 1] would wrap to
    // index 4294967295, but the short-circuit stops at len < kMinFrame first. Because the end mark
    // is checked at len - 1, any trailing bytes after a frame make it fail.
    if (bytes == nullptr || len < static_cast<uint32_t>(EasyPackage::kMinFrame) ||
        bytes[0] != EasyPackage::kStartMark || bytes[len - 1] != EasyPackage::kEndMark) {
        ZEL_LOG(0, TRANS_LOG_ERROR, "[protocal]", "err cmd type, len: %u from addr: %s:%u", len,
                Utils::ipToString(link->getServerIp()).c_str(),
                static_cast<unsigned>(link->getServerPort()));
        reopen();
        return;
    }
    // A private copy of exactly this frame; Load rewrites the length field.
    std::vector<unsigned char> copy(len);
    EasyPackage reader(copy.data(), static_cast<int>(len));
    reader.Load(bytes, static_cast<int>(len));
    // The command is the 16-bit field at byte offset 7, read from the copy after Load. The
    // entries' logs read it again from reader.buf() at the same offset.
    const uint16_t cmd = getU16(copy.data() + 7);

    // A command missing from the table is treated like a malformed frame: it is logged with its
    // command, length and server address, and then answered by reopen.
    auto it = m_handlers.find(cmd);
    if (it == m_handlers.end()) {
        ZEL_LOG(0, TRANS_LOG_ERROR, "[protocal]", "err cmd type, cmdType: %u, len: %u, addr: %s:%u",
                static_cast<unsigned>(cmd), len, Utils::ipToString(link->getServerIp()).c_str(),
                static_cast<unsigned>(link->getServerPort()));
        reopen();
        return;
    }
    // Calls the entry through the member-function pointer on this object. A false result skips the
    // receive-time update and the countdown below.
    if (!(this->*(it->second))(reader, link)) {
        reopen();
        return;
    }
    // Only an accepted frame reaches this point, so a rejected one never restarts the silence
    // timer.
    m_mgr->onDistributionRecv(nowTick);
    ShortLinkHelper* helper = m_mgr->getShortLinkHepler();
    // Each accepted frame counts one outstanding request down. When the helper then allows
    // closing, the channel is closed here and not reopened.
    helper->onDecrease();
    if (helper->isCanClose()) {
        // Not marked used: the next message goes to the same dispatcher.
        m_mgr->getLink()->closeChannel(false);
    }
}

namespace {

// Decodes the reader's frame into msg; the decode result.
template <class Msg>
int decodeFrom(Msg& msg, EasyPackage& reader) {
    // The whole frame, header included, goes to the message's decode with frameLength bytes.
    // Callers treat any non-zero result as a decode failure.
    return msg.decode(reader.buf(), reader.frameLength());
}

}  // namespace

bool DistributionProtocolHandler::onHelloRsp(EasyPackage& reader, ILinkBase* link) {
    HelloDispatcherRsp rsp;
    // A hello that does not decode is logged with the command read again from byte 7 and the frame
    // length. It is then rejected, so the link reconnects.
    if (decodeFrom(rsp, reader) != 0) {
        ZEL_LOG(0, TRANS_LOG_ERROR, "[protocal]", "decode failed, cmdType: %u, len: %u, addr: %s:%u",
                static_cast<unsigned>(getU16(reader.buf() + 7)),
                static_cast<unsigned>(reader.frameLength()),
                Utils::ipToString(link->getServerIp()).c_str(),
                static_cast<unsigned>(link->getServerPort()));
        return false;
    }
    mediaLog(0, TRANS_LOG_INFO, "%s [%s-%d] %s, recv DistributionPingRsp, retCode: %u, msg: %s",
             logLevelWord(TRANS_LOG_INFO), __FUNCTION__, __LINE__, "[distribution]", rsp.retCode,
             rsp.msg.c_str());
    // A refused hello reconnects and stays outstanding.
    return rsp.retCode == 0;
}

bool DistributionProtocolHandler::onDownloadUpdateRsp(EasyPackage& reader, ILinkBase*) {
    DownloadUpdateRsp rsp;
    int ret = decodeFrom(rsp, reader);
    // Only a decode failure rejects this answer. Whatever retCode the dispatcher sends is only
    // logged at debug level, and the frame counts as handled; the answer handlers below follow the
    // same pattern.
    if (ret != 0) {
        ZEL_LOG(0, TRANS_LOG_WARN, "[distribution]", "Fails to decode onDownloadUpdateRsp msg, ret %d",
                ret);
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
    // This failure is logged at error level, unlike the download answers' warning, but it leads to
    // the same reconnect.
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
        ZEL_LOG(0, TRANS_LOG_WARN, "[distribution]", "Fails to decode onReportFileInfoRsp msg, ret %d",
                ret);
        return false;
    }
    // Only retCode is logged for this answer.
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[distribution]", " onReportFileInfoRsp retcode:%d",
            static_cast<int>(rsp.retCode));
    return true;
}

bool DistributionProtocolHandler::onQueryTaskReq(EasyPackage&, ILinkBase*) {
    // Returning true without decoding still makes the frame count as handled: the silence timer
    // restarts and one outstanding request is counted down.
    return true;
}

bool DistributionProtocolHandler::onOrderNotCarriedOut(EasyPackage& reader, ILinkBase* link) {
    // The dispatcher sends an order again when it is not answered.
    ZEL_LOG(0, TRANS_LOG_WARN, "[distribution]",
            "order not carried out, cmdType: %u, len: %u, addr: %s:%u",
            static_cast<unsigned>(getU16(reader.buf() + 7)),
            static_cast<unsigned>(reader.frameLength()),
            Utils::ipToString(link->getServerIp()).c_str(),
            static_cast<unsigned>(link->getServerPort()));
    // Returning false sends the order into handle's reconnect path. The outstanding count is not
    // decreased and nothing is sent back.
    return false;
}

}  // namespace zel_ru2d
