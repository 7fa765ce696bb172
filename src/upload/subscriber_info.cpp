/*
 * Keeps one peer's substreams in a map from request id to an owned SubStreamSubscribeInfo, plus a
 * running weight, m_curStreamNum, that grows with each new request id and shrinks with each
 * removal. A subscribe request creates or reuses the entry for its request id. The send pass walks
 * the entries, sending fresh data and then resends. An acknowledgement turns its bitmaps into a
 * set of missing packet ids for the matching entry. Every removal, whether of a complete entry, a
 * cancelled one or all of them at destruction, subtracts the entry's weight before erasing it.
 */
#include "upload/subscriber_info.h"

#include <memory>
#include <set>

#include "base/log_file.h"
#include "core/server_config.h"
#include "upload/sub_stream_subscribe_info.h"
#include "upload/upload_services.h"

namespace zel_ru2d {

namespace {
using ull = unsigned long long;
}

SubscriberInfo::SubscriberInfo(FileLocalMgr* fileLocalMgr, const UploadServices* services)
    : m_fileLocalMgr(fileLocalMgr), m_services(services) {}

SubscriberInfo::~SubscriberInfo() {
    deleteAllSubStreamSubscribers();
}

void SubscriberInfo::onPeerSubcribeReq(const PeerRangeReq& req) {
    // A request id already served keeps its one substream and its one count:
    // a repeated request must not take a second place in the budget.
    bool known = isExixtSubstream(req.m_requestId) != 0;
    // The entry is created when absent, so updateSubscribeInfo always has a target, and the weight
    // read afterwards is the one this update set.
    SubStreamSubscribeInfo* sub = addSubstreamSubscriber(req);
    sub->updateSubscribeInfo(req);
    if (!known)
        m_curStreamNum += sub->getCurStreamNum();
}

SubStreamSubscribeInfo* SubscriberInfo::addSubstreamSubscriber(const PeerRangeReq& req) {
    // A repeated request id returns its existing entry, so a map slot is never replaced and
    // pointers handed out earlier stay valid.
    SubStreamSubscribeInfo* sub = getSubstreamSubscriber(req.m_requestId);
    if (sub != nullptr)
        return sub;
    auto made = std::make_unique<SubStreamSubscribeInfo>(m_fileLocalMgr, m_services);
    sub = made.get();
    // The map owns the entry, and the raw pointer taken before the move stays valid until the
    // entry is erased.
    m_subStreams[req.m_requestId] = std::move(made);
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[p2pSubscribe]", "addSubstreamSubscriber requestId %lu",
            static_cast<unsigned long>(req.m_requestId));
    return sub;
}

SubStreamSubscribeInfo* SubscriberInfo::getSubstreamSubscriber(uint32_t requestId) {
    auto it = m_subStreams.find(requestId);
    return it != m_subStreams.end() ? it->second.get() : nullptr;
}

int SubscriberInfo::isExixtSubstream(uint32_t requestId) const {
    // Answers 1 or 0 rather than bool; count on a std::map with unique keys can only be 0 or 1.
    return m_subStreams.count(requestId) != 0 ? 1 : 0;
}

void SubscriberInfo::checkSendData(uint32_t now) {
    // Builds a pass for this peer alone: the tick and the resend cap are read once, and the
    // statistics gathered by every substream go to the store in one flush.
    SendPass pass;
    pass.now = now;
    pass.maxResend = upload::serverKey(ServerConfig::KEY_UPLINK_RESEND_PACKET_CNT_MAX);
    checkSendData(pass);
    pass.flushStats();
}

void SubscriberInfo::prefetchNext() const {
    for (const auto& entry : m_subStreams)
        entry.second->prefetchNext();
}

void SubscriberInfo::checkSendData(SendPass& pass) {
    if (m_subStreams.empty())
        return;
    // One route look-up and one count for the peer's packets of the pass. A
    // peer no longer punched gets nothing; its substreams go on until they
    // end, are cancelled or its leave arrives, as with sendToPeer.
    pass.routed = m_services->hasRoutes();
    // The route state is reset on each call, so a pass reused for another peer never sends this
    // peer's packets on the previous peer's route or adds to that peer's count.
    pass.routeLooked = false;
    pass.route = PeerRoute();
    pass.sent = 0;
    for (auto& entry : m_subStreams) {
        // For each substream in request-id order, fresh data goes first and then its resends.
        entry.second->checkSendData(pass);
        entry.second->checkResendPackets(pass);
    }
    // All entries belong to one peer, so the first entry's peer id names it; nothing is counted
    // when the path is not split or no packet went on the route.
    if (pass.routed && pass.sent != 0)
        m_services->countSent(m_subStreams.begin()->second->getPeerId(), pass.sent);
}

void SubscriberInfo::subtractWeight(double weight) {
    m_curStreamNum -= weight;
    // Clamps at zero: with a total of 1.5 and a weight of 2, the total becomes 0, not -0.5.
    if (m_curStreamNum < 0)
        m_curStreamNum = 0;
}

void SubscriberInfo::checkRemoveSubStreamSubscribers(uint32_t now) {
    // erase returns the next iterator, so the loop advances by itself only when an entry stays.
    for (auto it = m_subStreams.begin(); it != m_subStreams.end();) {
        SubStreamSubscribeInfo* sub = it->second.get();
        if (!sub->isSendComplete(now)) {
            ++it;
            continue;
        }
        ZEL_LOG(0, TRANS_LOG_DEBUG, "[p2pSubscribe]",
                "RemovesubStreamSubscribers subStreamId %u, peerId: %llu, CurStreamNum %.1lf, "
                "CurTotalStreamNum %.1lf",
                it->first, static_cast<ull>(sub->getPeerId()), sub->getCurStreamNum(),
                m_curStreamNum);
        // The weight and the log come before erase, which destroys the entry that sub points to.
        subtractWeight(sub->getCurStreamNum());
        sub->checkPrintLog();
        it = m_subStreams.erase(it);
    }
}

void SubscriberInfo::removeSubstreamSubscribe(const std::string& resId, uint32_t requestId) {
    auto it = m_subStreams.find(requestId);
    // An unknown request id is ignored and nothing is subtracted.
    if (it == m_subStreams.end())
        return;
    SubStreamSubscribeInfo* sub = it->second.get();
    sub->checkPrintLog();
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[p2pSubscribe]",
            "removeSubstreamSubscribe fileName %s subStreamId %u CurStreamNum %lu "
            "CurTotalStreamNum %.1lf",
            resId.c_str(), requestId, static_cast<unsigned long>(sub->getCurStreamNum()),
            m_curStreamNum);
    subtractWeight(sub->getCurStreamNum());
    m_subStreams.erase(it);
}

void SubscriberInfo::addResendPackets(uint64_t peerId,
                                      uint32_t requestId,
                                      const std::vector<PeerAckPieceInfo>& pieces) {
    SubStreamSubscribeInfo* sub = getSubstreamSubscriber(requestId);
    // An acknowledgement for a request id that is already gone is logged and dropped.
    if (sub == nullptr) {
        ZEL_LOG(0, TRANS_LOG_DEBUG, "[p2p]",
                "onPeerDataAckMsg, not found requestId, peerId %llu requestId %u",
                static_cast<ull>(peerId), requestId);
        return;
    }
    // The set drops ids named by more than one piece and hands them over in ascending uint16
    // order.
    std::set<uint16_t> missing;
    for (const PeerAckPieceInfo& piece : pieces) {
        ZEL_LOG(0, TRANS_LOG_DEBUG, "[p2pSubscribe]",
                "getNeedResendPacketIds peerId %llu requestId %u startPktSeq %u maxPktId %u "
                "bitmap %u",
                static_cast<ull>(peerId), requestId, static_cast<unsigned>(piece.startPktSeq),
                static_cast<unsigned>(piece.maxPktId), piece.bitmap);
        // The bitmap has 32 positions; the positions of a wider window past
        // them have no bit and count as missing.
        for (uint32_t i = 0; i <= piece.maxPktId; ++i) {
            if (i < kBitmapBits && (piece.bitmap & (1u << i)) != 0)
                continue;
            // Example: startPktSeq 100, maxPktId 3 and bitmap 0b0101 skip 100 and 102 and add 101
            // and 103; the uint16 cast wraps, so startPktSeq 65535 with i 1 gives 0.
            uint16_t id = static_cast<uint16_t>(piece.startPktSeq + i);
            missing.insert(id);
            ZEL_LOG(0, TRANS_LOG_DEBUG, "[p2pSubscribe]",
                    "getNeedResendPacketIds peerId %llu requestId %u startPktSeq %u pktId %u "
                    "toSendPktId %u",
                    static_cast<ull>(peerId), requestId, static_cast<unsigned>(piece.startPktSeq),
                    i, static_cast<unsigned>(id));
        }
    }
    sub->addResendPackets(missing);
}

void SubscriberInfo::deleteAllSubStreamSubscribers() {
    // In request-id order, each writing its transfer line as it goes.
    for (auto& entry : m_subStreams) {
        // Each entry's weight leaves the total before the entry is destroyed; the clear afterwards
        // drops the emptied slots.
        subtractWeight(entry.second->getCurStreamNum());
        entry.second.reset();
    }
    m_subStreams.clear();
}

}  // namespace zel_ru2d
