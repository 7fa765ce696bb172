#pragma once
// One upload worker thread. Range admission posts it admitted range
// requests, and every worker gets every cancellation, acknowledgement and
// leave notice; once per cycle (about every 10 ms, at once after a post) the
// worker takes its whole inbox, applies it to its subscribers, sends the due
// packets, removes finished substreams and every 5 s writes a status line.
//
// The inbox is guarded by m_msgMutex (any thread posts). The subscriber table
// is changed only by the worker thread, under the write lock of
// m_subscriberLock; the protocol thread reads the counts and the duplicate
// check under the read lock. The subscriber lock is taken before the peer
// table's, the statistics' and the configuration's locks.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>

#include "base/xthread.h"
#include "protocol/node/msgs_fwd.h"

namespace zel_ru2d {

class BaseMsg;
class FileLocalMgr;
class SubscriberInfo;
class SingleP2PUploader;
struct UploadServices;

// Dispatches the inbox's messages by their command to the worker.
class SingleP2PUploaderProtocolHandler {
public:
    using Handler = void (SingleP2PUploaderProtocolHandler::*)(BaseMsg* msg);

    explicit SingleP2PUploaderProtocolHandler(SingleP2PUploader* uploader);
    void addHandler(uint32_t cmd, Handler handler);
    // The command is the big-endian number at bytes 7-8 of the encoded frame.
    void handle(BaseMsg* msg);

private:
    void onPeerRangeReq(BaseMsg* msg);
    void onPeerRemoveSubscribe(BaseMsg* msg);
    void onPeerDataAckMsg(BaseMsg* msg);
    void onSubscriberLeave(BaseMsg* msg);

    SingleP2PUploader* m_uploader;
    std::map<uint32_t, Handler> m_handlers;
};

class SingleP2PUploader : public zelTrans::XThread {
public:
    static constexpr uint32_t kCycleMs = 10;
    static constexpr uint32_t kSendPassMs = 10;
    static constexpr uint32_t kRemovePassMs = 100;
    static constexpr uint32_t kPrintMs = 5000;

    SingleP2PUploader(FileLocalMgr* fileLocalMgr,
                      const std::string& name,
                      const UploadServices* services);
    // Stops and joins the thread (its stop deletes every subscriber); queued
    // messages are discarded.
    ~SingleP2PUploader() override;

    // ---- protocol thread ----
    void postPeerPieceSubcribeReq(const PeerRangeReq& req);
    void postPeerRemoveSubscribeReq(const PeerRemoveRange& msg);
    void postPeerDataAckMsg(const PeerDataAckMsg& msg);
    void postPeerLeaveReq(uint64_t peerId);
    // Takes ownership of msg; it is encoded here and freed after handling.
    void postMsg(BaseMsg* msg);
    // Non-zero when the request is served here or waits in the inbox.
    int isExistSubscriber(uint64_t peerId, uint32_t requestId);
    double getCurStreamNum();
    double getCurTotalStreamNum();
    // Adds to the outputs (the caller sums over workers); pending requests
    // are not included.
    void getCurStreamInfo(double& sum, double& max, uint32_t& subscribeNum, uint64_t& maxOwner);
    const std::string& getThreadName() const { return m_threadName; }

    // ---- worker thread (a test may drive them while the thread is not running) ----
    void onThreadRun(unsigned int now) override;
    void onCreate() override {}
    void onStop() override;
    void checkHandlerRequest(uint32_t now);
    void checkSendData2Subscribers(uint32_t now);
    void checkRemoveSubscribers(uint32_t now);
    void checkPrintSingleUploadStatus(uint32_t now);
    void onPeerSubscribeReq(const PeerRangeReq& req);
    void onPeerRemoveSubscribe(const PeerRemoveRange& msg);
    void onPeerDataAckMsg(const PeerDataAckMsg& msg);
    void onSubscriberLeave(uint64_t peerId);
    // Deletes every subscriber (each substream writes its transfer line).
    void resetSingleP2PUploader();

    // For tests.
    size_t subscriberCount();
    uint32_t pendingReqNum();

private:
    using RequestKey = std::pair<uint64_t, uint32_t>;

    FileLocalMgr* m_fileLocalMgr;
    const UploadServices* m_services;
    std::string m_threadName;

    std::shared_mutex m_subscriberLock;
    // Guarded by m_subscriberLock (written by the worker thread only):
    std::map<uint64_t, SubscriberInfo*> m_subscribers;

    std::recursive_mutex m_msgMutex;
    // Guarded by m_msgMutex:
    std::deque<BaseMsg*> m_msgQueue;
    // Range requests posted and not yet applied, so that a copy that arrives
    // before the worker took the first is still recognised as a duplicate.
    std::multiset<RequestKey> m_pendingReqs;

    std::unique_ptr<SingleP2PUploaderProtocolHandler> m_handler;

    // Worker thread only:
    uint32_t m_lastSendPassStamp = 0;
    uint32_t m_lastRemovePassStamp = 0;
    uint32_t m_lastPrintStamp = 0;
    uint32_t m_addPieceCnt = 0;
    uint32_t m_removePieceCnt = 0;
    uint32_t m_peerLeaveCnt = 0;
};

}  // namespace zel_ru2d
