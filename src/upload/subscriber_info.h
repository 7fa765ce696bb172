#pragma once
// The substreams of one peer in one upload worker, keyed by request id. It
// sends their packets on the worker's send pass, applies the peer's
// acknowledgements, removes the complete ones on the removal pass and the
// cancelled ones at once, and keeps the peer's substream count.
//
// Owned by its worker; used on the worker's thread, except the count and the
// request-id lookup, which the protocol thread reads under the worker's read
// lock while the worker changes the table only under its write lock.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "protocol/node/peer_msgs.h"
#include "upload/upload_services.h"

namespace zel_ru2d {

class FileLocalMgr;
class SubStreamSubscribeInfo;
struct UploadServices;

class SubscriberInfo {
public:
    // An acknowledgement bitmap describes at most this many packets.
    static constexpr uint32_t kBitmapBits = 32;

    SubscriberInfo(FileLocalMgr* fileLocalMgr, const UploadServices* services);
    ~SubscriberInfo();
    SubscriberInfo(const SubscriberInfo&) = delete;
    SubscriberInfo& operator=(const SubscriberInfo&) = delete;

    void onPeerSubcribeReq(const PeerRangeReq& req);
    SubStreamSubscribeInfo* addSubstreamSubscriber(const PeerRangeReq& req);
    SubStreamSubscribeInfo* getSubstreamSubscriber(uint32_t requestId);
    int isExixtSubstream(uint32_t requestId) const;

    void checkSendData(uint32_t now);
    // One send pass of this peer's substreams. Where the services split the
    // send path, the route is looked up at most once, at the peer's first
    // packet due in the pass (none when nothing is due), and the packets are
    // counted for the peer once.
    void checkSendData(SendPass& pass);
    // Its substreams' next packets into the processor's caches.
    void prefetchNext() const;
    void checkRemoveSubStreamSubscribers(uint32_t now);
    void removeSubstreamSubscribe(const std::string& resId, uint32_t requestId);
    void addResendPackets(uint64_t peerId,
                          uint32_t requestId,
                          const std::vector<PeerAckPieceInfo>& pieces);
    void deleteAllSubStreamSubscribers();

    bool isEmpty() const { return m_subStreams.empty(); }
    double getCurStreamNum() const { return m_curStreamNum; }
    double getCurTotalStreamNum() const { return m_curStreamNum; }
    uint32_t getCurSubscribeNum() const { return static_cast<uint32_t>(m_subStreams.size()); }

private:
    void subtractWeight(double weight);

    FileLocalMgr* m_fileLocalMgr;
    const UploadServices* m_services;
    std::map<uint32_t, std::unique_ptr<SubStreamSubscribeInfo>> m_subStreams;
    double m_curStreamNum = 0;
};

}  // namespace zel_ru2d
