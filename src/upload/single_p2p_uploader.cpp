#include "upload/single_p2p_uploader.h"

#include <vector>

#include "base/log_file.h"
#include "base/mem_object_pool.h"
#include "base/str_stream.h"
#include "net/net_send_batch.h"
#include "protocol/node/peer_msgs.h"
#include "stats/store/peer_stats_id.h"
#include "upload/subscriber_info.h"
#include "upload/upload_services.h"

namespace zel_ru2d {

namespace {
using ull = unsigned long long;
}

// ---- SingleP2PUploaderProtocolHandler ----

SingleP2PUploaderProtocolHandler::SingleP2PUploaderProtocolHandler(SingleP2PUploader* uploader)
    : m_uploader(uploader) {
    addHandler(PeerRangeReq::kCommand, &SingleP2PUploaderProtocolHandler::onPeerRangeReq);
    addHandler(PeerRemoveRange::kCommand, &SingleP2PUploaderProtocolHandler::onPeerRemoveSubscribe);
    addHandler(PeerDataAckMsg::kCommand, &SingleP2PUploaderProtocolHandler::onPeerDataAckMsg);
    addHandler(PeerLeaveNetwork::kCommand, &SingleP2PUploaderProtocolHandler::onSubscriberLeave);
}

void SingleP2PUploaderProtocolHandler::addHandler(uint32_t cmd, Handler handler) {
    if (!m_handlers.emplace(cmd, handler).second) {
        ZEL_LOG(0, TRANS_LOG_ERROR, "[p2pSubscribe]",
                "SingleP2PUploaderProtocolHandle::addHandler add duplicate type %u", cmd);
    }
}

void SingleP2PUploaderProtocolHandler::handle(BaseMsg* msg) {
    if (msg == nullptr || msg->frameLength() < 9)
        return;
    const unsigned char* frame = msg->frame();
    uint32_t cmd = (static_cast<uint32_t>(frame[7]) << 8) | frame[8];
    auto it = m_handlers.find(cmd);
    if (it == m_handlers.end() || cmd != msg->command()) {
        ZEL_LOG(0, TRANS_LOG_WARN, "[p2pSubscribe]",
                "SingleP2PUploader failed to find request handler for %u", cmd);
        return;
    }
    (this->*(it->second))(msg);
}

void SingleP2PUploaderProtocolHandler::onPeerRangeReq(BaseMsg* msg) {
    m_uploader->onPeerSubscribeReq(*static_cast<PeerRangeReq*>(msg));
}

void SingleP2PUploaderProtocolHandler::onPeerRemoveSubscribe(BaseMsg* msg) {
    m_uploader->onPeerRemoveSubscribe(*static_cast<PeerRemoveRange*>(msg));
}

void SingleP2PUploaderProtocolHandler::onPeerDataAckMsg(BaseMsg* msg) {
    m_uploader->onPeerDataAckMsg(*static_cast<PeerDataAckMsg*>(msg));
}

void SingleP2PUploaderProtocolHandler::onSubscriberLeave(BaseMsg* msg) {
    m_uploader->onSubscriberLeave(static_cast<PeerLeaveNetwork*>(msg)->peerId);
}

// ---- SingleP2PUploader ----

SingleP2PUploader::SingleP2PUploader(FileLocalMgr* fileLocalMgr,
                                     const std::string& name,
                                     const UploadServices* services)
    : XThread(name.c_str(), 5, false),
      m_fileLocalMgr(fileLocalMgr),
      m_services(services),
      m_threadName(name),
      m_handler(new SingleP2PUploaderProtocolHandler(this)) {}

SingleP2PUploader::~SingleP2PUploader() {
    stopThread();
    {
        std::lock_guard<std::recursive_mutex> guard(m_msgMutex);
        for (BaseMsg* msg : m_msgQueue)
            delete msg;
        m_msgQueue.clear();
        m_pendingReqs.clear();
    }
    // A worker whose thread never ran still owns what a test handed it
    // directly. The subscriber lock is never taken inside the inbox lock.
    resetSingleP2PUploader();
}

void SingleP2PUploader::postPeerPieceSubcribeReq(const PeerRangeReq& req) {
    {
        std::lock_guard<std::recursive_mutex> guard(m_msgMutex);
        m_pendingReqs.insert(RequestKey(req.srcPeerId, req.m_requestId));
    }
    postMsg(new PeerRangeReq(req));
}

void SingleP2PUploader::postPeerRemoveSubscribeReq(const PeerRemoveRange& msg) {
    postMsg(new PeerRemoveRange(msg));
}

void SingleP2PUploader::postPeerDataAckMsg(const PeerDataAckMsg& msg) {
    postMsg(new PeerDataAckMsg(msg));
}

void SingleP2PUploader::postPeerLeaveReq(uint64_t peerId) {
    PeerLeaveNetwork* msg = new PeerLeaveNetwork();
    msg->peerId = peerId;
    msg->reason = 0;
    postMsg(msg);
}

void SingleP2PUploader::postMsg(BaseMsg* msg) {
    if (msg->encode() != 0) {
        ZEL_LOG(0, TRANS_LOG_ERROR, "[p2pSubscribe]", "singleP2PUploader encode error");
        if (msg->command() == PeerRangeReq::kCommand) {
            const PeerRangeReq* req = static_cast<const PeerRangeReq*>(msg);
            std::lock_guard<std::recursive_mutex> guard(m_msgMutex);
            auto pending = m_pendingReqs.find(RequestKey(req->srcPeerId, req->m_requestId));
            if (pending != m_pendingReqs.end())
                m_pendingReqs.erase(pending);
        }
        delete msg;
        return;
    }
    msg->handOver();
    {
        std::lock_guard<std::recursive_mutex> guard(m_msgMutex);
        m_msgQueue.push_back(msg);
    }
    wakeUp();
}

int SingleP2PUploader::isExistSubscriber(uint64_t peerId, uint32_t requestId) {
    // The subscriber lock first: a request moves from the inbox to the table
    // under it, so it cannot slip between the two looks.
    std::shared_lock<std::shared_mutex> guard(m_subscriberLock);
    auto it = m_subscribers.find(peerId);
    if (it != m_subscribers.end() && it->second->isExixtSubstream(requestId) != 0)
        return 1;
    std::lock_guard<std::recursive_mutex> inbox(m_msgMutex);
    return m_pendingReqs.count(RequestKey(peerId, requestId)) != 0 ? 1 : 0;
}

uint32_t SingleP2PUploader::pendingReqNum() {
    std::lock_guard<std::recursive_mutex> inbox(m_msgMutex);
    return static_cast<uint32_t>(m_pendingReqs.size());
}

double SingleP2PUploader::getCurStreamNum() {
    // The subscriber lock first, as everywhere the two are taken together.
    std::shared_lock<std::shared_mutex> guard(m_subscriberLock);
    double sum = pendingReqNum();
    for (const auto& entry : m_subscribers)
        sum += entry.second->getCurStreamNum();
    return sum;
}

double SingleP2PUploader::getCurTotalStreamNum() {
    std::shared_lock<std::shared_mutex> guard(m_subscriberLock);
    double sum = pendingReqNum();
    for (const auto& entry : m_subscribers)
        sum += entry.second->getCurTotalStreamNum();
    return sum;
}

void SingleP2PUploader::getCurStreamInfo(double& sum,
                                         double& max,
                                         uint32_t& subscribeNum,
                                         uint64_t& maxOwner) {
    std::shared_lock<std::shared_mutex> guard(m_subscriberLock);
    for (const auto& entry : m_subscribers) {
        double s = entry.second->getCurStreamNum();
        if (s > max) {
            max = s;
            maxOwner = entry.first;
        }
        sum += s;
        subscribeNum += entry.second->getCurSubscribeNum();
    }
}

size_t SingleP2PUploader::subscriberCount() {
    std::shared_lock<std::shared_mutex> guard(m_subscriberLock);
    return m_subscribers.size();
}

void SingleP2PUploader::onThreadRun(unsigned int now) {
    checkHandlerRequest(now);
    checkSendData2Subscribers(now);
    checkRemoveSubscribers(now);
    checkPrintSingleUploadStatus(now);
    uint32_t elapsed = m_services->now() - now;
    if (elapsed == 0) {
        resetInterval(kCycleMs);
        return;
    }
    upload::statSet(PS_WIN_UPLOAD_THREAD_TIME, elapsed);
    resetInterval(elapsed < kCycleMs ? kCycleMs - elapsed : 1);
}

void SingleP2PUploader::onStop() {
    resetSingleP2PUploader();
}

void SingleP2PUploader::checkHandlerRequest(uint32_t now) {
    (void)now;
    std::deque<BaseMsg*> taken;
    {
        std::lock_guard<std::recursive_mutex> guard(m_msgMutex);
        taken.swap(m_msgQueue);
        resetWakeUpEvent();
    }
    for (BaseMsg* msg : taken) {
        m_handler->handle(msg);
        delete msg;
    }
}

void SingleP2PUploader::checkSendData2Subscribers(uint32_t now) {
    if (now - m_lastSendPassStamp < kSendPassMs)
        return;
    m_lastSendPassStamp = now;
    std::shared_lock<std::shared_mutex> guard(m_subscriberLock);
    // The pass's datagrams leave the node's socket together at its end (at
    // most a pass's length later, in the same order): one system call per
    // burst instead of one per packet.
    zelNetMod::NetSendBatch batch;
    for (auto& entry : m_subscribers)
        entry.second->checkSendData(now);
}

void SingleP2PUploader::checkRemoveSubscribers(uint32_t now) {
    if (now - m_lastRemovePassStamp < kRemovePassMs)
        return;
    m_lastRemovePassStamp = now;
    std::unique_lock<std::shared_mutex> guard(m_subscriberLock);
    for (auto it = m_subscribers.begin(); it != m_subscribers.end();) {
        it->second->checkRemoveSubStreamSubscribers(now);
        if (!it->second->isEmpty()) {
            ++it;
            continue;
        }
        ZEL_LOG(0, TRANS_LOG_DEBUG, "[p2pSubscribe]", "deleteSubscriberInfo peerId %llu",
                static_cast<ull>(it->first));
        delete it->second;
        it = m_subscribers.erase(it);
    }
}

void SingleP2PUploader::checkPrintSingleUploadStatus(uint32_t now) {
    if (m_lastPrintStamp == 0) {
        m_lastPrintStamp = now;
        return;
    }
    if (now - m_lastPrintStamp < kPrintMs)
        return;
    m_lastPrintStamp = now;
    MemObjectPool<StrStream>* pool = MemObjectPool<StrStream>::m_pInstance;
    StrStream* text = pool != nullptr ? pool->popObject() : new StrStream();
    *text << "addPiece/removePiece/peerLeave:(" << m_addPieceCnt << "/" << m_removePieceCnt << "/"
          << m_peerLeaveCnt << ")";
    ZEL_LOG(0, TRANS_LOG_INFO, "[stat]", "%s %s ", m_threadName.c_str(), text->str());
    if (pool != nullptr)
        pool->pushObject(text);
    else
        delete text;
    m_addPieceCnt = 0;
    m_removePieceCnt = 0;
    m_peerLeaveCnt = 0;
}

void SingleP2PUploader::onPeerSubscribeReq(const PeerRangeReq& req) {
    std::unique_lock<std::shared_mutex> guard(m_subscriberLock);
    auto it = m_subscribers.find(req.srcPeerId);
    if (it == m_subscribers.end()) {
        it = m_subscribers.emplace(req.srcPeerId, new SubscriberInfo(m_fileLocalMgr, m_services))
                 .first;
        ZEL_LOG(0, TRANS_LOG_DEBUG, "[p2pSubscribe]", "addSubscriberInfo peerId %llu",
                static_cast<ull>(req.srcPeerId));
    }
    it->second->onPeerSubcribeReq(req);
    ++m_addPieceCnt;
    // The request now counts in its subscriber: it stops counting as pending
    // under the same lock, so a count never sees it twice or not at all.
    std::lock_guard<std::recursive_mutex> inbox(m_msgMutex);
    auto pending = m_pendingReqs.find(RequestKey(req.srcPeerId, req.m_requestId));
    if (pending != m_pendingReqs.end())
        m_pendingReqs.erase(pending);
}

void SingleP2PUploader::onPeerRemoveSubscribe(const PeerRemoveRange& msg) {
    std::unique_lock<std::shared_mutex> guard(m_subscriberLock);
    auto it = m_subscribers.find(msg.peerId);
    if (it == m_subscribers.end())
        return;
    it->second->removeSubstreamSubscribe(msg.resId, msg.requestId);
    if (it->second->isEmpty()) {
        delete it->second;
        m_subscribers.erase(it);
        ZEL_LOG(0, TRANS_LOG_DEBUG, "[p2pSubscribe]",
                "onPeerRemoveSubscribe %llu empty remove subscriber", static_cast<ull>(msg.peerId));
    }
    ++m_removePieceCnt;
}

void SingleP2PUploader::onPeerDataAckMsg(const PeerDataAckMsg& msg) {
    std::shared_lock<std::shared_mutex> guard(m_subscriberLock);
    auto it = m_subscribers.find(msg.peerId);
    if (it == m_subscribers.end()) {
        ZEL_LOG(0, TRANS_LOG_DEBUG, "[p2p]",
                "onPeerDataAckMsg, not found peerid, peerId %llu requestId %u",
                static_cast<ull>(msg.peerId), msg.requestId);
        return;
    }
    it->second->addResendPackets(msg.peerId, msg.requestId, msg.m_pieceInfo);
}

void SingleP2PUploader::onSubscriberLeave(uint64_t peerId) {
    std::unique_lock<std::shared_mutex> guard(m_subscriberLock);
    auto it = m_subscribers.find(peerId);
    if (it == m_subscribers.end())
        return;
    delete it->second;
    m_subscribers.erase(it);
    ++m_peerLeaveCnt;
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[p2pSubscribe]", "onSubscriberLeave %llu remove subscriber",
            static_cast<ull>(peerId));
}

void SingleP2PUploader::resetSingleP2PUploader() {
    std::unique_lock<std::shared_mutex> guard(m_subscriberLock);
    for (auto& entry : m_subscribers)
        delete entry.second;
    m_subscribers.clear();
}

}  // namespace zel_ru2d
