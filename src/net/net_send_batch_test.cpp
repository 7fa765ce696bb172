// A thread's send batch over the real engine on loopback: the datagrams,
// their order and their byte counts are those of one write each; only when
// they leave differs.

#include "net/net_send_batch.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/peer_stats_id.h"
#include "net/net_conn_mgr.h"
#include "net/net_connecion.h"
#include "support/engine.h"
#include "support/frames.h"
#include "support/sockets.h"
#include "support/wait.h"

namespace zel_ru2d {
namespace nettest {

using namespace support;
using namespace zelNetMod;
namespace {

bool readable(int fd, int timeoutMs = 0) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeoutMs) == 1;
}

void sendFrame(int id, const std::string& bytes, uint16_t port = 0) {
    sockaddrv46 to;
    if (port != 0)
        to.setsockaddrsv46(loopbackIp(), port);
    NetConnSendBytes(id, bytes.data(), (uint32_t)bytes.size(), to);
}

// Whether this kernel segments UDP (asked the way the batch asks).
bool segmentationKernel() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int value = 0;
    socklen_t len = sizeof(value);
    bool on = getsockopt(fd, IPPROTO_UDP, NetSendBatch::kUdpSegment, &value, &len) == 0;
    close(fd);
    return on;
}

// Reads threads * perThread frames from fd (thread number in the frame's
// type byte, its count as the payload): each thread's arrive once, in order.
void expectEveryThreadsInOrder(int fd, int threads, int perThread) {
    std::vector<int> next(threads, 0);
    char buf[2048];
    for (int got = 0; got < threads * perThread; ++got) {
        ASSERT_TRUE(readable(fd, 5000)) << got;
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        ASSERT_GT(r, 16);
        std::string f(buf, (size_t)r);
        int t = (unsigned char)f[8];
        ASSERT_LT(t, threads);
        EXPECT_EQ(f, frame((uint16_t)t, std::to_string(next[t])));
        ++next[t];
    }
    EXPECT_FALSE(readable(fd, 20));
}

// Records the state a connection is in when its owner hears it is connected
// (on the network thread, as the news comes).
class ConnectedStateHandler : public RecordingHandler {
public:
    void OnEvent(CNetEvent* ev, NetPacket* p) override {
        if (ev->type == NET_EVENT_CONNECTED) {
            NetConnecion* c = NetConnMgr::Current()->lookup(ev->connId);
            m_stateAtConnected.store(c ? c->status() : -1);
        }
        RecordingHandler::OnEvent(ev, p);
    }
    int stateAtConnected() const { return m_stateAtConnected.load(); }

private:
    std::atomic<int> m_stateAtConnected{-1};
};

class SendBatch : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(engine.ok);
        for (int& fd : peers) {
            fd = bindUdp();
            int big = 4 << 20;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
        }
        id = openTo(boundPort(peers[0]));
    }
    void TearDown() override {
        NetConnClose(id);
        for (int fd : peers)
            close(fd);
    }
    int openTo(uint16_t port) {
        int c = udpConn(&handler, 0, port);
        EXPECT_GT(c, 0);
        EXPECT_EQ(NetConnConnect(c, 0, 0), 0);
        EXPECT_TRUE(handler.waitType(c, NET_EVENT_CONNECTED));
        return c;
    }
    // Outlives the engine: the network thread may call it until the engine stops.
    ConnectedStateHandler handler;
    EngineScope engine;
    int peers[2] = {-1, -1};
    int id = -1;
};

// An owner hears of the connection only once it is connected: a datagram
// it sends on the news, from any thread, leaves at once or joins its batch
// instead of waiting in the queue for a network thread that is done with it.
TEST_F(SendBatch, AnOwnerToldItIsConnectedFindsItSo) {
    EXPECT_EQ(handler.stateAtConnected(), CONN_CONNECTED);
    NetSendBatch batch;
    sendFrame(id, frame(1, "first"));
    EXPECT_EQ(NetSendBatch::waiting(), 1u);
}

// More datagrams than one call takes, to two peers, from a reused buffer:
// nothing leaves before the burst ends, then every datagram arrives once,
// in order per peer, with its own bytes, and the bytes are counted.
TEST_F(SendBatch, ABurstLeavesWholeAndInOrderWhenItEnds) {
    const int n = (int)NetSendBatch::kMaxDatagrams * 2 + 5;
    uint64_t before = engine.counters.get(PS_BYTES_SENT);
    uint64_t bytes = 0;
    std::vector<std::string> want[2];
    {
        NetSendBatch batch;
        std::string buffer;
        for (int i = 0; i < n; ++i) {
            int peer = i % 3 == 0 ? 1 : 0;
            buffer = frame((uint16_t)i, std::string(1000 + i % 7, 'a' + i % 26));
            sendFrame(id, buffer, peer == 1 ? boundPort(peers[1]) : 0);
            want[peer].push_back(buffer);
            bytes += buffer.size();
            buffer.assign(buffer.size(), 'X');
            if (i == 0) {
                EXPECT_FALSE(readable(peers[0]) || readable(peers[1]));
                EXPECT_EQ(NetSendBatch::waiting(), 1u);
            }
        }
    }
    EXPECT_EQ(NetSendBatch::waiting(), 0u);
    for (int peer : {0, 1}) {
        for (const std::string& w : want[peer]) {
            std::string got;
            ASSERT_TRUE(readExactly(peers[peer], &got, w.size()));
            EXPECT_EQ(got, w);
        }
        EXPECT_FALSE(readable(peers[peer], 20));
    }
    waitUntil([&] { return engine.counters.get(PS_BYTES_SENT) == before + bytes; });
    EXPECT_EQ(engine.counters.get(PS_BYTES_SENT), before + bytes);
}

// Runs of one peer's datagrams (one size, a shorter last) leave segmented
// where the kernel can, plain otherwise: either way the peer receives the
// same datagrams, one by one, in order, and every byte is counted.
TEST_F(SendBatch, SegmentedRunsArriveAsTheSameDatagrams) {
    struct Step {
        int peer;
        size_t size;
    };
    // Sizes that end runs: a shorter one, a longer one, another peer.
    const std::vector<Step> steps = {{0, 1100}, {0, 1100}, {0, 1100}, {0, 700},  {0, 1100},
                                     {0, 1200}, {0, 1200}, {1, 1200}, {1, 1200}, {0, 1200},
                                     {0, 90},   {0, 90},   {0, 90},   {1, 500},  {1, 400}};
    for (bool allow : {true, false}) {
        SCOPED_TRACE(allow ? "segmentation allowed" : "segmentation off");
        NetSendBatch::allowSegmentation(allow);
        uint64_t before = engine.counters.get(PS_BYTES_SENT);
        uint64_t bytes = 0;
        std::vector<std::string> want[2];
        {
            NetSendBatch batch;
            int i = 0;
            for (const Step& st : steps) {
                std::string buffer =
                    frame((uint16_t)i, std::string(st.size - frame(0, "").size(), 'a' + i % 26));
                ++i;
                sendFrame(id, buffer, st.peer == 1 ? boundPort(peers[1]) : 0);
                want[st.peer].push_back(buffer);
                bytes += buffer.size();
            }
        }
        for (int peer : {0, 1}) {
            for (const std::string& w : want[peer]) {
                std::string got;
                ASSERT_TRUE(readExactly(peers[peer], &got, w.size()));
                EXPECT_EQ(got, w);
            }
            EXPECT_FALSE(readable(peers[peer], 20));
        }
        waitUntil([&] { return engine.counters.get(PS_BYTES_SENT) == before + bytes; });
        EXPECT_EQ(engine.counters.get(PS_BYTES_SENT), before + bytes);
        // On where the kernel has the option and its segments arrive apart
        // (not so under some emulators, where the batch falls back).
        EXPECT_EQ(NetSendBatch::segmentationOn(peers[0]),
                  allow && segmentationKernel() && NetSendBatch::segmentsArriveApart());
    }
    NetSendBatch::allowSegmentation(true);
}

// Whatever the thread batched goes before a datagram it sends another way:
// one too large to batch, one for another connection, one that has to wait
// in the queue (the network thread writes), and a nested scope's end does
// not cut the outer burst short.
TEST_F(SendBatch, DatagramsSentOtherwiseNeverOvertakeTheBatch) {
    int other = openTo(boundPort(peers[1]));
    std::vector<std::string> want[2];
    // The last two name their peer's address, as the node's datagrams do.
    auto send = [&](int conn, const std::string& bytes, uint16_t port = 0) {
        sendFrame(conn, bytes, port);
        want[conn == id ? 0 : 1].push_back(bytes);
    };
    {
        NetSendBatch batch;
        send(id, frame(1, "batched"));
        send(id, frame(2, std::string(NetSendBatch::kMaxBytes, 'L')));  // too large
        send(id, frame(3, "batched again"));
        send(other, frame(4, "other connection"));  // writes the first one's batch
        send(id, frame(5, "back"));
        {
            NetSendBatch nested;
            send(id, frame(6, "nested"));
        }
        EXPECT_EQ(NetSendBatch::waiting(), 2u);
        engine.settings.asyncSend = 1;
        send(id, frame(7, "queued"), boundPort(peers[0]));
        engine.settings.asyncSend = 0;
        send(id, frame(8, "last"), boundPort(peers[0]));
    }
    for (int peer : {0, 1}) {
        for (const std::string& w : want[peer]) {
            std::string got;
            ASSERT_TRUE(readExactly(peers[peer], &got, w.size()));
            EXPECT_EQ(got, w);
        }
    }
    NetConnClose(other);
}

// A datagram written in place (a slot) is one of the batch like a copied
// one: slots and copies keep their order; a slot needs the batch to hold the
// connection already; a full batch is written before the slot is given; a
// slot not committed sends nothing and leaves the batch as it was; a commit
// the batch cannot take (nothing written, too long, the connection's
// datagrams bound for its queue) is refused, for the caller to send the
// ordinary way.
TEST_F(SendBatch, SlotsKeepTheBatchsOrderAndRefuseWhatItCannotTake) {
    auto slotFrame = [&](int conn, const std::string& bytes, uint16_t port = 0) {
        char* slot = NetSendBatch::slotForHeld(conn);
        if (slot == nullptr)
            return false;
        memcpy(slot, bytes.data(), bytes.size());
        sockaddrv46 to;
        if (port != 0)
            to.setsockaddrsv46(loopbackIp(), port);
        return NetSendBatch::commitSlot(conn, (uint32_t)bytes.size(), to);
    };
    std::vector<std::string> want;
    {
        EXPECT_EQ(NetSendBatch::slotForHeld(id), nullptr) << "no batch open";
        NetSendBatch batch;
        EXPECT_EQ(NetSendBatch::slotForHeld(id), nullptr) << "the batch holds no connection yet";
        sendFrame(id, frame(0, "copied first"));
        want.push_back(frame(0, "copied first"));
        EXPECT_EQ(NetSendBatch::slotForHeld(id + 1000), nullptr) << "another connection";
        // Slots and copies mixed, past one full batch: the slot after it
        // is given once the full batch has been written.
        for (uint16_t i = 1; i < NetSendBatch::kMaxDatagrams + 6; ++i) {
            std::string f = frame(i, std::string(900 + i, 'a' + i % 26));
            if (i % 3 == 0) {
                sendFrame(id, f);
            } else {
                const bool full = i == NetSendBatch::kMaxDatagrams;
                if (full) {
                    EXPECT_EQ(NetSendBatch::waiting(), NetSendBatch::kMaxDatagrams);
                }
                ASSERT_TRUE(slotFrame(id, f)) << i;
                if (full) {
                    EXPECT_EQ(NetSendBatch::waiting(), 1u) << "the full batch was written first";
                }
            }
            want.push_back(f);
        }
        // Given but not committed: nothing of it leaves, and the next
        // datagram takes its room.
        const uint32_t waiting = NetSendBatch::waiting();
        char* slot = NetSendBatch::slotForHeld(id);
        ASSERT_NE(slot, nullptr);
        memset(slot, 'Z', 100);
        EXPECT_EQ(NetSendBatch::waiting(), waiting);
        EXPECT_FALSE(NetSendBatch::commitSlot(id, 0, sockaddrv46())) << "nothing written";
        EXPECT_FALSE(NetSendBatch::commitSlot(id, NetSendBatch::kMaxBytes + 1, sockaddrv46()));
        EXPECT_EQ(NetSendBatch::waiting(), waiting);
        sendFrame(id, frame(90, "after the cancelled slot"));
        want.push_back(frame(90, "after the cancelled slot"));
        // To the peer's own address, as the node's data packets go.
        ASSERT_TRUE(slotFrame(id, frame(91, "to an address"), boundPort(peers[0])));
        want.push_back(frame(91, "to an address"));
        // The connection's datagrams must go through its queue by the time
        // the slot is committed: refused, nothing taken.
        slot = NetSendBatch::slotForHeld(id);
        ASSERT_NE(slot, nullptr);
        const std::string refused = frame(92, "refused");
        memcpy(slot, refused.data(), refused.size());
        engine.settings.asyncSend = 1;
        EXPECT_FALSE(NetSendBatch::commitSlot(id, (uint32_t)refused.size(), sockaddrv46()));
        engine.settings.asyncSend = 0;
        EXPECT_EQ(NetSendBatch::waiting(), waiting + 2);
    }
    for (const std::string& w : want) {
        std::string got;
        ASSERT_TRUE(readExactly(peers[0], &got, w.size()));
        EXPECT_EQ(got, w);
    }
    EXPECT_FALSE(readable(peers[0], 20));
}

// A commit takes the room its slot gave only while that room is still the
// batch's next: once a copied datagram took it, once it was committed, or
// once the batch was written in between, the commit is refused and what sits
// in the next room (the bytes of an earlier datagram) does not leave again.
TEST_F(SendBatch, ACommitIsRefusedOnceItsRoomWasReused) {
    const sockaddrv46 to;
    std::vector<std::string> want;
    auto copy = [&](const std::string& bytes) {
        sendFrame(id, bytes);
        want.push_back(bytes);
    };
    auto fillSlot = [&](const std::string& bytes) {
        char* slot = NetSendBatch::slotForHeld(id);
        if (slot != nullptr)
            memcpy(slot, bytes.data(), bytes.size());
        return slot != nullptr;
    };
    const std::string dropped = frame(99, "written into a slot never committed");
    const uint32_t len = (uint32_t)dropped.size();
    {
        NetSendBatch batch;
        copy(frame(0, std::string(dropped.size() - frame(0, "").size(), '0')));
        copy(frame(1, std::string(dropped.size() - frame(1, "").size(), '1')));
        // A copied datagram takes the slot's room.
        ASSERT_TRUE(fillSlot(dropped));
        copy(frame(2, "copied into the slot's room"));
        EXPECT_FALSE(NetSendBatch::commitSlot(id, len, to)) << "the room was taken";
        // Committed, then committed again.
        const std::string once = frame(3, "committed once");
        ASSERT_TRUE(fillSlot(once));
        ASSERT_TRUE(NetSendBatch::commitSlot(id, (uint32_t)once.size(), to));
        want.push_back(once);
        EXPECT_FALSE(NetSendBatch::commitSlot(id, len, to)) << "a second commit";
        // The batch written between the slot and its commit, and the
        // connection's next datagram starting the next batch.
        ASSERT_TRUE(fillSlot(dropped));
        NetSendBatch::flush();
        EXPECT_EQ(NetSendBatch::waiting(), 0u);
        copy(frame(4, "first of the next batch"));
        EXPECT_FALSE(NetSendBatch::commitSlot(id, len, to)) << "the batch was written";
        EXPECT_EQ(NetSendBatch::waiting(), 1u);
    }
    for (const std::string& w : want) {
        std::string got;
        ASSERT_TRUE(readExactly(peers[0], &got, w.size()));
        EXPECT_EQ(got, w);
    }
    EXPECT_FALSE(readable(peers[0], 20)) << "nothing more: no room sent twice or stale";
}

// A slot given after a full batch was written and then not committed leaves
// the batch empty: a datagram for another connection starts it afresh on
// that connection (here the first one closes before the burst ends, and the
// other one's datagram still arrives).
TEST_F(SendBatch, AnUncommittedSlotLeavesTheBatchToTheNextConnection) {
    int other = openTo(boundPort(peers[1]));
    std::vector<std::string> first;
    {
        NetSendBatch batch;
        for (uint16_t i = 0; i < NetSendBatch::kMaxDatagrams; ++i) {
            first.push_back(frame(i, "to the first"));
            sendFrame(id, first.back());
        }
        ASSERT_NE(NetSendBatch::slotForHeld(id), nullptr);
        EXPECT_EQ(NetSendBatch::waiting(), 0u);
        sendFrame(other, frame(100, "to the other"));
        EXPECT_EQ(NetSendBatch::waiting(), 1u);
        NetConnClose(id);
    }
    for (const std::string& w : first) {
        std::string got;
        ASSERT_TRUE(readExactly(peers[0], &got, w.size()));
        EXPECT_EQ(got, w);
    }
    std::string got;
    ASSERT_TRUE(readExactly(peers[1], &got, frame(100, "to the other").size()));
    EXPECT_EQ(got, frame(100, "to the other"));
    NetConnClose(other);
}

// A connection closed while its datagrams wait in a batch sends nothing; the
// batch lets go of it and the thread goes on.
TEST_F(SendBatch, AConnectionClosedMeanwhileSendsNothing) {
    {
        NetSendBatch batch;
        sendFrame(id, frame(1, "never"));
        NetConnClose(id);
    }
    EXPECT_FALSE(readable(peers[0], 50));
    waitUntil([&] { return NetConnMgr::Current()->lookup(id) == nullptr; });
    EXPECT_EQ(NetConnMgr::Current()->lookup(id), nullptr);
}

// Four threads, each with batches of its own, on the one socket (as the
// upload workers are): every datagram arrives exactly once, and each
// thread's arrive in its order.
TEST_F(SendBatch, ThreadsBatchOnOneSocketWithoutLosingOrMixingAny) {
    const int kThreads = 4;
    const int kPerThread = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < kPerThread;) {
                NetSendBatch batch;
                for (int k = 0; k < 10 + t && i < kPerThread; ++k, ++i)
                    sendFrame(id, frame((uint16_t)t, std::to_string(i)));
            }
        });
    }
    for (auto& th : threads)
        th.join();
    expectEveryThreadsInOrder(peers[0], kThreads, kPerThread);
}

// The same while datagrams now wait in the queue for the network thread,
// now leave at once: one the network thread has taken from the queue but
// not yet written is never overtaken by the same thread's next datagram,
// written directly because the queue looked empty meanwhile.
TEST_F(SendBatch, QueuedDatagramsAreNotOvertakenByDirectOnes) {
    const int kThreads = 4;
    const int kPerThread = 200;  // all of them fit the connection's queue
    std::atomic<int> running{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t, &running] {
            for (int i = 0; i < kPerThread;) {
                NetSendBatch batch;
                for (int k = 0; k < 1 + t && i < kPerThread; ++k, ++i)
                    sendFrame(id, frame((uint16_t)t, std::to_string(i)));
            }
            --running;
        });
    }
    while (running.load() > 0) {
        engine.settings.asyncSend = 1 - engine.settings.asyncSend.load();
        std::this_thread::yield();
    }
    engine.settings.asyncSend = 0;
    for (auto& th : threads)
        th.join();
    expectEveryThreadsInOrder(peers[0], kThreads, kPerThread);
}

}  // namespace
}  // namespace nettest
}  // namespace zel_ru2d
