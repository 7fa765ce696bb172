#include "upload/bad_peer_assess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/run_log_test_util.h"
#include "support/wait.h"

namespace zel_ru2d {
namespace {

constexpr uint32_t kT = 5000000;

// The assessor with a kick handler that records the kicked ids and, as the
// peer table does, comes back with onPeerLeave.
class PeerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        m_assess.setKickHandler([this](uint64_t id) {
            m_kicked.push_back(id);
            m_assess.onPeerLeave(id);
        });
    }
    void pings(uint64_t id, uint32_t rtt, uint32_t loss, uint32_t now, int count = 5) {
        for (int i = 0; i < count; ++i)
            m_assess.updateBadPeerInfo(id, loss, rtt, now);
    }

    BadPeerAssess m_assess;
    std::vector<uint64_t> m_kicked;
};

TEST_F(PeerFixture, SlowLossyAndIdlePeersAreEvictedAtTheFifthSecond) {
    struct Case {
        uint32_t rtt, loss, idleMs;
        bool evicted;
    } cases[] = {
        {800, 0, 0, false}, {801, 0, 0, true},       {100, 30, 0, false},
        {100, 31, 0, true}, {100, 0, 120000, false}, {100, 0, 120001, true},
    };
    uint64_t id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.rtt << "ms " << c.loss << "% " << c.idleMs);
        m_kicked.clear();
        pings(id, c.rtt, c.loss, kT);
        m_assess.onTimeout(4, kT + c.idleMs);  // not a fifth second
        EXPECT_TRUE(m_kicked.empty());
        m_assess.onTimeout(5, kT + c.idleMs);
        EXPECT_EQ(m_kicked, c.evicted ? std::vector<uint64_t>{id} : std::vector<uint64_t>{});
        m_assess.onPeerLeave(id);
        ++id;
    }
}

TEST_F(PeerFixture, RangeRequestsKeepAPeerAndResetItsStamp) {
    pings(7, 50, 0, kT);
    m_assess.updateBadPeerInfo(7, kT + 60000);
    m_assess.updateBadPeerInfo(7, kT + 120000);
    m_assess.onTimeout(5, kT + 235000);
    EXPECT_TRUE(m_kicked.empty());
    m_assess.onTimeout(10, kT + 240001);
    EXPECT_EQ(m_kicked, std::vector<uint64_t>{7});
}

TEST_F(PeerFixture, EvictionWalkSurvivesKicksOfNeighbours) {
    for (uint64_t id = 1; id <= 6; ++id)
        pings(id, id % 2 == 0 ? 900 : 100, 0, kT);
    m_assess.onTimeout(5, kT + 1000);
    EXPECT_EQ(m_kicked, (std::vector<uint64_t>{2, 4, 6}));
    EXPECT_EQ(m_assess.size(), 3u);
}

TEST_F(PeerFixture, ForceKickTakesTheOldestStamp) {
    m_assess.updateBadPeerInfo(1, kT);
    m_assess.updateBadPeerInfo(2, kT - 5000);
    m_assess.updateBadPeerInfo(3, kT - 5000);
    EXPECT_TRUE(m_assess.forceKickBadestPeers(kT));
    EXPECT_EQ(m_kicked, std::vector<uint64_t>{2});

    BadPeerAssess same;
    same.updateBadPeerInfo(1, kT);
    same.updateBadPeerInfo(2, kT);
    EXPECT_FALSE(same.forceKickBadestPeers(kT)) << "stamps equal to now are never chosen";
    EXPECT_FALSE(same.KickBadPeers(0, kT));
    EXPECT_FALSE(same.KickBadPeers(99, kT));
}

TEST_F(PeerFixture, ForceKickAcrossTheTickWrap) {
    m_assess.updateBadPeerInfo(1, 0xFFFFF000u);  // before the wrap: oldest
    m_assess.updateBadPeerInfo(2, 100);
    EXPECT_TRUE(m_assess.forceKickBadestPeers(200));
    EXPECT_EQ(m_kicked, std::vector<uint64_t>{1});
}

TEST_F(PeerFixture, NetInfoAndLeave) {
    uint32_t rtt = 77;
    uint32_t loss = 77;
    EXPECT_FALSE(m_assess.getPeerNetInfo(5, rtt, loss));
    EXPECT_EQ(rtt, 77u);
    m_assess.updateBadPeerInfo(5, kT);  // range only
    ASSERT_TRUE(m_assess.getPeerNetInfo(5, rtt, loss));
    EXPECT_EQ(rtt, 0u);
    EXPECT_EQ(loss, 0u);
    m_assess.updateBadPeerInfo(5, 10, 300, kT);
    m_assess.updateBadPeerInfo(5, 20, 500, kT);
    ASSERT_TRUE(m_assess.getPeerNetInfo(5, rtt, loss));
    EXPECT_EQ(rtt, 400u);
    EXPECT_EQ(loss, 15u);
    // Gone with a leave; a later ping starts a new record and stamp.
    m_assess.onPeerLeave(5);
    EXPECT_FALSE(m_assess.getPeerNetInfo(5, rtt, loss));
    m_assess.updateBadPeerInfo(5, 0, 10, kT + 200000);
    m_assess.onTimeout(5, kT + 200000 + 120000);
    EXPECT_TRUE(m_kicked.empty());
}

TEST_F(PeerFixture, KickLines) {
    logtest::RunLogCapture log;
    ASSERT_TRUE(log.ok());
    pings(3, 900, 10, kT);
    m_assess.onTimeout(5, kT + 10);
    m_assess.updateBadPeerInfo(4, kT);
    m_assess.forceKickBadestPeers(kT + 20);
    std::string text = log.finish();
    EXPECT_NE(text.find("[BadPeerAssess] KickBadPeers peerId 3 rtt 900 lossRate 10 startStamp " +
                        std::to_string(kT) + " now " + std::to_string(kT + 10) +
                        " interval 10 kickBadPeerMode 2\n"),
              std::string::npos);
    EXPECT_NE(text.find("KickBadPeers peerId 4 rtt 0 lossRate 0 startStamp " + std::to_string(kT) +
                        " now " + std::to_string(kT + 20) + " interval 20 kickBadPeerMode 2 \n"),
              std::string::npos);
}

// The kick handler sends to the peer and takes the peer table's lock, which
// upload workers hold while they read a peer's averages here: it runs with the
// assessor free, for both kinds of kick, or the two would wait on each other.
TEST(BadPeerAssess, TheKickHandlerRunsWithTheAssessorFree) {
    BadPeerAssess assess;
    std::vector<uint64_t> kicked;
    std::vector<bool> othersGotIn;
    // Joined once the kicks are over (where the handler cannot wait for them).
    std::vector<std::unique_ptr<support::JoiningThread>> workers;
    std::atomic<bool> done[2] = {{false}, {false}};
    assess.setKickHandler([&](uint64_t id) {
        std::atomic<bool>& finished = done[workers.size()];
        workers.push_back(std::make_unique<support::JoiningThread>([&assess, &finished, id] {
            uint32_t rtt = 0;
            uint32_t loss = 0;
            assess.getPeerNetInfo(id, rtt, loss);
            assess.updateBadPeerInfo(id + 100, kT);
            finished = true;
        }));
        othersGotIn.push_back(support::waitUntil([&] { return finished.load(); }, 2000));
        kicked.push_back(id);
        assess.onPeerLeave(id);
    });
    for (int i = 0; i < 5; ++i)
        assess.updateBadPeerInfo(1, 0, 900, kT);
    assess.updateBadPeerInfo(2, kT - 10);
    assess.onTimeout(5, kT);
    assess.forceKickBadestPeers(kT);
    workers.clear();
    EXPECT_EQ(kicked, (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(othersGotIn, (std::vector<bool>{true, true}));
    // What the worker added during the periodic kick's handler (id 101) is
    // walked past in the same pass as any later id: it is fresh, so it stays.
    EXPECT_EQ(assess.size(), 2u);
}

// Upload workers read net info while the protocol thread feeds and kicks.
TEST_F(PeerFixture, WorkersReadWhileTheProtocolThreadKicks) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            uint32_t rtt = 0;
            uint32_t loss = 0;
            while (!stop.load())
                for (uint64_t id = 1; id <= 50; ++id)
                    m_assess.getPeerNetInfo(id, rtt, loss);
        });
    }
    for (uint32_t round = 0; round < 200; ++round) {
        for (uint64_t id = 1; id <= 50; ++id)
            m_assess.updateBadPeerInfo(id, 0, id % 3 == 0 ? 900 : 10, kT + round);
        m_assess.onTimeout(5, kT + round);
        m_assess.forceKickBadestPeers(kT + round + 1);
    }
    stop.store(true);
    for (auto& t : readers)
        t.join();
    EXPECT_FALSE(m_kicked.empty());
}

}  // namespace
}  // namespace zel_ru2d
