#pragma once
// Range admission: the front of peer serving. A punched peer's range request
// is admitted or refused at once (duplicate, device overload, substream
// budget, running download, file and ranges) and answered with a
// PeerRangeRsp. Every peer is served by one upload worker: its admitted
// requests, its cancellations, acknowledgements and leave notices go to that
// worker only. A peer's first request picks the worker: the first in index
// order that serves fewer than kWorkerShare substreams, else the least
// loaded; the peer stays there while that worker serves it. The node's
// whole load so wakes one worker every 10 ms instead of four, and its packets
// leave in fuller batches; a cap raised beyond the share spreads over the
// others. It also tells the upload-rate controller how many substreams are
// in use.
//
// Protocol thread (the STUN socket's dispatch), except acknowledgements,
// which the network thread hands on too: the peer-to-worker table they read
// has a lock of its own. The workers start in the constructor and are
// stopped and joined by the destructor, which must run before anything they
// use is released (and after the network thread stopped).

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/mutex.h"
#include "base/thread_checker.h"
#include "core/node/stun_peer_sinks.h"
#include "protocol/node/peer_msgs.h"
#include "upload/upload_services.h"

namespace zel_ru2d {

class FileLocalMgr;
class SingleP2PUploader;

class P2PUploader : public IStunRangeAdmission {
public:
    // File sync requests that unknown resource ids may trigger: the same id
    // at most once per kFileSyncRepeatMs, and at most kFileSyncPerSecond in
    // any second, so a peer cannot flood the dispatcher.
    static constexpr uint32_t kFileSyncRepeatMs = 60000;
    static constexpr uint32_t kFileSyncPerSecond = 10;
    static constexpr size_t kFileSyncMemory = 1024;
    // Substreams a worker takes before the next one is used: the node-wide
    // cap by default (key 149), so one worker serves everything the node
    // admits at its defaults. Every serving worker wakes every cycle, and a
    // wake-up costs about what sending twenty datagrams does. A pass over
    // 100 substreams (200 new packets) takes about 0.3 ms on the bench's
    // machine, 3 to 8 ms on a 500 MHz router at 10 to 25 times that: inside
    // the 10 ms cycle. On a one-core router a second worker would not shorten
    // it (both passes share the core within the same cycle) and would add
    // its own wake-ups.
    static constexpr double kWorkerShare = 100;
    // The peer-to-worker table is swept of peers no worker serves any more
    // once it holds this many (and then at twice what the sweep left).
    static constexpr size_t kPeerTableSweep = 256;

    // The sources are copied; the workers use the copy until they stop.
    P2PUploader(FileLocalMgr* fileLocalMgr, const UploadServices& services);
    ~P2PUploader() override;
    P2PUploader(const P2PUploader&) = delete;
    P2PUploader& operator=(const P2PUploader&) = delete;

    // ---- IStunRangeAdmission (protocol thread; acknowledgements any) ----
    void onPeerRangeReq(const PeerRangeReq& req) override;
    void onPeerRemoveRange(const PeerRemoveRange& msg) override;
    // Any thread: the network thread hands acknowledgements on itself.
    void onPeerDataAckMsg(const PeerDataAckMsg& msg) override EXCLUDES(m_peerWorkerLock);
    bool takesAcksOnAnyThread() const override { return true; }
    void onPeerLeaveNet(uint64_t peerId) override;

    void onSubscriberLeave(uint64_t peerId) EXCLUDES(m_peerWorkerLock);
    uint32_t getCurUploadSubstreamNum();
    uint32_t getCurTotalSubstreamNum();
    void getCurUploadSubstreamInfo(uint32_t& curSubStreamCnt,
                                   uint32_t& curSubscribeCnt,
                                   uint32_t& maxSubStreamCnt,
                                   uint64_t& maxSubStreamOwner);
    // Stops every worker's thread.
    void leave();
    void onTimeout(uint32_t seconds, uint32_t now) {}

    // For tests.
    size_t workerCount() const { return m_singleUploaders.size(); }
    SingleP2PUploader* worker(uint32_t index) const;

    // The steps of admission.
    int isExistSubscriber(uint64_t peerId, uint32_t requestId);
    int calcSubscribeResult(const PeerRangeReq& req);
    int findRangeIsUpdate(const PeerRangeReq& req);
    // May clamp the request's last range end to the file.
    int findRangeFileResult(PeerRangeReq& req);
    void onAcceptSubscribeReq(const PeerRangeReq& req, bool alreadyServed);
    void onRejectSubscribeReq(const PeerRangeReq& req, PeerRangeRsp::Result result);
    void sendSubscribeRsp(const std::string& resId,
                          uint64_t peerId,
                          uint32_t taskId,
                          uint32_t requestId,
                          uint8_t result);
    // The worker that serves the peer, picked for a peer not served yet;
    // null without workers.
    SingleP2PUploader* selectSingleP2PUploader(uint64_t peerId, uint32_t& index)
        EXCLUDES(m_peerWorkerLock);
    // The worker that serves the peer; null when none does. Any thread.
    SingleP2PUploader* workerFor(uint64_t peerId) EXCLUDES(m_peerWorkerLock);
    size_t peerTableSize() const EXCLUDES(m_peerWorkerLock) {
        MutexLock guard(m_peerWorkerLock);
        return m_peerWorker.size();
    }

private:
    // Bound to the protocol thread on its first checked call.
    ThreadChecker m_threadChecker{ThreadChecker::Binding::OnFirstUse};
    void createSingleP2PUploader();
    void deleteSingleP2PUploader();
    void resetP2PUploader();
    void requestFileSync(const std::string& resId, int reason);

    FileLocalMgr* m_fileLocalMgr;
    // Filled by the constructor, emptied by the destructor only: the network
    // thread reads it without a lock (it stops before admission is deleted).
    std::map<uint32_t, std::unique_ptr<SingleP2PUploader>> m_singleUploaders;
    UploadServices m_services;
    // Which worker serves which peer: changed on the protocol thread, read
    // there and by the network thread's acknowledgements. The lock is taken
    // before a worker's own locks (a sweep asks the workers), never after.
    mutable Mutex m_peerWorkerLock;
    std::unordered_map<uint64_t, uint32_t> m_peerWorker GUARDED_BY(m_peerWorkerLock);
    size_t m_peerSweepAt GUARDED_BY(m_peerWorkerLock) = kPeerTableSweep;
    void sweepPeerTable() REQUIRES(m_peerWorkerLock);

    // The file sync limiter (protocol thread).
    std::map<std::string, uint32_t> m_fileSyncStamps;
    uint32_t m_fileSyncSecond = 0;
    uint32_t m_fileSyncInSecond = 0;
};

}  // namespace zel_ru2d
