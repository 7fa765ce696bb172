/*
 * Admits or refuses peers' range subscription requests and hands each admitted peer's traffic to
 * one worker in a pool of upload threads. onPeerRangeReq runs its checks in a fixed order:
 * duplicate, device overload, substream caps, running download, then the resource file and its
 * ranges. Every path ends in exactly one PeerRangeRsp sent through the copied services. The pool
 * is built once, keyed 0 to n-1, and a mutex-guarded peer-to-worker table pins each peer to the
 * worker picked for its first request, so removals, acknowledgements and leaves reach only that
 * worker. Missing or damaged files trigger file sync requests through a rate limiter kept in
 * member maps.
 */
#include "upload/p2p_uploader.h"

#include <algorithm>

#include "base/log_file.h"
#include "base/peer_stats_id.h"
#include "cache/file_local_mgr.h"
#include "core/server_config.h"
#include "upload/single_p2p_uploader.h"

namespace zel_ru2d {

namespace {
using ull = unsigned long long;
// The cache file's header cannot be read.
const long long kFileHeadDamaged = -20015;
}  // namespace

P2PUploader::P2PUploader(FileLocalMgr* fileLocalMgr, const UploadServices& services)
    : m_fileLocalMgr(fileLocalMgr), m_services(services) {
    // The workers start here, before any request can arrive, so every later lookup sees a fixed
    // table.
    createSingleP2PUploader();
}

P2PUploader::~P2PUploader() {
    resetP2PUploader();
}

void P2PUploader::createSingleP2PUploader() {
    // Repeated calls do not add a second set of workers.
    if (!m_singleUploaders.empty())
        return;
    // With a key of zero the table stays empty, and selectSingleP2PUploader then returns null, so
    // an accepted request is answered but posted nowhere.
    uint32_t n = upload::serverKey(ServerConfig::KEY_P2P_SEND_THREAD_NUM);
    for (uint32_t i = 0; i < n; ++i) {
        std::string name = "SigP2PUper" + std::to_string(i);
        ZEL_LOG(0, TRANS_LOG_NOTICE, "[p2p]", "start SingleP2PUploader thread, %s", name.c_str());
        auto worker = std::make_unique<SingleP2PUploader>(m_fileLocalMgr, name, &m_services);
        worker->startThread();
        m_singleUploaders[i] = std::move(worker);
    }
}

void P2PUploader::deleteSingleP2PUploader() {
    // In index order.
    for (auto& entry : m_singleUploaders)
        entry.second.reset();
    // Each worker is destroyed first, then its slot is removed, so no entry is left holding a null
    // pointer.
    m_singleUploaders.clear();
}

void P2PUploader::resetP2PUploader() {
    deleteSingleP2PUploader();
    ZEL_LOG(0, TRANS_LOG_NOTICE, "[p2p]", "resetP2PUploader");
}

void P2PUploader::leave() {
    ZEL_LOG(0, TRANS_LOG_NOTICE, "[p2p]", "P2PUploader::leave stop stopSingleP2PUploader thread");
    // The workers stay in the table after their threads stop, so worker() and workerFor still find
    // them and a caller can drive their cycles itself.
    for (auto& entry : m_singleUploaders)
        entry.second->stopThread();
}

SingleP2PUploader* P2PUploader::worker(uint32_t index) const {
    auto it = m_singleUploaders.find(index);
    return it != m_singleUploaders.end() ? it->second.get() : nullptr;
}

void P2PUploader::onPeerRangeReq(const PeerRangeReq& in) {
    ZEL_CHECK_THREAD(m_threadChecker);
    // A copy, because findRangeFileResult clamps range ends in place.
    PeerRangeReq req(in);
    upload::statInc(PS_RANGE_REQ_CNT);
    // A duplicate is answered as accepted but not posted again, and it is counted under -20203; it
    // skips every later check, including the caps.
    if (isExistSubscriber(req.srcPeerId, req.m_requestId) != 0) {
        ZEL_LOG(0, TRANS_LOG_DEBUG, "[p2pSubscribe]", "peerId %llu requestId %u is exist",
                static_cast<ull>(req.srcPeerId), req.m_requestId);
        onAcceptSubscribeReq(req, true);
        upload::errorCode(-20203);
        return;
    }
    // The overload check runs only when key 171 is set and an overload callback was given; without
    // either, an overloaded device still admits.
    if (upload::serverKey(ServerConfig::KEY_SYS_BAD_DEVICE_SUBSCRIBE_SWITCH) != 0 &&
        m_services.isSysOverload && m_services.isSysOverload()) {
        onRejectSubscribeReq(req, PeerRangeRsp::kOverloaded);
        return;
    }
    if (calcSubscribeResult(req) != 0) {
        onRejectSubscribeReq(req, PeerRangeRsp::kNoCapacity);
        return;
    }
    if (findRangeIsUpdate(req) != 0) {
        onRejectSubscribeReq(req, PeerRangeRsp::kRangeNotReady);
        return;
    }
    // Only kNoResource or kRangeNotReady come back from the file step, so the cast stays within
    // the response's results.
    int result = findRangeFileResult(req);
    if (result != 0) {
        onRejectSubscribeReq(req, static_cast<PeerRangeRsp::Result>(result));
        return;
    }
    onAcceptSubscribeReq(req, false);
}

int P2PUploader::isExistSubscriber(uint64_t peerId, uint32_t requestId) {
    // Only the peer's own worker can hold its requests.
    SingleP2PUploader* worker = workerFor(peerId);
    // A peer with no table entry has no worker, so it cannot hold a duplicate.
    return worker != nullptr && worker->isExistSubscriber(peerId, requestId) != 0 ? 1 : 0;
}

int P2PUploader::calcSubscribeResult(const PeerRangeReq& req) {
    uint32_t budget =
        m_services.substreamBudget
            ? m_services.substreamBudget()
            : upload::serverKey(ServerConfig::KEY_UPLINK_DEFAULT_SUPPORT_SUBSTREAM_NUM);
    uint32_t used = getCurUploadSubstreamNum();
    uint32_t maxTotal = upload::serverKey(ServerConfig::KEY_UPLINK_MAX_TOTAL_SUPPORT_SUBSTREAM_NUM);
    uint32_t total = getCurTotalSubstreamNum();
    int canNotAccept = 0;
    // The node-wide total cap is tested before the upload budget, and only it records -20204.
    // Example: maxTotal 100 with 100 in use gives 100 < 101, so the request is refused. With a
    // budget of 30 and 30 in use, it is refused without that code.
    if (maxTotal < total + 1) {
        upload::errorCode(-20204);
        canNotAccept = 1;
    } else if (budget < used + 1) {
        canNotAccept = 1;
    }
    ZEL_LOG(0, TRANS_LOG_INFO, "[p2pSubscribe]",
            "calcSubscribeResult from %llu m_requestId %u m_taskId %u m_resId %s  reqStreamNum 1 "
            "sumUploadStreamNum %u curTheoryStreamNum %u sumTotalStreamNum %u MaxTotalstreamNum %u "
            "canNotAccept %d",
            static_cast<ull>(req.srcPeerId), req.m_requestId, req.m_taskId, req.m_resId.c_str(),
            used, budget, total, maxTotal, canNotAccept);
    return canNotAccept;
}

int P2PUploader::findRangeIsUpdate(const PeerRangeReq& req) {
    // Returns the kRangeNotReady value while a download task exists for the id, since the cached
    // file may still change.
    if (m_services.isExistTask && m_services.isExistTask(req.m_resId))
        return PeerRangeRsp::kRangeNotReady;
    return 0;
}

void P2PUploader::requestFileSync(const std::string& resId, int reason) {
    if (!m_services.fileSyncReq)
        return;
    uint32_t now = m_services.now();
    // Windows of 1000 ms on services.now(); unsigned subtraction keeps the test valid across a
    // wrap of the clock. The first call after the window starts at 0 opens a fresh window, for
    // example at now 5000.
    if (now - m_fileSyncSecond >= 1000) {
        m_fileSyncSecond = now;
        m_fileSyncInSecond = 0;
    }
    // The per-second count is tested before the per-id stamp, and a refused request records no
    // stamp, so it can be retried in a later window.
    if (m_fileSyncInSecond >= kFileSyncPerSecond)
        return;
    auto it = m_fileSyncStamps.find(resId);
    if (it != m_fileSyncStamps.end() && now - it->second < kFileSyncRepeatMs)
        return;
    // Only a new id can grow the table, so the bound of kFileSyncMemory entries holds. The
    // fallback erases the smallest key in map order.
    if (it == m_fileSyncStamps.end() && m_fileSyncStamps.size() >= kFileSyncMemory) {
        // Forget the stale entries; if none is stale, the oldest-keyed one.
        for (auto s = m_fileSyncStamps.begin(); s != m_fileSyncStamps.end();) {
            if (now - s->second >= kFileSyncRepeatMs)
                s = m_fileSyncStamps.erase(s);
            else
                ++s;
        }
        if (m_fileSyncStamps.size() >= kFileSyncMemory)
            m_fileSyncStamps.erase(m_fileSyncStamps.begin());
    }
    m_fileSyncStamps[resId] = now;
    // Only requests that are actually sent count toward the ten per second.
    ++m_fileSyncInSecond;
    m_services.fileSyncReq(resId, reason);
}

int P2PUploader::findRangeFileResult(PeerRangeReq& req) {
    // The id comes from a peer: only a well-formed id may name a cache file,
    // and only such an id is worth asking the dispatcher about.
    if (!FileLocalMgr::isValidResId(req.m_resId)) {
        ZEL_LOG(0, TRANS_LOG_ERROR, "[p2pSubscribe]",
                "invalid resId srcPeerId %llu m_requestId %u m_taskId %u",
                static_cast<ull>(req.srcPeerId), req.m_requestId, req.m_taskId);
        return PeerRangeRsp::kNoResource;
    }
    // A missing file asks for a sync with reason 1; a malformed id asked for none.
    if (m_fileLocalMgr == nullptr || !m_fileLocalMgr->isFileExist(req.m_resId)) {
        requestFileSync(req.m_resId, 1);
        return PeerRangeRsp::kNoResource;
    }
    long long size = m_fileLocalMgr->getFileSize(req.m_resId);
    if (size <= 0) {
        // A damaged header deletes the cache file and asks for a sync with reason 3. Any other
        // non-positive size only records the size as the error code.
        if (size == kFileHeadDamaged) {
            upload::statInc(PS_DELETED_FILES);
            m_fileLocalMgr->delFile(req.m_resId);
            requestFileSync(req.m_resId, 3);
        }
        ZEL_LOG(0, TRANS_LOG_ERROR, "[p2pSubscribe]",
                "GetFileSize failed srcPeerId %llu m_requestId %u m_taskId %u m_resId %s ret %ld",
                static_cast<ull>(req.srcPeerId), req.m_requestId, req.m_taskId, req.m_resId.c_str(),
                static_cast<long>(size));
        upload::errorCode(static_cast<int32_t>(size));
        return PeerRangeRsp::kNoResource;
    }
    // The last valid byte offset, safe because size is positive here. A 10000-byte file gives last
    // 9999.
    uint64_t last = static_cast<uint64_t>(size) - 1;
    uint64_t sum = 0;
    for (auto& range : req.m_ranges) {
        uint64_t start = range.first;
        uint64_t end = range.second;
        // Each range that runs past the end is clamped in the request itself. {0, 10000} becomes
        // {0, 9999}, records -20302, and is still accepted. {20000, 20010} is refused, since it
        // starts past the end.
        if (end > last) {
            upload::errorCode(-20302);
            ZEL_LOG(0, TRANS_LOG_ERROR, "[p2pSubscribe]",
                    "peerRangeError srcPeerId %llu m_requestId %u m_taskId %u m_resId %s "
                    "rangeStart:%llu, rangeEnd:%llu fileSize:%lld",
                    static_cast<ull>(req.srcPeerId), req.m_requestId, req.m_taskId,
                    req.m_resId.c_str(), static_cast<ull>(start), static_cast<ull>(end), size);
            // Served up to the file's end; a range that starts past it has
            // nothing to serve.
            if (start > last)
                return PeerRangeRsp::kRangeNotReady;
            end = last;
            range.second = last;
        }
        // Adds end minus start, so {0, 9999} adds 9999. A reversed range returns right after, so
        // its wrapped difference is never recorded.
        sum += end - start;
        if (end < start) {
            upload::errorCode(-20301);
            ZEL_LOG(0, TRANS_LOG_ERROR, "[p2pSubscribe]",
                    "peerRangeError srcPeerId %llu m_requestId %u m_taskId %u m_resId %s "
                    "rangeStart:%llu, rangeEnd:%llu",
                    static_cast<ull>(req.srcPeerId), req.m_requestId, req.m_taskId,
                    req.m_resId.c_str(), static_cast<ull>(start), static_cast<ull>(end));
            return PeerRangeRsp::kRangeNotReady;
        }
    }
    // The byte total is counted only when every range passed.
    upload::statInc(PS_RANGE_REQ_SIZE, sum);
    return 0;
}

void P2PUploader::onAcceptSubscribeReq(const PeerRangeReq& req, bool alreadyServed) {
    upload::statInc(PS_RANGE_SUC_CNT);
    if (!alreadyServed) {
        // The index chosen is not used here.
        uint32_t index = 0;
        if (SingleP2PUploader* worker = selectSingleP2PUploader(req.srcPeerId, index))
            worker->postPeerPieceSubcribeReq(req);
    }
    // The peer is marked active on every accept, duplicates included.
    if (m_services.markPeerActive)
        m_services.markPeerActive(req.srcPeerId, m_services.now());
    sendSubscribeRsp(req.m_resId, req.srcPeerId, req.m_taskId, req.m_requestId,
                     PeerRangeRsp::kAccepted);
}

void P2PUploader::onRejectSubscribeReq(const PeerRangeReq& req, PeerRangeRsp::Result result) {
    upload::statInc(PS_RANGE_FAIL_CNT);
    // kOverloaded and any other result hit the default branch and record no error code, only the
    // failure count.
    switch (result) {
        case PeerRangeRsp::kNoCapacity:
            upload::errorCode(-20200);
            upload::statInc(PS_STREAM_LIMIT_REJECT_CNT);
            break;
        case PeerRangeRsp::kNoResource:
            upload::errorCode(-20201);
            break;
        case PeerRangeRsp::kRangeNotReady:
            upload::errorCode(-20202);
            break;
        default:
            break;
    }
    sendSubscribeRsp(req.m_resId, req.srcPeerId, req.m_taskId, req.m_requestId, result);
}

void P2PUploader::sendSubscribeRsp(const std::string& resId,
                                   uint64_t peerId,
                                   uint32_t taskId,
                                   uint32_t requestId,
                                   uint8_t result) {
    PeerRangeRsp rsp;
    // The response carries this node's own id; the requesting peer is only the destination passed
    // to send.
    rsp.peerId = upload::myPeerId();
    rsp.requestId = requestId;
    rsp.taskId = taskId;
    rsp.m_resId = resId;
    rsp.result = result;
    rsp.seq = 0;
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[p2pSubscribe]",
            "send PeerRangeRsp to %llu taskId %lu requestId %lu m_resId %s result %u",
            static_cast<ull>(peerId), static_cast<unsigned long>(taskId),
            static_cast<unsigned long>(requestId), resId.c_str(), static_cast<unsigned>(result));
    m_services.send(peerId, rsp);
}

SingleP2PUploader* P2PUploader::selectSingleP2PUploader(uint64_t peerId, uint32_t& index) {
    if (m_singleUploaders.empty())
        return nullptr;
    // Only this thread changes the table: what the first look found stands
    // until the second.
    bool known = false;
    {
        // The lock is released before the load scan, so the workers' own locks are never taken
        // while it is held on this path.
        MutexLock guard(m_peerWorkerLock);
        auto it = m_peerWorker.find(peerId);
        if (it != m_peerWorker.end()) {
            index = it->second;
            known = true;
        }
    }
    if (!known) {
        // The first worker below its share, else the least loaded.
        double least = 0;
        for (auto& entry : m_singleUploaders) {
            double load = entry.second->getCurStreamNum();
            // Example: with loads 100, 100, 90, 0, index 2 is taken at the break. With loads 150,
            // 120, 130, 110 no worker is under its share, and index 3 has the least load. Ties
            // keep the lower index because the comparison is strict. Index 0 seeds the minimum,
            // and it always exists in a non-empty table.
            if (load < kWorkerShare) {
                index = entry.first;
                break;
            }
            if (entry.first == 0 || load < least) {
                least = load;
                index = entry.first;
            }
        }
        MutexLock guard(m_peerWorkerLock);
        // The sweep runs only before a new peer is inserted, so the table grows to the threshold
        // between sweeps.
        if (m_peerWorker.size() >= m_peerSweepAt)
            sweepPeerTable();
        m_peerWorker[peerId] = index;
    }
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[p2pSubscribe]", "select single thread %u", index);
    // A known peer returns to its worker even when that worker is over its share.
    return m_singleUploaders.at(index).get();
}

void P2PUploader::sweepPeerTable() {
    for (auto it = m_peerWorker.begin(); it != m_peerWorker.end();) {
        // Runs with the table lock held and asks each worker, which is the lock order the header
        // requires.
        if (m_singleUploaders.at(it->second)->servesPeer(it->first))
            ++it;
        else
            it = m_peerWorker.erase(it);
    }
    // Example: a sweep that leaves 200 peers sets the next sweep at 400; one that leaves 0 sets it
    // at 256.
    m_peerSweepAt = std::max(kPeerTableSweep, 2 * m_peerWorker.size());
}

SingleP2PUploader* P2PUploader::workerFor(uint64_t peerId) {
    MutexLock guard(m_peerWorkerLock);
    auto it = m_peerWorker.find(peerId);
    if (it == m_peerWorker.end())
        return nullptr;
    auto worker = m_singleUploaders.find(it->second);
    return worker != m_singleUploaders.end() ? worker->second.get() : nullptr;
}

void P2PUploader::onPeerRemoveRange(const PeerRemoveRange& msg) {
    ZEL_CHECK_THREAD(m_threadChecker);
    // Requests from a peer with no worker are dropped without a reply.
    if (SingleP2PUploader* worker = workerFor(msg.peerId))
        worker->postPeerRemoveSubscribeReq(msg);
}

void P2PUploader::onPeerDataAckMsg(const PeerDataAckMsg& msg) {
    // No thread check: the network thread's acknowledgements come here too.
    if (SingleP2PUploader* worker = workerFor(msg.peerId))
        worker->postPeerDataAckMsg(msg);
}

void P2PUploader::onPeerLeaveNet(uint64_t peerId) {
    ZEL_CHECK_THREAD(m_threadChecker);
    onSubscriberLeave(peerId);
}

void P2PUploader::onSubscriberLeave(uint64_t peerId) {
    ZEL_CHECK_THREAD(m_threadChecker);
    // The worker is looked up before the entry is erased, so the leave still reaches it; the
    // peer's next request is placed anew.
    if (SingleP2PUploader* worker = workerFor(peerId))
        worker->postPeerLeaveReq(peerId);
    MutexLock guard(m_peerWorkerLock);
    m_peerWorker.erase(peerId);
}

uint32_t P2PUploader::getCurUploadSubstreamNum() {
    double sum = 0;
    for (auto& entry : m_singleUploaders)
        sum += entry.second->getCurStreamNum();
    // Summed as doubles and truncated once at the end, so fractional loads such as 0.5 and 0.7
    // give 1.
    return static_cast<uint32_t>(sum);
}

uint32_t P2PUploader::getCurTotalSubstreamNum() {
    double sum = 0;
    for (auto& entry : m_singleUploaders)
        sum += entry.second->getCurTotalStreamNum();
    // This total, not the upload sum, is the figure compared with the node-wide cap in
    // calcSubscribeResult.
    return static_cast<uint32_t>(sum);
}

void P2PUploader::getCurUploadSubstreamInfo(uint32_t& curSubStreamCnt,
                                            uint32_t& curSubscribeCnt,
                                            uint32_t& maxSubStreamCnt,
                                            uint64_t& maxSubStreamOwner) {
    curSubStreamCnt = 0;
    curSubscribeCnt = 0;
    maxSubStreamCnt = 0;
    maxSubStreamOwner = 0;
    double sum = 0;
    double max = 0;
    for (auto& entry : m_singleUploaders)
        entry.second->getCurStreamInfo(sum, max, curSubscribeCnt, maxSubStreamOwner);
    curSubStreamCnt = static_cast<uint32_t>(sum);
    maxSubStreamCnt = static_cast<uint32_t>(max);
}

}  // namespace zel_ru2d
