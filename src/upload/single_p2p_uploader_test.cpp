#include "upload/single_p2p_uploader.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/run_log_test_util.h"
#include "upload/serve_test_util.h"

namespace zel_ru2d {
namespace {

using namespace servetest;

size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The worker's thread is not started: the test drives its cycles.
class Worker : public ::testing::Test {
protected:
    void SetUp() override {
        rec.wire(services, true);
        id = env.addFile(21, 8 * 1024);
    }
    void cycle(uint32_t now) {
        rec.now = now;
        worker->onThreadRun(now);
    }

    ServeEnv env;
    Recorder rec;
    UploadServices services;
    std::string id;
    std::unique_ptr<SingleP2PUploader> worker{
        new SingleP2PUploader(&env.files, "SigP2PUper1", &services)};
};

TEST_F(Worker, APostedRequestIsServedInTheNextCycle) {
    worker->postPeerPieceSubcribeReq(rangeReq(9, 1, id, {{0, 8191}}));
    EXPECT_EQ(worker->pendingReqNum(), 1u);
    EXPECT_EQ(worker->getCurStreamNum(), 1.0) << "a pending request counts";
    EXPECT_TRUE(worker->isExistSubscriber(9, 1)) << "a pending request is a duplicate";
    cycle(1000);
    EXPECT_EQ(worker->pendingReqNum(), 0u);
    EXPECT_EQ(worker->getCurStreamNum(), 1.0);
    EXPECT_EQ(rec.packets.size(), 2u);
    cycle(1005);  // less than 10 ms: no send pass
    EXPECT_EQ(rec.packets.size(), 2u);
    cycle(1010);
    EXPECT_EQ(rec.packets.size(), 4u);
}

TEST_F(Worker, AcksReachOnlyTheServingSubscriber) {
    logtest::RunLogCapture log;
    ASSERT_TRUE(log.ok());
    worker->postPeerPieceSubcribeReq(rangeReq(9, 1, id, {{0, 8191}}));
    cycle(1000);
    PeerDataAckMsg ack;
    ack.peerId = 9;
    ack.requestId = 1;
    ack.m_pieceInfo.push_back({0, 1, 0x2});  // packet 0 missing
    worker->postPeerDataAckMsg(ack);
    ack.peerId = 10;  // nobody here
    worker->postPeerDataAckMsg(ack);
    ack.peerId = 9;
    ack.requestId = 2;  // another request of a served peer
    worker->postPeerDataAckMsg(ack);
    rec.packets.clear();
    cycle(1010);
    ASSERT_EQ(rec.packets.size(), 3u);
    EXPECT_EQ(rec.packets[2].flags, 1);
    EXPECT_EQ(rec.packets[2].offset, 0u);
    std::string text = log.finish();
    EXPECT_EQ(countOf(text, "onPeerDataAckMsg, not found peerid, peerId 10"), 1u);
    EXPECT_EQ(countOf(text, "onPeerDataAckMsg, not found requestId, peerId 9 requestId 2"), 1u);
}

TEST_F(Worker, CompletionCancelAndLeaveWriteTheirLines) {
    logtest::RunLogCapture log;
    ASSERT_TRUE(log.ok());
    worker->postPeerPieceSubcribeReq(rangeReq(9, 1, id, {{0, 1023}}));      // completes
    worker->postPeerPieceSubcribeReq(rangeReq(9, 2, id, {{0, 8191}}));      // cancelled
    worker->postPeerPieceSubcribeReq(rangeReq(10, 3, id, {{1024, 2047}}));  // peer leaves
    cycle(1000);
    EXPECT_EQ(worker->subscriberCount(), 2u);
    PeerRemoveRange remove;
    remove.peerId = 9;
    remove.requestId = 2;
    remove.resId = id;
    worker->postPeerRemoveSubscribeReq(remove);
    worker->postPeerLeaveReq(10);
    cycle(1100);
    EXPECT_EQ(env.transferLines().size(), 2u);
    cycle(1500);  // 500 ms after the last new packet: not yet
    EXPECT_EQ(worker->subscriberCount(), 1u);
    cycle(1601);
    EXPECT_EQ(worker->subscriberCount(), 0u);
    EXPECT_EQ(worker->getCurStreamNum(), 0.0);
    EXPECT_EQ(env.transferLines().size(), 3u);
    std::string text = log.finish();
    // Completion and cancellation write a summary; a leave does not.
    EXPECT_EQ(countOf(text, "rangeReq summary peerId:9 requestId:1 "), 1u);
    EXPECT_EQ(countOf(text, "rangeReq summary peerId:9 requestId:2 "), 1u);
    EXPECT_EQ(countOf(text, "rangeReq summary peerId:10 "), 0u);
    EXPECT_EQ(countOf(text, "onSubscriberLeave 10 remove subscriber"), 1u);
}

TEST_F(Worker, StatusLineEveryFiveSeconds) {
    logtest::RunLogCapture log;
    ASSERT_TRUE(log.ok());
    cycle(1000);  // records the time only
    worker->postPeerPieceSubcribeReq(rangeReq(9, 1, id, {{0, 1023}}));
    PeerRemoveRange remove;
    remove.peerId = 9;
    remove.requestId = 7;
    worker->postPeerRemoveSubscribeReq(remove);
    cycle(5999);
    cycle(6000);
    cycle(6001);
    std::string text = log.finish();
    EXPECT_EQ(countOf(text, "[stat] SigP2PUper1 addPiece/removePiece/peerLeave:(1/1/0) "), 1u)
        << text;
    EXPECT_EQ(countOf(text, "addPiece/removePiece/peerLeave:"), 1u);
}

TEST_F(Worker, NextIntervalKeepsTheTenMillisecondPace) {
    worker->postPeerPieceSubcribeReq(rangeReq(9, 1, id, {{0, 8191}}));
    struct Case {
        uint32_t took;
        unsigned interval;
    };
    for (const Case& c : {Case{0, 10}, Case{3, 7}, Case{25, 1}}) {
        SCOPED_TRACE(c.took);
        rec.now = 50000 + c.took;
        worker->onThreadRun(50000);
        EXPECT_EQ(worker->getInterval(), c.interval);
        EXPECT_FALSE(worker->isIdle());
    }
}

// An idle worker sleeps, but wakes for its status line every 5 s (four idle
// workers: at most one wake-up a second between them).
TEST_F(Worker, SleepsWithNothingToServeButForItsStatusLine) {
    logtest::RunLogCapture log;
    ASSERT_TRUE(log.ok());
    cycle(1000);
    EXPECT_EQ(worker->getInterval(), 5000u) << "no subscriber: until the status line";
    EXPECT_TRUE(worker->isIdle());
    worker->postPeerPieceSubcribeReq(rangeReq(9, 1, id, {{0, 2047}}));
    EXPECT_FALSE(worker->isIdle()) << "a request wakes it";
    cycle(1001);
    EXPECT_EQ(worker->getInterval(), 10u);
    EXPECT_EQ(rec.packets.size(), 2u);
    // Finished and removed 500 ms after its last packet: asleep again, until
    // the line 5 s after the last.
    cycle(1600);
    EXPECT_EQ(worker->subscriberCount(), 0u);
    EXPECT_EQ(worker->getInterval(), 4400u);
    EXPECT_TRUE(worker->isIdle());
    cycle(6000);
    EXPECT_EQ(worker->getInterval(), 5000u);
    cycle(11000);
    std::string text = log.finish();
    EXPECT_EQ(countOf(text, "[stat] SigP2PUper1 addPiece/removePiece/peerLeave:(1/0/0) "), 1u)
        << text;
    EXPECT_EQ(countOf(text, "[stat] SigP2PUper1 addPiece/removePiece/peerLeave:(0/0/0) "), 1u)
        << text;
}

TEST_F(Worker, OnePassLooksThePeerUpOnceAndCountsItsPackets) {
    worker->postPeerPieceSubcribeReq(rangeReq(9, 1, id, {{0, 8191}}));
    worker->postPeerPieceSubcribeReq(rangeReq(9, 2, id, {{0, 8191}}));
    cycle(1000);
    ASSERT_EQ(rec.packets.size(), 4u);
    EXPECT_EQ(rec.routeLookups, 1u);
    EXPECT_EQ(rec.counted[9], 4u);
    EXPECT_EQ(rec.packets[3].to, 9u);
}

// A peer flooding acknowledgements must not cost other peers their
// cancellations, leaves or the assessor's kicks (a leave notice too): only
// acknowledgements are dropped at a full inbox, and counted.
TEST_F(Worker, AFullInboxDropsAndCountsOnlyAcknowledgements) {
    struct Case {
        const char* name;
        std::function<void(SingleP2PUploader&)> post;
        size_t subscribersLeft;
        const char* line;  // in the run log once the message is handled
    };
    const Case cases[] = {
        {"leave", [](SingleP2PUploader& w) { w.postPeerLeaveReq(10); }, 1,
         "onSubscriberLeave 10 remove subscriber"},
        {"removal",
         [](SingleP2PUploader& w) {
             PeerRemoveRange remove;
             remove.peerId = 10;
             remove.requestId = 2;
             w.postPeerRemoveSubscribeReq(remove);
         },
         1, "onPeerRemoveSubscribe 10 empty remove subscriber"},
        {"range request",
         [this](SingleP2PUploader& w) {
             w.postPeerPieceSubcribeReq(rangeReq(11, 3, id, {{0, 8191}}));
         },
         3, "addSubscriberInfo peerId 11"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logtest::RunLogCapture log;
        ASSERT_TRUE(log.ok());
        worker.reset(new SingleP2PUploader(&env.files, "SigP2PUper1", &services));
        worker->postPeerPieceSubcribeReq(rangeReq(9, 1, id, {{0, 8191}}));
        worker->postPeerPieceSubcribeReq(rangeReq(10, 2, id, {{0, 8191}}));
        cycle(1000);
        ASSERT_EQ(worker->subscriberCount(), 2u);
        StatsMgr::instance()->takeUniLogs();
        PeerDataAckMsg ack;
        ack.peerId = 9;
        ack.requestId = 1;
        for (size_t i = 0; i < SingleP2PUploader::kInboxLimit + 3; ++i)
            worker->postPeerDataAckMsg(ack);
        EXPECT_EQ(worker->droppedCount(), 3u);
        c.post(*worker);
        worker->postPeerDataAckMsg(ack);
        EXPECT_EQ(worker->droppedCount(), 4u) << "acknowledgements are still dropped";
        EXPECT_EQ(worker->inboxSize(), SingleP2PUploader::kInboxLimit + 1);
        cycle(1010);
        EXPECT_EQ(worker->subscriberCount(), c.subscribersLeft);
        EXPECT_EQ(worker->inboxSize(), 0u);
        EXPECT_EQ(env.transferLines().size(), c.subscribersLeft == 1 ? 1u : 0u)
            << "an ended substream leaves its line";
        std::string text = log.finish();
        EXPECT_EQ(countOf(text, c.line), 1u) << text;
        EXPECT_EQ(countOf(text,
                          "SigP2PUper1 inbox full (256 messages), dropped 1 "
                          "acknowledgements (1 since start)"),
                  1u)
            << "one line a second";
    }
}

// Removals are never dropped, so what a peer can repeat at will must not
// grow the inbox: a removal is queued only for a request the worker serves
// or awaits, and only once while it waits.
TEST_F(Worker, RemovalsAreQueuedOnceAndOnlyForARequestHeldHere) {
    logtest::RunLogCapture log;
    ASSERT_TRUE(log.ok());
    worker->postPeerPieceSubcribeReq(rangeReq(9, 1, id, {{0, 8191}}));
    cycle(1000);
    worker->postPeerPieceSubcribeReq(rangeReq(9, 2, id, {{0, 8191}}));  // awaited
    PeerRemoveRange remove;
    remove.peerId = 9;
    for (uint32_t requestId : {1u, 2u, 3u, 1u, 2u, 3u}) {
        remove.requestId = requestId;
        worker->postPeerRemoveSubscribeReq(remove);
    }
    remove.peerId = 77;  // a peer not served here
    worker->postPeerRemoveSubscribeReq(remove);
    EXPECT_EQ(worker->inboxSize(), 3u) << "the request and one removal for each of 1 and 2";
    cycle(1010);
    EXPECT_EQ(worker->subscriberCount(), 0u);
    EXPECT_EQ(env.transferLines().size(), 2u);
    // Once applied, the same removal finds nothing and is not queued.
    remove.peerId = 9;
    remove.requestId = 1;
    worker->postPeerRemoveSubscribeReq(remove);
    EXPECT_EQ(worker->inboxSize(), 0u);
    // A new request under an id that was removed is removable again.
    worker->postPeerPieceSubcribeReq(rangeReq(9, 1, id, {{0, 8191}}));
    worker->postPeerRemoveSubscribeReq(remove);
    EXPECT_EQ(worker->inboxSize(), 2u);
    cycle(1020);
    EXPECT_EQ(worker->subscriberCount(), 0u);
    cycle(6020);
    std::string text = log.finish();
    // Every removal of the served peer counts, queued or not: 2 applied, 4
    // left out, 1 applied; the removal of peer 77 and the one after the
    // subscriber was gone name no peer served here.
    EXPECT_EQ(countOf(text, "[stat] SigP2PUper1 addPiece/removePiece/peerLeave:(3/7/0) "), 1u)
        << text;
}

TEST_F(Worker, StopWritesTheTransferLinesOfRunningSubstreams) {
    worker->postPeerPieceSubcribeReq(rangeReq(9, 1, id, {{0, 8191}}));
    worker->postPeerPieceSubcribeReq(rangeReq(11, 1, id, {{0, 8191}}));
    cycle(1000);
    worker.reset();
    EXPECT_EQ(env.transferLines().size(), 2u);
}

}  // namespace
}  // namespace zel_ru2d
