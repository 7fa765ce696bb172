#include "upload/single_p2p_uploader.h"

#include <chrono>
#include <vector>

#include "base/log_file.h"
#include "base/mem_object_pool.h"
#include "base/peer_stats_id.h"
#include "base/str_stream.h"
#include "core/server_config.h"
#include "net/net_send_batch.h"
#include "protocol/node/peer_msgs.h"
#include "upload/subscriber_info.h"
#include "upload/upload_services.h"

namespace zel_ru2d {

namespace {
using ull = unsigned long long;
}

// ---- SingleP2PUploaderProtocolHandler ----

SingleP2PUploaderProtocolHandler::SingleP2PUploaderProtocolHandler(SingleP2PUploader* uploader)
    : m_uploader(uploader) {}

void SingleP2PUploaderProtocolHandler::handle(const UploadWorkerMsg& msg) {
    struct Visit {
        SingleP2PUploaderProtocolHandler* self;
        void operator()(const std::unique_ptr<const PeerRangeReq>& m) const {
            self->onPeerRangeReq(*m);
        }
        void operator()(const std::unique_ptr<const PeerRemoveRange>& m) const {
            self->onPeerRemoveSubscribe(*m);
        }
        void operator()(const PeerAckNotice& m) const { self->onPeerDataAckMsg(m); }
        void operator()(const PeerLeaveNotice& m) const { self->onSubscriberLeave(m); }
    };
    std::visit(Visit{this}, msg);
}

void SingleP2PUploaderProtocolHandler::onPeerRangeReq(const PeerRangeReq& msg) {
    m_uploader->onPeerSubscribeReq(msg);
}

void SingleP2PUploaderProtocolHandler::onPeerRemoveSubscribe(const PeerRemoveRange& msg) {
    m_uploader->onPeerRemoveSubscribe(msg);
}

void SingleP2PUploaderProtocolHandler::onPeerDataAckMsg(const PeerAckNotice& msg) {
    m_uploader->onPeerDataAckMsg(msg);
}

void SingleP2PUploaderProtocolHandler::onSubscriberLeave(const PeerLeaveNotice& msg) {
    m_uploader->onSubscriberLeave(msg.peerId);
}

// ---- SingleP2PUploader ----

SingleP2PUploader::SingleP2PUploader(FileLocalMgr* fileLocalMgr,
                                     const std::string& name,
                                     const UploadServices* services)
    : XThread(name.c_str(), 5, false),
      m_fileLocalMgr(fileLocalMgr),
      m_services(services),
      m_threadName(name),
      m_inbox(),
      m_handler(new SingleP2PUploaderProtocolHandler(this)) {}

SingleP2PUploader::~SingleP2PUploader() {
    stopThread();
    m_inbox.takeAll();
    {
        MutexLock guard(m_pendingLock);
        m_pendingReqs.clear();
        m_pendingRemovals.clear();
    }
    // A worker whose thread never ran still owns what a test handed it
    // directly.
    resetSingleP2PUploader();
}

void SingleP2PUploader::postPeerPieceSubcribeReq(const PeerRangeReq& req) {
    {
        MutexLock guard(m_pendingLock);
        m_pendingReqs.insert(RequestKey(req.srcPeerId, req.m_requestId));
    }
    postMsg(std::make_unique<const PeerRangeReq>(req));
}

void SingleP2PUploader::postPeerRemoveSubscribeReq(const PeerRemoveRange& msg) {
    const RequestKey key(msg.peerId, msg.requestId);
    {
        // Removals are never dropped, so a peer's repeats and made-up request
        // ids must not reach the inbox: only a removal that has a substream
        // to end is queued, once. The subscriber lock first, as everywhere.
        ReaderLock guard(m_subscriberLock);
        auto it = m_subscribers.find(msg.peerId);
        const bool subscriber = it != m_subscribers.end();
        const bool served = subscriber && it->second->isExixtSubstream(msg.requestId) != 0;
        MutexLock pending(m_pendingLock);
        const bool awaited = m_pendingReqs.count(key) != 0;
        if ((!served && !awaited) || !m_pendingRemovals.insert(key).second) {
            // Not queued, but counted in the status line as the worker counts
            // a removal it handles: when it serves the peer.
            if (subscriber || awaitsPeer(msg.peerId))
                m_removesNotQueued.fetch_add(1);
            return;
        }
    }
    postMsg(std::make_unique<const PeerRemoveRange>(msg));
}

void SingleP2PUploader::postPeerDataAckMsg(const PeerDataAckMsg& msg) {
    postMsg(PeerAckNotice{msg.peerId, msg.requestId, msg.m_pieceInfo});
}

void SingleP2PUploader::postPeerLeaveReq(uint64_t peerId) {
    postMsg(PeerLeaveNotice{peerId});
}

void SingleP2PUploader::postMsg(UploadWorkerMsg msg) {
    if (std::holds_alternative<std::unique_ptr<const PeerRangeReq>>(msg)) {
        // Admission bounds these (pending requests count against the
        // substream limits), and the first packets should not wait.
        m_inbox.post(std::move(msg));
        m_idle.store(false);
        wakeUp();
        return;
    }
    if (!std::holds_alternative<PeerAckNotice>(msg)) {
        // A removal or a leave ends substreams that would otherwise go on
        // holding budget: never dropped (their number is bounded where they
        // are posted).
        m_inbox.post(std::move(msg));
    } else if (!m_inbox.postBounded(std::move(msg), kInboxLimit, false)) {
        m_dropped.fetch_add(1);
        m_droppedUnlogged.fetch_add(1);
        const uint32_t now = m_services->now();
        if (!m_dropLogged.load() || now - m_dropLogStamp.load() >= kDropLogMs) {
            m_dropLogged.store(true);
            m_dropLogStamp.store(now);
            ZEL_LOG(0, TRANS_LOG_WARN, "[p2p]",
                    "%s inbox full (%u messages), dropped %llu acknowledgements (%llu since "
                    "start)",
                    m_threadName.c_str(), static_cast<unsigned>(kInboxLimit),
                    static_cast<ull>(m_droppedUnlogged.exchange(0)),
                    static_cast<ull>(m_dropped.load()));
        }
        return;
    }
    // A serving worker passes within a cycle anyway; only a sleeping one is
    // woken.
    if (m_idle.load())
        wakeUp();
}

int SingleP2PUploader::isExistSubscriber(uint64_t peerId, uint32_t requestId) {
    // The subscriber lock first: a request moves from the inbox to the table
    // under it, so it cannot slip between the two looks.
    ReaderLock guard(m_subscriberLock);
    auto it = m_subscribers.find(peerId);
    if (it != m_subscribers.end() && it->second->isExixtSubstream(requestId) != 0)
        return 1;
    MutexLock pending(m_pendingLock);
    return m_pendingReqs.count(RequestKey(peerId, requestId)) != 0 ? 1 : 0;
}

bool SingleP2PUploader::servesPeer(uint64_t peerId) {
    ReaderLock guard(m_subscriberLock);
    if (m_subscribers.count(peerId) != 0)
        return true;
    MutexLock pending(m_pendingLock);
    return awaitsPeer(peerId);
}

bool SingleP2PUploader::awaitsPeer(uint64_t peerId) const {
    auto it = m_pendingReqs.lower_bound(RequestKey(peerId, 0));
    return it != m_pendingReqs.end() && it->first == peerId;
}

uint32_t SingleP2PUploader::pendingReqNum() {
    MutexLock pending(m_pendingLock);
    return static_cast<uint32_t>(m_pendingReqs.size());
}

double SingleP2PUploader::getCurStreamNum() {
    // The subscriber lock first, as everywhere the two are taken together.
    ReaderLock guard(m_subscriberLock);
    double sum = pendingReqNum();
    for (const auto& entry : m_subscribers)
        sum += entry.second->getCurStreamNum();
    return sum;
}

double SingleP2PUploader::getCurTotalStreamNum() {
    ReaderLock guard(m_subscriberLock);
    double sum = pendingReqNum();
    for (const auto& entry : m_subscribers)
        sum += entry.second->getCurTotalStreamNum();
    return sum;
}

void SingleP2PUploader::getCurStreamInfo(double& sum,
                                         double& max,
                                         uint32_t& subscribeNum,
                                         uint64_t& maxOwner) {
    ReaderLock guard(m_subscriberLock);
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
    ReaderLock guard(m_subscriberLock);
    return m_subscribers.size();
}

void SingleP2PUploader::onThreadRun(unsigned int now) {
    ZEL_CHECK_THREAD(workerThread());
    m_idle.store(false);
    checkHandlerRequest(now);
    checkSendData2Subscribers(now);
    checkRemoveSubscribers(now);
    checkPrintSingleUploadStatus(now);
    if (subscriberCount() == 0) {
        // Nothing to serve: sleep until a post or the status line. The flag
        // goes up before the last look at the inbox, so a message queued
        // after that look finds it and wakes the worker.
        m_idle.store(true);
        if (m_inbox.empty()) {
            resetInterval(msToStatusLine(m_services->now()));
            return;
        }
        m_idle.store(false);
        resetInterval(1);
        return;
    }
    uint32_t elapsed = m_services->now() - now;
    if (elapsed == 0) {
        resetInterval(kCycleMs);
        return;
    }
    upload::statSet(PS_WIN_UPLOAD_THREAD_TIME, elapsed);
    resetInterval(elapsed < kCycleMs ? kCycleMs - elapsed : 1);
}

uint32_t SingleP2PUploader::msToStatusLine(uint32_t now) const {
    const uint32_t since = now - m_lastPrintStamp;
    return since < kPrintMs ? kPrintMs - since : 1;
}

void SingleP2PUploader::onStop() {
    resetSingleP2PUploader();
}

void SingleP2PUploader::checkHandlerRequest(uint32_t now) {
    ZEL_CHECK_THREAD(workerThread());
    (void)now;
    // Drained before the take: a message posted after it wakes the worker
    // again.
    resetWakeUpEvent();
    for (const UploadWorkerMsg& msg : m_inbox.takeAll())
        m_handler->handle(msg);
}

void SingleP2PUploader::checkSendData2Subscribers(uint32_t now) {
    if (now - m_lastSendPassStamp < kSendPassMs)
        return;
    ReaderLock guard(m_subscriberLock);
    // A pass with nothing to send does not count: a request that wakes a
    // sleeping worker gets its first packets in that cycle.
    if (m_subscribers.empty())
        return;
    m_lastSendPassStamp = now;
    // The pass's datagrams leave the node's socket together at its end (at
    // most a pass's length later, in the same order): one system call per
    // burst instead of one per packet.
    zelNetMod::NetSendBatch batch;
    // One tick, one configuration read and one statistics flush per pass.
    const auto began = std::chrono::steady_clock::now();
    SendPass pass;
    pass.now = now;
    pass.maxResend = upload::serverKey(ServerConfig::KEY_UPLINK_RESEND_PACKET_CNT_MAX);
    // The bytes the pass sends sit in blocks last read a pass ago, long out
    // of the processor's caches: asked for all at once here, they arrive
    // together instead of one miss after another in each packet's copy.
    for (const auto& entry : m_subscribers)
        entry.second->prefetchNext();
    uint64_t substreams = 0;
    for (auto& entry : m_subscribers) {
        entry.second->checkSendData(pass);
        substreams += entry.second->getCurSubscribeNum();
    }
    pass.flushStats();
    // The batch's last datagrams are written before the pass counts as done.
    zelNetMod::NetSendBatch::flush();
    const uint64_t us = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                  std::chrono::steady_clock::now() - began)
                                                  .count());
    m_passes.fetch_add(1, std::memory_order_relaxed);
    m_passTotalUs.fetch_add(us, std::memory_order_relaxed);
    m_passSubstreams.fetch_add(substreams, std::memory_order_relaxed);
    if (us > m_passMaxUs.load(std::memory_order_relaxed))
        m_passMaxUs.store(us, std::memory_order_relaxed);
}

SingleP2PUploader::PassTimes SingleP2PUploader::passTimes() const {
    PassTimes t;
    t.passes = m_passes.load(std::memory_order_relaxed);
    t.totalUs = m_passTotalUs.load(std::memory_order_relaxed);
    t.maxUs = m_passMaxUs.load(std::memory_order_relaxed);
    t.substreams = m_passSubstreams.load(std::memory_order_relaxed);
    return t;
}

void SingleP2PUploader::checkRemoveSubscribers(uint32_t now) {
    if (now - m_lastRemovePassStamp < kRemovePassMs)
        return;
    m_lastRemovePassStamp = now;
    WriterLock guard(m_subscriberLock);
    for (auto it = m_subscribers.begin(); it != m_subscribers.end();) {
        it->second->checkRemoveSubStreamSubscribers(now);
        if (!it->second->isEmpty()) {
            ++it;
            continue;
        }
        ZEL_LOG(0, TRANS_LOG_DEBUG, "[p2pSubscribe]", "deleteSubscriberInfo peerId %llu",
                static_cast<ull>(it->first));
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
    *text << "addPiece/removePiece/peerLeave:(" << m_addPieceCnt << "/"
          << m_removePieceCnt + m_removesNotQueued.exchange(0) << "/" << m_peerLeaveCnt << ")";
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
    ZEL_CHECK_THREAD(workerThread());
    WriterLock guard(m_subscriberLock);
    auto it = m_subscribers.find(req.srcPeerId);
    if (it == m_subscribers.end()) {
        it = m_subscribers
                 .emplace(req.srcPeerId,
                          std::make_unique<SubscriberInfo>(m_fileLocalMgr, m_services))
                 .first;
        ZEL_LOG(0, TRANS_LOG_DEBUG, "[p2pSubscribe]", "addSubscriberInfo peerId %llu",
                static_cast<ull>(req.srcPeerId));
    }
    it->second->onPeerSubcribeReq(req);
    ++m_addPieceCnt;
    // The request now counts in its subscriber: it stops counting as pending
    // under the same lock, so a count never sees it twice or not at all.
    MutexLock inbox(m_pendingLock);
    auto pending = m_pendingReqs.find(RequestKey(req.srcPeerId, req.m_requestId));
    if (pending != m_pendingReqs.end())
        m_pendingReqs.erase(pending);
}

void SingleP2PUploader::onPeerRemoveSubscribe(const PeerRemoveRange& msg) {
    ZEL_CHECK_THREAD(workerThread());
    WriterLock guard(m_subscriberLock);
    {
        // Under the subscriber lock: from here a repeat finds the substream
        // gone (or about to go) and is not queued.
        MutexLock pending(m_pendingLock);
        m_pendingRemovals.erase(RequestKey(msg.peerId, msg.requestId));
    }
    auto it = m_subscribers.find(msg.peerId);
    if (it == m_subscribers.end())
        return;
    it->second->removeSubstreamSubscribe(msg.resId, msg.requestId);
    if (it->second->isEmpty()) {
        m_subscribers.erase(it);
        ZEL_LOG(0, TRANS_LOG_DEBUG, "[p2pSubscribe]",
                "onPeerRemoveSubscribe %llu empty remove subscriber", static_cast<ull>(msg.peerId));
    }
    ++m_removePieceCnt;
}

void SingleP2PUploader::onPeerDataAckMsg(const PeerAckNotice& msg) {
    ZEL_CHECK_THREAD(workerThread());
    ReaderLock guard(m_subscriberLock);
    auto it = m_subscribers.find(msg.peerId);
    if (it == m_subscribers.end()) {
        ZEL_LOG(0, TRANS_LOG_DEBUG, "[p2p]",
                "onPeerDataAckMsg, not found peerid, peerId %llu requestId %u",
                static_cast<ull>(msg.peerId), msg.requestId);
        return;
    }
    it->second->addResendPackets(msg.peerId, msg.requestId, msg.pieces);
}

void SingleP2PUploader::onSubscriberLeave(uint64_t peerId) {
    ZEL_CHECK_THREAD(workerThread());
    WriterLock guard(m_subscriberLock);
    auto it = m_subscribers.find(peerId);
    if (it == m_subscribers.end())
        return;
    m_subscribers.erase(it);
    ++m_peerLeaveCnt;
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[p2pSubscribe]", "onSubscriberLeave %llu remove subscriber",
            static_cast<ull>(peerId));
}

void SingleP2PUploader::resetSingleP2PUploader() {
    WriterLock guard(m_subscriberLock);
    m_subscribers.clear();
}

}  // namespace zel_ru2d
