#pragma once
// One upload worker thread. Range admission hands each peer to one worker
// (by its id) and posts that worker the peer's admitted range requests,
// cancellations, acknowledgements and leave notices; once per cycle (about
// every 10 ms while it serves anything) the worker takes its whole inbox,
// applies it to its subscribers, sends the due packets, removes finished
// substreams and every 5 s writes a status line. A range request wakes the
// worker at once; the rest wait for the next cycle, which comes within 10 ms
// while the worker serves. A worker with nothing to serve sleeps until a
// post wakes it or its status line is due.
//
// Only acknowledgements can be dropped: one that finds kInboxLimit messages
// waiting is counted and logged once a second. Range requests, removals and
// leave notices (a peer's own or the bad-peer assessor's kick) are always
// queued; admission bounds the requests and with them the leaves (one per
// peer it placed here), and a removal is queued only for a request this
// worker serves or awaits, and only once while it waits (the others of a
// peer served here still count in the status line).
//
// The inbox takes typed copies of the messages (any thread posts). The
// subscriber table is changed only by the worker thread, under the write lock
// of m_subscriberLock; the protocol thread reads the counts and the duplicate
// check under the read lock. The subscriber lock is taken before the pending
// requests' lock, the peer table's, the statistics' and the configuration's.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/inbox.h"
#include "base/mutex.h"
#include "base/thread_checker.h"
#include "base/xthread.h"
#include "protocol/node/peer_msgs.h"

namespace zel_ru2d {

class FileLocalMgr;
class SubscriberInfo;
class SingleP2PUploader;
struct UploadServices;

// A peer's leave notice as the workers need it.
struct PeerLeaveNotice {
    uint64_t peerId = 0;
};

// An acknowledgement as the workers need it: the decoded message's frame
// buffer and file name stay with the thread that decoded it.
struct PeerAckNotice {
    uint64_t peerId = 0;
    uint32_t requestId = 0;
    std::vector<PeerAckPieceInfo> pieces;
};

// What the protocol thread hands a worker: copies of the decoded messages,
// never frames to decode again. Acknowledgements, the bulk of them, travel
// inline; the rare requests and removals in a box of their own, so that an
// inbox entry stays small and the queue takes many per allocation.
using UploadWorkerMsg = std::variant<std::unique_ptr<const PeerRangeReq>,
                                     std::unique_ptr<const PeerRemoveRange>,
                                     PeerAckNotice,
                                     PeerLeaveNotice>;

// Hands each inbox message to the worker operation of its kind.
class SingleP2PUploaderProtocolHandler {
public:
    explicit SingleP2PUploaderProtocolHandler(SingleP2PUploader* uploader);
    void handle(const UploadWorkerMsg& msg);

private:
    void onPeerRangeReq(const PeerRangeReq& msg);
    void onPeerRemoveSubscribe(const PeerRemoveRange& msg);
    void onPeerDataAckMsg(const PeerAckNotice& msg);
    void onSubscriberLeave(const PeerLeaveNotice& msg);

    SingleP2PUploader* m_uploader;
};

class SingleP2PUploader : public zelTrans::XThread {
public:
    static constexpr uint32_t kCycleMs = 10;
    static constexpr uint32_t kSendPassMs = 10;
    static constexpr uint32_t kRemovePassMs = 100;
    static constexpr uint32_t kPrintMs = 5000;
    static constexpr size_t kInboxLimit = 256;
    static constexpr uint32_t kDropLogMs = 1000;

    SingleP2PUploader(FileLocalMgr* fileLocalMgr,
                      const std::string& name,
                      const UploadServices* services);
    // Stops and joins the thread (its stop deletes every subscriber); queued
    // messages are discarded.
    ~SingleP2PUploader() override;

    // ---- protocol thread (acknowledgements: the network thread too) ----
    void postPeerPieceSubcribeReq(const PeerRangeReq& req) EXCLUDES(m_pendingLock);
    void postPeerRemoveSubscribeReq(const PeerRemoveRange& msg)
        EXCLUDES(m_subscriberLock, m_pendingLock);
    void postPeerDataAckMsg(const PeerDataAckMsg& msg);
    void postPeerLeaveReq(uint64_t peerId);
    void postMsg(UploadWorkerMsg msg);
    // Acknowledgements dropped at a full inbox since start.
    uint64_t droppedCount() const { return m_dropped.load(); }
    // Whether the worker sleeps until a post or its status line (nothing to
    // serve).
    bool isIdle() const { return m_idle.load(); }
    // Non-zero when the request is served here or waits in the inbox.
    int isExistSubscriber(uint64_t peerId, uint32_t requestId)
        EXCLUDES(m_subscriberLock, m_pendingLock);
    double getCurStreamNum() EXCLUDES(m_subscriberLock, m_pendingLock);
    // Whether the peer has a subscriber here or a request in the inbox.
    bool servesPeer(uint64_t peerId) EXCLUDES(m_subscriberLock, m_pendingLock);
    double getCurTotalStreamNum() EXCLUDES(m_subscriberLock, m_pendingLock);
    // Adds to the outputs (the caller sums over workers); pending requests
    // are not included.
    void getCurStreamInfo(double& sum, double& max, uint32_t& subscribeNum, uint64_t& maxOwner)
        EXCLUDES(m_subscriberLock);
    const std::string& getThreadName() const { return m_threadName; }

    // ---- worker thread (a test may drive them while the thread is not running) ----
    void onThreadRun(unsigned int now) override;
    void onCreate() override {}
    void onStop() override;
    void checkHandlerRequest(uint32_t now);
    void checkSendData2Subscribers(uint32_t now) EXCLUDES(m_subscriberLock);
    void checkRemoveSubscribers(uint32_t now) EXCLUDES(m_subscriberLock);
    void checkPrintSingleUploadStatus(uint32_t now);
    void onPeerSubscribeReq(const PeerRangeReq& req) EXCLUDES(m_subscriberLock, m_pendingLock);
    void onPeerRemoveSubscribe(const PeerRemoveRange& msg)
        EXCLUDES(m_subscriberLock, m_pendingLock);
    void onPeerDataAckMsg(const PeerAckNotice& msg) EXCLUDES(m_subscriberLock);
    void onSubscriberLeave(uint64_t peerId) EXCLUDES(m_subscriberLock);
    // Deletes every subscriber (each substream writes its transfer line).
    void resetSingleP2PUploader() EXCLUDES(m_subscriberLock);

    // For tests.
    size_t subscriberCount() EXCLUDES(m_subscriberLock);
    uint32_t pendingReqNum() EXCLUDES(m_pendingLock);
    size_t inboxSize() const { return m_inbox.size(); }

    // Send passes that sent to at least one subscriber, their summed and
    // longest wall time in microseconds, and the substreams they went over
    // (for benchmarks: a pass must stay well inside the 10 ms cycle). Any
    // thread.
    struct PassTimes {
        uint64_t passes = 0;
        uint64_t totalUs = 0;
        uint64_t maxUs = 0;
        uint64_t substreams = 0;
    };
    PassTimes passTimes() const;

private:
    using RequestKey = std::pair<uint64_t, uint32_t>;

    FileLocalMgr* m_fileLocalMgr;
    const UploadServices* m_services;
    std::string m_threadName;

    SharedMutex m_subscriberLock ACQUIRED_BEFORE(m_pendingLock);
    // Written by the worker thread only.
    std::map<uint64_t, std::unique_ptr<SubscriberInfo>> m_subscribers GUARDED_BY(m_subscriberLock);

    Inbox<UploadWorkerMsg> m_inbox;

    Mutex m_pendingLock;
    // Range requests posted and not yet applied, so that a copy that arrives
    // before the worker took the first is still recognised as a duplicate.
    std::multiset<RequestKey> m_pendingReqs GUARDED_BY(m_pendingLock);
    // Removals queued and not yet applied: a repeat waits as the one copy.
    std::set<RequestKey> m_pendingRemovals GUARDED_BY(m_pendingLock);

    std::unique_ptr<SingleP2PUploaderProtocolHandler> m_handler;

    // Milliseconds from now until the next status line is due.
    uint32_t msToStatusLine(uint32_t now) const;
    // Whether a request of the peer waits in the inbox.
    bool awaitsPeer(uint64_t peerId) const REQUIRES(m_pendingLock);

    // Set by the worker before it sleeps with nothing to serve; a post then wakes
    // it (the flag is set before the worker's last look at the inbox, and a
    // post checks it after queuing, so one of the two sees the other).
    std::atomic<bool> m_idle{false};
    // Removals of a peer served here that were not queued (nothing to end,
    // or one already waiting); the status line counts them with the rest.
    std::atomic<uint32_t> m_removesNotQueued{0};
    std::atomic<uint64_t> m_dropped{0};
    std::atomic<uint64_t> m_droppedUnlogged{0};
    std::atomic<uint32_t> m_dropLogStamp{0};
    std::atomic<bool> m_dropLogged{false};

    // Written by the worker thread after each send pass.
    std::atomic<uint64_t> m_passes{0};
    std::atomic<uint64_t> m_passTotalUs{0};
    std::atomic<uint64_t> m_passMaxUs{0};
    std::atomic<uint64_t> m_passSubstreams{0};

    // Worker thread only:
    uint32_t m_lastSendPassStamp = 0;
    uint32_t m_lastRemovePassStamp = 0;
    uint32_t m_lastPrintStamp = 0;
    uint32_t m_addPieceCnt = 0;
    uint32_t m_removePieceCnt = 0;
    uint32_t m_peerLeaveCnt = 0;
};

}  // namespace zel_ru2d
