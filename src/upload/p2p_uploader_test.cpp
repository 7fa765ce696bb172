#include "upload/p2p_uploader.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/peer_stats_id.h"
#include "base/utils.h"
#include "support/wait.h"
#include "upload/serve_test_util.h"
#include "upload/single_p2p_uploader.h"

namespace zel_ru2d {
namespace {

using namespace servetest;
using support::waitUntil;

// Four real workers; substreams stay until the test ends (key 137 long).
class Admission : public ::testing::Test {
public:
    void SetUp() override {
        env.setKey(ServerConfig::KEY_UPLINK_RESEND_TIME, 600000);
        rec.wire(services, false);
        services.substreamBudget = [this] { return budget; };
        services.isSysOverload = [this] { return overloaded; };
        services.isExistTask = [this](const std::string& id) { return downloading.count(id) != 0; };
        file = env.addFile(31, 10000);
    }
    void start() { uploader.reset(new P2PUploader(&env.files, services)); }
    // The answer to the last request.
    uint8_t ask(uint64_t peer,
                uint32_t requestId,
                const std::string& id,
                std::map<uint64_t, uint64_t> ranges) {
        size_t before = rsps();
        uploader->onPeerRangeReq(rangeReq(peer, requestId, id, std::move(ranges)));
        std::lock_guard<std::mutex> g(rec.lock);
        EXPECT_EQ(rec.rsps.size(), before + 1);
        EXPECT_EQ(rec.rsps.back().to, peer);
        EXPECT_EQ(rec.rsps.back().requestId, requestId);
        return rec.rsps.back().result;
    }
    // Every worker has taken its requests from its inbox.
    bool drained() {
        for (uint32_t i = 0; i < uploader->workerCount(); ++i)
            if (uploader->worker(i)->pendingReqNum() != 0)
                return false;
        return true;
    }
    size_t rsps() {
        std::lock_guard<std::mutex> g(rec.lock);
        return rec.rsps.size();
    }

    ServeEnv env;
    Recorder rec;
    UploadServices services;
    uint32_t budget = 30;
    bool overloaded = false;
    std::set<std::string> downloading;
    std::string file;
    std::unique_ptr<P2PUploader> uploader;
};

TEST_F(Admission, ResultsAndTheirSideEffects) {
    struct Case {
        const char* name;
        std::function<std::string(Admission&)> setup;  // gives the resource id
        std::map<uint64_t, uint64_t> ranges;
        uint8_t result;
        std::map<int32_t, uint32_t> errors;
        std::vector<std::pair<std::string, int>> syncs;  // "" stands for the id
    };
    const Case cases[] = {
        {"accepted", [](Admission& a) { return a.file; }, {{0, 9999}}, 0, {}, {}},
        {"no ranges", [](Admission& a) { return a.file; }, {}, 0, {}, {}},
        {"missing file",
         [](Admission&) { return cachetest::resId(99); },
         {{0, 9}},
         2,
         {{-20201, 1}},
         {{"", 1}}},
        {"unreadable header",
         [](Admission& a) { return a.env.addBrokenFile(98); },
         {{0, 9}},
         2,
         {{-20201, 1}, {-20015, 1}},
         {{"", 3}}},
        // A malformed id never reaches the cache or the dispatcher.
        {"malformed id",
         [](Admission&) { return std::string("../../etc/passwd"); },
         {{0, 9}},
         2,
         {{-20201, 1}},
         {}},
        {"download running",
         [](Admission& a) {
             a.downloading.insert(a.file);
             return a.file;
         },
         {{0, 9}},
         3,
         {{-20202, 1}},
         {}},
        {"reversed range",
         [](Admission& a) { return a.file; },
         {{10, 5}},
         3,
         {{-20202, 1}, {-20301, 1}},
         {}},
        {"reversed second range",
         [](Admission& a) { return a.file; },
         {{0, 5}, {10, 5}},
         3,
         {{-20202, 1}, {-20301, 1}},
         {}},
        {"range to the file end",
         [](Admission& a) { return a.file; },
         {{0, 10000}},
         0,
         {{-20302, 1}},
         {}},
        {"range starting past the file",
         [](Admission& a) { return a.file; },
         {{20000, 20010}},
         3,
         {{-20302, 1}, {-20202, 1}},
         {}},
        {"overloaded with key 171",
         [](Admission& a) {
             a.overloaded = true;
             a.env.setKey(ServerConfig::KEY_SYS_BAD_DEVICE_SUBSCRIBE_SWITCH, 1);
             return a.file;
         },
         {{0, 9}},
         4,
         {},
         {}},
        {"overloaded without key 171",
         [](Admission& a) {
             a.overloaded = true;
             return a.file;
         },
         {{0, 9}},
         0,
         {},
         {}},
        {"no budget",
         [](Admission& a) {
             a.budget = 0;
             return a.file;
         },
         {{0, 9}},
         1,
         {{-20200, 1}},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        env.setKey(ServerConfig::KEY_SYS_BAD_DEVICE_SUBSCRIBE_SWITCH, 0);
        budget = 30;
        overloaded = false;
        downloading.clear();
        rec.syncs.clear();
        StatsMgr::instance()->takeMinute();
        start();
        std::string id = c.setup(*this);
        EXPECT_EQ(ask(5, 1, id, c.ranges), c.result);
        EXPECT_EQ(env.errors(), c.errors);
        std::vector<std::pair<std::string, int>> syncs;
        for (auto s : c.syncs)
            syncs.emplace_back(s.first.empty() ? id : s.first, s.second);
        EXPECT_EQ(rec.syncs, syncs);
        if (std::string(c.name) == "unreadable header") {
            EXPECT_FALSE(env.files.isFileExist(id)) << "the broken file is deleted";
        }
        uploader.reset();
    }
}

TEST_F(Admission, RangePastTheFileIsServedUpToItsEnd) {
    start();
    EXPECT_EQ(ask(5, 1, file, {{9000, 20000}}), 0);
    ASSERT_TRUE(waitUntil([&] { return rec.packetCount() == 1; }));
    std::lock_guard<std::mutex> g(rec.lock);
    EXPECT_EQ(rec.packets[0].offset, 9000u);
    EXPECT_EQ(rec.packets[0].data, cachetest::dataOf(31, 9000, 1000));
}

TEST_F(Admission, APeerStaysOnOneWorkerAndWorkersFillInTurn) {
    const uint32_t share = static_cast<uint32_t>(P2PUploader::kWorkerShare);
    // Room beyond one worker's share, which may be the node's whole default.
    budget = share + 10;
    env.setKey(ServerConfig::KEY_UPLINK_MAX_TOTAL_SUPPORT_SUBSTREAM_NUM, share + 10);
    start();
    ASSERT_EQ(uploader->workerCount(), 4u);
    // Peer 5's three requests and peers 100.. with one each fill worker 0 up
    // to its share; the next peer goes to worker 1, and so does peer 5's
    // fourth request (its worker is full, but a peer stays where it is).
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(ask(5, i, file, {{0, 9}}), 0);
    for (uint32_t p = 0; p < share - 3; ++p)
        EXPECT_EQ(ask(100 + p, 0, file, {{0, 9}}), 0);
    ASSERT_TRUE(waitUntil([&] { return drained(); }));
    EXPECT_EQ(ask(6, 0, file, {{0, 9}}), 0);
    EXPECT_EQ(ask(5, 3, file, {{0, 9}}), 0);
    ASSERT_TRUE(waitUntil([&] { return drained(); }));
    EXPECT_EQ(uploader->getCurUploadSubstreamNum(), share + 2);
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_TRUE(uploader->worker(0)->isExistSubscriber(5, i)) << i;
    EXPECT_TRUE(uploader->worker(1)->isExistSubscriber(6, 0));
    EXPECT_EQ(uploader->worker(0)->subscriberCount(), share - 2);
    EXPECT_EQ(uploader->worker(1)->subscriberCount(), 1u);
    EXPECT_EQ(uploader->worker(2)->subscriberCount(), 0u);
    uint32_t cur, subs, max;
    uint64_t owner;
    uploader->getCurUploadSubstreamInfo(cur, subs, max, owner);
    EXPECT_EQ(cur, share + 2);
    EXPECT_EQ(subs, share + 2);
    EXPECT_EQ(max, 4u);
    EXPECT_EQ(owner, 5u);
    // Acknowledgements and the leave reach the peer's worker only; the
    // other workers were never woken and sleep.
    PeerDataAckMsg ack;
    ack.peerId = 6;
    ack.requestId = 0;
    ack.m_pieceInfo.push_back({0, 0, 1});
    uploader->onPeerDataAckMsg(ack);
    uploader->onPeerLeaveNet(5);
    ASSERT_TRUE(waitUntil([&] { return uploader->worker(0)->subscriberCount() == share - 3; }));
    EXPECT_EQ(uploader->worker(1)->subscriberCount(), 1u);
    EXPECT_TRUE(uploader->worker(2)->isIdle());
    EXPECT_TRUE(uploader->worker(3)->isIdle());
    EXPECT_EQ(uploader->workerFor(5), nullptr) << "a peer that left is forgotten";
}

TEST_F(Admission, ThePeerTableForgetsPeersNoWorkerServes) {
    env.setKey(ServerConfig::KEY_UPLINK_RESEND_TIME, 1);
    budget = 1000;
    env.setKey(ServerConfig::KEY_UPLINK_MAX_TOTAL_SUPPORT_SUBSTREAM_NUM, 1000);
    start();
    // One-packet ranges end soon after they are sent; their peers stay in
    // the table until it is swept.
    for (uint32_t p = 0; p < P2PUploader::kPeerTableSweep; ++p)
        EXPECT_EQ(ask(1000 + p, 0, file, {{0, 9}}), 0);
    ASSERT_TRUE(waitUntil([&] {
        for (uint32_t i = 0; i < uploader->workerCount(); ++i)
            if (uploader->worker(i)->subscriberCount() != 0 || !drained())
                return false;
        return true;
    }));
    EXPECT_EQ(uploader->peerTableSize(), P2PUploader::kPeerTableSweep);
    EXPECT_EQ(ask(5, 0, file, {{0, 9999}}), 0);
    EXPECT_EQ(uploader->peerTableSize(), 1u);
    EXPECT_NE(uploader->workerFor(5), nullptr);
}

TEST_F(Admission, DuplicateIsAnsweredZeroAndCountsOnce) {
    start();
    // The test drives the workers' cycles: the first copy surely still waits
    // in the inbox of the peer's worker when the second comes.
    uploader->leave();
    EXPECT_EQ(ask(5, 1, file, {{0, 9}}), 0);
    SingleP2PUploader* worker = uploader->workerFor(5);
    ASSERT_NE(worker, nullptr);
    ASSERT_EQ(worker->pendingReqNum(), 1u);
    EXPECT_EQ(ask(5, 1, file, {{0, 9}}), 0);
    EXPECT_EQ(worker->inboxSize(), 1u) << "a copy of a waiting request starts nothing";
    worker->onThreadRun(Utils::getTickCount());
    EXPECT_EQ(worker->pendingReqNum(), 0u);
    ASSERT_TRUE(worker->isExistSubscriber(5, 1));
    // And a copy of a request being served.
    EXPECT_EQ(ask(5, 1, file, {{0, 9}}), 0);
    EXPECT_EQ(worker->inboxSize(), 0u);
    EXPECT_EQ(env.errors()[-20203], 2u);
    EXPECT_EQ(env.stat(PS_RANGE_SUC_CNT), 3u);
    for (uint32_t i = 0; i < uploader->workerCount(); ++i)
        EXPECT_EQ(uploader->worker(i)->inboxSize(), 0u) << i;
    EXPECT_EQ(uploader->getCurUploadSubstreamNum(), 1u);
    uploader.reset();
    EXPECT_EQ(env.transferLines().size(), 1u) << "one substream";
}

// A peer that floods acknowledgements fills its worker's inbox: its kick (or
// its leave notice) must still end its substreams.
TEST_F(Admission, AKickReachesAWorkerWhoseInboxIsFullOfAcknowledgements) {
    start();
    uploader->leave();  // the test drives the cycles, so the inbox fills
    EXPECT_EQ(ask(5, 1, file, {{0, 9999}}), 0);
    SingleP2PUploader* worker = uploader->workerFor(5);
    ASSERT_NE(worker, nullptr);
    worker->onThreadRun(Utils::getTickCount());
    ASSERT_EQ(worker->subscriberCount(), 1u);
    PeerDataAckMsg ack;
    ack.peerId = 5;
    ack.requestId = 1;
    ack.m_pieceInfo.push_back({0, 9, 0});
    for (size_t i = 0; i < SingleP2PUploader::kInboxLimit + 10; ++i)
        uploader->onPeerDataAckMsg(ack);
    EXPECT_EQ(worker->droppedCount(), 10u);
    uploader->onPeerLeaveNet(5);  // what the bad-peer assessor's kick calls
    worker->onThreadRun(Utils::getTickCount());
    EXPECT_EQ(worker->subscriberCount(), 0u);
    EXPECT_EQ(env.transferLines().size(), 1u);
    EXPECT_EQ(uploader->getCurUploadSubstreamNum(), 0u) << "its budget is free again";
}

TEST_F(Admission, SubstreamLimits) {
    struct Case {
        uint32_t budget;
        uint32_t admitted;
        std::map<int32_t, uint32_t> errors;
    };
    for (const Case& c :
         {Case{30, 30, {{-20200, 1}}}, Case{200, 100, {{-20200, 1}, {-20204, 1}}}}) {
        SCOPED_TRACE(c.budget);
        budget = c.budget;
        StatsMgr::instance()->takeMinute();
        start();
        for (uint32_t i = 0; i < c.admitted; ++i)
            ASSERT_EQ(ask(100 + i, 1, file, {{0, 9}}), 0);
        EXPECT_EQ(ask(7, 1, file, {{0, 9}}), 1);
        EXPECT_EQ(env.errors(), c.errors);
        EXPECT_EQ(env.stat(PS_STREAM_LIMIT_REJECT_CNT), 1u);
        uploader.reset();
    }
}

TEST_F(Admission, FileSyncRequestsAreRateLimited) {
    // The workers read the clock too.
    std::atomic<uint32_t> now{5000};
    services.clock = [&now] { return now.load(); };
    start();
    for (int round = 0; round < 3; ++round)
        ask(5, round, cachetest::resId(500), {{0, 9}});
    for (unsigned i = 0; i < 30; ++i)
        ask(5, 10 + i, cachetest::resId(600 + i), {{0, 9}});
    // One for the repeated id, then nine of the others within the second.
    EXPECT_EQ(rec.syncs.size(), P2PUploader::kFileSyncPerSecond);
    now += 1000;
    ask(5, 50, cachetest::resId(500), {{0, 9}});
    EXPECT_EQ(rec.syncs.size(), P2PUploader::kFileSyncPerSecond) << "the same id waits longer";
    ask(5, 51, cachetest::resId(700), {{0, 9}});
    EXPECT_EQ(rec.syncs.size(), P2PUploader::kFileSyncPerSecond + 1);
    uploader.reset();  // its workers read the clock above
}

// Admissions, acknowledgements, cancellations and leaves from the protocol
// thread while four workers serve; run under ThreadSanitizer too. A peer
// goes to the first worker below its share, so each worker is filled to its
// share before the next takes peers: two traffic peers on each of the four.
TEST_F(Admission, FourWorkersUnderConcurrentTraffic) {
    const uint32_t share = static_cast<uint32_t>(P2PUploader::kWorkerShare);
    const uint32_t rounds = 40;
    const uint32_t limit = 4 * share + 8 * (rounds + 1);
    budget = limit;
    env.setKey(ServerConfig::KEY_UPLINK_MAX_TOTAL_SUPPORT_SUBSTREAM_NUM, limit);
    // Nothing completes while the workers are filled, so their loads hold.
    env.setKey(ServerConfig::KEY_UPLINK_RESEND_TIME, 600000);
    std::atomic<uint64_t> transferSeq{0};
    services.nextSeq = [&] { return transferSeq.fetch_add(1); };
    start();
    ASSERT_EQ(uploader->workerCount(), 4u);
    uint32_t admitted = 0;
    for (uint32_t w = 0; w < 4; ++w) {
        for (uint64_t peer = 2 * w + 1; peer <= 2 * w + 2; ++peer) {
            ASSERT_EQ(ask(peer, 1000, file, {{0, 9999}}), 0);
            ++admitted;
        }
        if (w == 3)
            break;
        for (uint32_t i = 0; i < share - 2; ++i) {
            ASSERT_EQ(ask(100 + w, i, file, {{0, 9999}}), 0);
            ++admitted;
        }
    }
    for (uint32_t w = 0; w < 4; ++w) {
        EXPECT_EQ(uploader->workerFor(2 * w + 1), uploader->worker(w)) << w;
        EXPECT_EQ(uploader->workerFor(2 * w + 2), uploader->worker(w)) << w;
    }
    // Now substreams complete 20 ms after their last packet, the fillers' too.
    env.setKey(ServerConfig::KEY_UPLINK_RESEND_TIME, 20);
    for (uint32_t round = 0; round < rounds; ++round) {
        for (uint64_t peer = 1; peer <= 8; ++peer) {
            if (ask(peer, round, file, {{0, 9999}}) == 0)
                ++admitted;
            PeerDataAckMsg ack;
            ack.peerId = peer;
            ack.requestId = round > 0 ? round - 1 : 0;
            ack.m_pieceInfo.push_back({0, 9, 0x155});
            uploader->onPeerDataAckMsg(ack);
            if (peer % 3 == 0) {
                PeerRemoveRange remove;
                remove.peerId = peer;
                remove.requestId = round;
                uploader->onPeerRemoveRange(remove);
            }
        }
        // Peers 2, 4, 6 and 8 leave in turn and are placed anew.
        if (round % 10 == 9)
            uploader->onPeerLeaveNet(2 * (round / 10) + 2);
        uploader->getCurUploadSubstreamNum();
        std::this_thread::yield();
    }
    // The peers that never left stayed on their workers all along.
    for (uint32_t w = 0; w < 4; ++w)
        EXPECT_EQ(uploader->workerFor(2 * w + 1), uploader->worker(w)) << w;
    // Requests still in an inbox at the stop are dropped unserved; wait for them.
    ASSERT_TRUE(waitUntil([&] { return drained(); }));
    uploader.reset();  // stops the workers: every substream leaves its line
    std::list<std::string> lines = env.transferLines();
    EXPECT_EQ(lines.size(), admitted);
    std::set<std::string> seqs;
    for (const std::string& line : lines) {
        size_t at = 0;
        for (int f = 0; f < 9; ++f)
            at = line.find(',', at) + 1;
        seqs.insert(line.substr(at, line.find(',', at) - at));
    }
    EXPECT_EQ(seqs.size(), lines.size()) << "transfer sequence numbers are unique";
}

}  // namespace
}  // namespace zel_ru2d
