// The node's own serving assembly, as its Create step builds it: range
// admission's upload workers reach the peer table through the sources the
// slot table wired, and a send pass pays for the peer table once per peer,
// not once per packet; with the network and protocol threads running, a
// served peer's acknowledgements reach its worker without waking the
// protocol thread.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/peer_stats_id.h"
#include "base/utils.h"
#include "cache/file_local_cache_mgr.h"
#include "cache/file_local_mgr.h"
#include "cache/file_local_test_util.h"
#include "core/config_mgr.h"
#include "core/node/sdk_info.h"
#include "core/node/stun_link.h"
#include "core/node/stun_mgr.h"
#include "core/runtime.h"
#include "core/server_config.h"
#include "core/trans_thread.h"
#include "net/net_mod.h"
#include "net/net_services.h"
#include "net/udp_link.h"
#include "node_slots.h"
#include "protocol/node/peer_msgs.h"
#include "support/sockets.h"
#include "support/wait.h"
#include "upload/node_mgr.h"
#include "upload/p2p_upload_controler.h"
#include "upload/p2p_uploader.h"
#include "upload/single_p2p_uploader.h"

namespace zel_ru2d {
namespace {

constexpr uint64_t kMe = 42;
constexpr uint64_t kPeer = 9;

// What left the node's socket: the datagrams' destinations and commands.
struct Wire {
    std::mutex lock;
    std::vector<std::pair<uint16_t, uint16_t>> sent;  // port, command
    size_t count(uint16_t command) {
        std::lock_guard<std::mutex> g(lock);
        size_t n = 0;
        for (auto& s : sent)
            n += s.second == command ? 1 : 0;
        return n;
    }
};

// The node's Create step with its identity, peer id kMe.
RuntimeProgram nodeProgram() {
    RuntimeProgram program;
    program.createIdentity = [] {
        SdkInfo::create();
        SdkInfo::instance()->setPeerid(kMe);
    };
    program.releaseIdentity = [] { SdkInfo::release(); };
    return program;
}

// Punches kPeer at 127.0.0.1:port on the node's peer table.
void punchPeer(NodeMgr* table, uint16_t port) {
    PtlPunchNodeReq punch;
    punch.peerId = kPeer;
    punch.dstPeerId = kMe;
    UdpLink from(nullptr, nullptr);
    from.setRemoteIp(Utils::ipFromOctets(127, 0, 0, 1));
    from.setRemotePort(port);
    table->onPeerPunchReq(punch, &from);
}

// A cached file of 8 packets, resource `seed`'s bytes; its id.
std::string cacheFile(SeedNode& node, const std::string& dir, unsigned seed, char digest) {
    node.fileCache()->init(dir, 2);
    const std::string id = cachetest::resId(seed);
    const std::string data = cachetest::dataOf(seed, 0, 8192);
    EXPECT_EQ(
        node.fileCache()->writeData(id, data.data(), 8192, 0, 8192, cachetest::digest(digest)),
        8192);
    return id;
}

// kPeer punches the node from 127.0.0.1:5009, then asks for three ranges of
// two packets each of the file (request r: from byte 2048 r on).
void punchAndAskThreeRanges(NodeMgr* table, P2PUploader* admission, const std::string& id) {
    punchPeer(table, 5009);
    ASSERT_NE(table->findPunched(kPeer), nullptr);
    for (uint32_t request = 1; request <= 3; ++request) {
        PeerRangeReq req;
        req.srcPeerId = kPeer;
        req.m_requestId = request;
        req.m_taskId = 7;
        req.m_resId = id;
        req.m_ranges[2048 * request] = 2048 * request + 2047;
        admission->onPeerRangeReq(req);
    }
}

// A substream reads its range a block at a time: one look-up per block
// (the packets of a block come from the block it holds), each packet still
// counted as one read of the cache. A held block stays while the cache lets
// go of it (a shrink to fewer blocks than substreams), so memory is the
// cache's size plus a block per substream; a deleted file is not served on
// from the block its substream held.
TEST(SeedNodeServing, ASubstreamLooksEachBlockUpOnceAndKeepsItWhileTheCacheLetsGo) {
    cachetest::TempDir dir;
    SeedNode node;
    RuntimeProgram program = nodeProgram();
    Runtime runtime(program, node.slots());
    NodeMgr* table = node.peerTable();
    P2PUploader* admission = node.rangeAdmission();
    ASSERT_NE(admission, nullptr);
    admission->leave();
    SingleP2PUploader* worker = admission->worker(0);
    ASSERT_EQ(node.fileCache()->init(dir.path(), 2), 0);
    FileLocalCacheMgr* cache = node.fileCache()->getCacheMgr();
    ASSERT_NE(cache, nullptr);

    // Substream i serves the two blocks of file i, 64 packets.
    const uint32_t kStreams = 12;
    const long long kSize = 2 * FileLocalCacheMgr::kDefaultBlockSize;
    for (uint32_t i = 0; i < kStreams; ++i) {
        const std::string data = cachetest::dataOf(40 + i, 0, kSize);
        ASSERT_EQ(node.fileCache()->writeData(cachetest::resId(40 + i), data.data(), kSize, 0,
                                              kSize, cachetest::digest('a')),
                  kSize);
    }
    struct Sent {
        uint32_t requestId;
        uint64_t offset;
        std::string data;
    };
    std::mutex lock;
    std::vector<Sent> sent;
    table->setSender([&](BaseMsg& msg, uint32_t, uint16_t) {
        if (msg.command() == PeerPacketData::kCommand) {
            auto& packet = static_cast<PeerPacketData&>(msg);
            std::lock_guard<std::mutex> g(lock);
            sent.push_back({packet.requestId, packet.offset, packet.data});
        }
        return true;
    });
    punchPeer(table, 5011);
    for (uint32_t i = 0; i < kStreams; ++i) {
        PeerRangeReq req;
        req.srcPeerId = kPeer;
        req.m_requestId = i;
        req.m_taskId = 7;
        req.m_resId = cachetest::resId(40 + i);
        req.m_ranges[0] = kSize - 1;
        admission->onPeerRangeReq(req);
    }
    const uint32_t requests0 = cache->getRequestCount();
    const uint32_t lookups0 = cache->getLookupCount();
    const uint64_t hits0 = cache->stats().pending(PS_FILE_CACHE_READ_COUNT);
    const uint64_t loads0 = cache->stats().pending(PS_FILE_DISK_READ_COUNT);

    uint32_t now = Utils::getTickCount();
    worker->onThreadRun(now);  // takes the requests, sends the first packets
    ASSERT_EQ(sent.size(), 2 * kStreams);
    // Fewer blocks than substreams: the blocks being read leave the table.
    const long long kCapacity = 4;
    cache->setCapacity(kCapacity);
    ASSERT_LE(cache->blockCount(), static_cast<size_t>(kCapacity));
    // Substream 0's file goes half-way through its first block.
    const uint32_t kDeleteAfter = 8;
    const size_t kSpareBuffers = 8;  // the cache keeps a few freed buffers for the next loads
    for (uint32_t pass = 1; pass < 32; ++pass) {
        if (pass == kDeleteAfter) {
            ASSERT_EQ(node.fileCache()->delFile(cachetest::resId(40)), 0);
        }
        now += SingleP2PUploader::kSendPassMs;
        worker->onThreadRun(now);
        EXPECT_LE(cache->blockCount(), static_cast<size_t>(kCapacity));
        EXPECT_LE(cache->buffersInMemory(), kCapacity + kStreams + kSpareBuffers) << pass;
    }
    std::lock_guard<std::mutex> g(lock);
    // Substream 0 sent only what it read before its file went.
    const size_t served = (kStreams - 1) * 64 + 2 * kDeleteAfter;
    ASSERT_EQ(sent.size(), served);
    for (const Sent& s : sent) {
        EXPECT_EQ(s.data, cachetest::dataOf(40 + s.requestId, static_cast<long long>(s.offset),
                                            static_cast<long long>(s.data.size())))
            << "substream " << s.requestId << " offset " << s.offset;
        if (s.requestId == 0) {
            EXPECT_LT(s.offset, 1024u * 2 * kDeleteAfter);
        }
    }
    // Every packet read counts (the failed ones of substream 0 too); the
    // table was asked once per block: two per substream, once more by every
    // other substream after the delete (any drop sends the holds back to
    // the table, where their blocks had gone: loaded again), and by
    // substream 0 for each packet after its file went (finding nothing).
    const uint64_t reads = 64 * kStreams;
    EXPECT_EQ(cache->getRequestCount() - requests0, reads);
    const uint64_t failedReads = 64 - 2 * kDeleteAfter;
    const uint64_t loads = 3 * (kStreams - 1) + 1;
    EXPECT_EQ(cache->getLookupCount() - lookups0, loads + failedReads);
    EXPECT_EQ(cache->stats().pending(PS_FILE_DISK_READ_COUNT) - loads0, loads);
    EXPECT_EQ(cache->stats().pending(PS_FILE_CACHE_READ_COUNT) - hits0, served - loads);
    table->setSender(nullptr);
}

TEST(SeedNodeServing, APassLooksEachPeerUpOnceAndCountsItsPacketsOnce) {
    cachetest::TempDir dir;
    Wire wire;
    SeedNode node;
    RuntimeProgram program = nodeProgram();
    Runtime runtime(program, node.slots());  // the Create step: the node's managers
    NodeMgr* table = node.peerTable();
    P2PUploader* admission = node.rangeAdmission();
    ASSERT_NE(table, nullptr);
    ASSERT_NE(admission, nullptr);
    // The test drives one worker's passes itself.
    admission->leave();
    SingleP2PUploader* worker = admission->worker(0);
    ASSERT_NE(worker, nullptr);

    const std::string id = cacheFile(node, dir.path(), 3, 'a');

    // The datagrams leave below the table (the STUN socket is not up here).
    table->setSender([&wire](BaseMsg& msg, uint32_t, uint16_t port) {
        std::lock_guard<std::mutex> g(wire.lock);
        wire.sent.emplace_back(port, msg.command());
        return true;
    });
    // Three ranges of two packets each: one pass sends all six.
    ASSERT_NO_FATAL_FAILURE(punchAndAskThreeRanges(table, admission, id));
    ASSERT_EQ(wire.count(PeerRangeRsp::kCommand), 3u);
    const uint64_t lookups = table->sendLookups();
    const uint32_t counted = table->findPunched(kPeer)->sentCount.load();

    const uint32_t now = Utils::getTickCount();
    worker->onThreadRun(now);
    EXPECT_EQ(wire.count(PeerPacketData::kCommand), 6u);
    EXPECT_EQ(table->sendLookups() - lookups, 2u) << "one route look-up and one count";
    EXPECT_EQ(table->findPunched(kPeer)->sentCount.load() - counted, 6u);
    for (auto& s : wire.sent)
        EXPECT_EQ(s.first, 5009u);

    // Nothing due in the next pass: no look-up at all.
    worker->onThreadRun(now + SingleP2PUploader::kSendPassMs);
    EXPECT_EQ(wire.count(PeerPacketData::kCommand), 6u);
    EXPECT_EQ(table->sendLookups() - lookups, 2u);
    table->setSender(nullptr);
}

// What a ping tells the peer as usable is what admission would still take:
// the budget less the substreams in use and the requests still waiting in a
// worker's inbox.
TEST(SeedNodeServing, APingTellsTheBudgetLessTheRequestsStillWaitingForAWorker) {
    cachetest::TempDir dir;
    SeedNode node;
    RuntimeProgram program = nodeProgram();
    Runtime runtime(program, node.slots());
    NodeMgr* table = node.peerTable();
    P2PUploader* admission = node.rangeAdmission();
    P2PUploadControler* control = P2PUploadControler::instance();
    ASSERT_NE(table, nullptr);
    ASSERT_NE(admission, nullptr);
    ASSERT_NE(control, nullptr);
    // The workers take nothing from their inboxes.
    admission->leave();

    const std::string id = cacheFile(node, dir.path(), 4, 'c');
    std::vector<uint16_t> usable;
    size_t accepted = 0;
    table->setSender([&](BaseMsg& msg, uint32_t, uint16_t) {
        if (auto* ping = dynamic_cast<PeerPingReq*>(&msg))
            usable.push_back(ping->wanUploadUsableSubstreamNum);
        if (auto* rsp = dynamic_cast<PeerRangeRsp*>(&msg))
            accepted += rsp->result == PeerRangeRsp::kAccepted ? 1 : 0;
        return true;
    });
    ASSERT_NO_FATAL_FAILURE(punchAndAskThreeRanges(table, admission, id));
    ASSERT_EQ(accepted, 3u);
    ASSERT_EQ(admission->getCurUploadSubstreamNum(), 3u) << "all three wait in an inbox";

    table->checkSendPingReq(Utils::getTickCount() + NodeMgr::kPingIntervalMs + 1);
    ASSERT_EQ(usable.size(), 1u);
    EXPECT_EQ(usable[0], control->getUploadSubstreamNum() - 3);
    table->setSender(nullptr);
}

void sendTo(int fd, BaseMsg& msg, uint16_t port) {
    ASSERT_EQ(msg.encode(), 0);
    sockaddr_in to = support::loopbackAddr(port);
    ASSERT_EQ(sendto(fd, msg.frame(), static_cast<size_t>(msg.frameLength()), 0,
                     reinterpret_cast<const sockaddr*>(&to), sizeof(to)),
              msg.frameLength());
}

// Reads the node's data packets until one passes `stop` or 10 s go by.
bool readPacketsUntil(int fd, const std::function<bool(const PeerPacketData&)>& stop) {
    return support::waitUntil(
        [&] {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                return false;
            unsigned char buf[2048];
            ssize_t n;
            while ((n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT)) > 0) {
                PeerPacketData packet;
                if (packet.decode(buf, static_cast<int>(n)) == 0 && stop(packet))
                    return true;
            }
            return false;
        },
        10000);
}

// The node as it runs: its Create step, the network and protocol threads,
// the STUN socket up towards a server that never answers (the socket only
// needs one), and a player's socket on loopback that punched it as kPeer.
// Everything stops before the managers go, however the test ends.
class LiveNode {
public:
    explicit LiveNode(const std::string& dir) : m_runtime(m_program, node.slots()) {
        node.fileCache()->init(dir, 2);
        // A substream ends this long after its last packet: not before the
        // acknowledgements of a test, however slowly it runs.
        ConfigMgr::instance()->getServerConfig()->setConfig(ServerConfig::KEY_UPLINK_RESEND_TIME,
                                                            60000);
        NetServices::setIdentity(&m_identity);
    }
    ~LiveNode() {
        if (protocol != nullptr)
            protocol->stopThread();
        // The upload workers stop before the network, as at the node's own
        // stop: a worker's send pass may hold the last use of a connection,
        // whose release still speaks to the network engine.
        if (P2PUploader* admission = node.rangeAdmission())
            admission->leave();
        if (m_netStarted)
            zelNetMod::NetModStop();
        NetServices::setIdentity(nullptr);
        close(m_stunServer);
        close(player);
    }
    // Starts the threads, opens the STUN socket and punches the player.
    void start() {
        ASSERT_GE(m_stunServer, 0);
        ASSERT_GE(player, 0);
        ASSERT_EQ(zelNetMod::NetModStart(), 0);
        m_netStarted = true;
        protocol = TransThread::create();
        protocol->startThread();
        link = node.stun()->getLink();
        StunSvrInfo server;
        server.ip = support::loopbackIp();
        server.ports = {support::boundPort(m_stunServer)};
        StunLink* l = link;
        protocol->post([l, server] { l->onUpdateAddr({server}); });
        ASSERT_TRUE(support::waitUntil([&] { return link->isSendReady(); }));
        nodePort = link->getUdpLink()->getLocalPort();

        PtlPunchNodeReq punch;
        punch.peerId = kPeer;
        punch.localIp = support::loopbackIp();
        punch.localPort = support::boundPort(player);
        punch.natIp = punch.localIp;
        punch.natPort = punch.localPort;
        punch.dstPeerId = kMe;
        ASSERT_NO_FATAL_FAILURE(sendTo(player, punch, nodePort));
        ASSERT_TRUE(support::waitUntil([&] {
            return node.peerTable()->senderOfOnAnyThread(kPeer, punch.localIp, punch.localPort) ==
                   PeerSender::kBound;
        }));
    }
    // A cached file of `size` bytes, resource `seed`'s; its id.
    std::string cache(unsigned seed, long long size) {
        const std::string id = cachetest::resId(seed);
        const std::string data = cachetest::dataOf(seed, 0, size);
        EXPECT_EQ(
            node.fileCache()->writeData(id, data.data(), size, 0, size, cachetest::digest('b')),
            size);
        return id;
    }
    // The player asks for bytes first..last of the file as request requestId.
    void ask(const std::string& id, uint32_t requestId, uint64_t first, uint64_t last) {
        PeerRangeReq req;
        req.srcPeerId = kPeer;
        req.m_requestId = requestId;
        req.m_taskId = 7;
        req.m_resId = id;
        req.m_ranges[first] = last;
        ASSERT_NO_FATAL_FAILURE(sendTo(player, req, nodePort));
    }
    // The player acknowledges request requestId's packets 0..maxPacket,
    // those of `arrived` set (bit i: packet i).
    void acknowledge(const std::string& id,
                     uint32_t requestId,
                     uint8_t maxPacket,
                     uint32_t arrived) {
        PeerDataAckMsg ack;
        ack.peerId = kPeer;
        ack.requestId = requestId;
        ack.taskId = 7;
        ack.fileName = id;
        ack.m_pieceInfo.push_back({0, maxPacket, arrived});
        ASSERT_NO_FATAL_FAILURE(sendTo(player, ack, nodePort));
    }

    SeedNode node;
    TransThread* protocol = nullptr;
    StunLink* link = nullptr;
    uint16_t nodePort = 0;
    int player = support::bindUdp();

private:
    struct LoIdentity : INodeIdentity {
        std::string getWanIfName() override { return "lo"; }
    };
    LoIdentity m_identity;
    RuntimeProgram m_program = nodeProgram();
    Runtime m_runtime;
    int m_stunServer = support::bindUdp();
    bool m_netStarted = false;
};

TEST(SeedNodeServing, AnAcknowledgementReachesTheWorkerWithoutWakingTheProtocolThread) {
    cachetest::TempDir dir;
    LiveNode live(dir.path());
    ASSERT_NO_FATAL_FAILURE(live.start());
    // A cached file of 32 packets.
    const std::string id = live.cache(5, 32768);
    const std::string data = cachetest::dataOf(5, 0, 32768);
    ASSERT_NO_FATAL_FAILURE(live.ask(id, 1, 0, 32767));
    ASSERT_TRUE(readPacketsUntil(live.player,
                                 [](const PeerPacketData& p) { return p.offset == 7 * 1024; }));

    // Packets 0 to 7 but 3 arrived.
    const uint64_t wakeUps = live.protocol->wakeUpCalls();
    ASSERT_NO_FATAL_FAILURE(live.acknowledge(id, 1, 7, 0xF7u));
    EXPECT_TRUE(readPacketsUntil(live.player, [&](const PeerPacketData& p) {
        return (p.m_flags & 1) != 0 && p.offset == 3 * 1024 && p.data == data.substr(3072, 1024);
    })) << "packet 3 sent again";
    EXPECT_EQ(live.protocol->wakeUpCalls(), wakeUps)
        << "the acknowledgement woke the protocol thread";
}

// The datagrams a player receives, first-time packets and resends, are the
// frames the node's message encodes with the file's bytes, byte for byte,
// whether a packet's frame was written straight into the worker's send
// batch (all but a pass's first packet, which finds the batch empty) or
// went the ordinary way through the peer table's sender; and every packet
// is still one read of the cache.
TEST(SeedNodeServing, PacketsWrittenIntoTheSendBatchAreTheFramesTheNodeEncodes) {
    // Counts the data packets that go the ordinary way, through the peer
    // table's sender, and sends them (wired before the threads run).
    std::atomic<uint32_t> ordinary{0};
    cachetest::TempDir dir;
    LiveNode live(dir.path());
    StunLink* link = live.node.stun()->getLink();
    live.node.peerTable()->setSender([&ordinary, link](BaseMsg& msg, uint32_t ip, uint16_t port) {
        if (msg.command() == PeerPacketData::kCommand)
            ++ordinary;
        return link->sendMsg(msg, ip, port);
    });
    ASSERT_NO_FATAL_FAILURE(live.start());
    P2PUploader* admission = live.node.rangeAdmission();
    // The test drives the worker's passes.
    admission->leave();
    SingleP2PUploader* worker = admission->worker(0);
    FileLocalCacheMgr* cache = live.node.fileCache()->getCacheMgr();
    ASSERT_NE(cache, nullptr);

    const unsigned kSeed = 6;
    const std::string id = live.cache(kSeed, 16384);
    // Request 1 starts off a packet boundary and ends in a short packet
    // (10 packets, the last of 300 bytes); request 2 is 4 whole packets.
    struct Range {
        uint32_t requestId;
        uint64_t first;
        uint64_t last;
    };
    const Range ranges[] = {{1, 1000, 1000 + 9 * 1024 + 299}, {2, 4096, 8191}};
    for (const Range& r : ranges)
        ASSERT_NO_FATAL_FAILURE(live.ask(id, r.requestId, r.first, r.last));
    ASSERT_TRUE(support::waitUntil([&] { return admission->getCurUploadSubstreamNum() == 2; }));

    const uint32_t requests0 = cache->getRequestCount();
    const uint64_t reads0 = cache->stats().pending(PS_FILE_READ_COUNT);
    const uint64_t hits0 = cache->stats().pending(PS_FILE_CACHE_READ_COUNT);
    const uint64_t loads0 = cache->stats().pending(PS_FILE_DISK_READ_COUNT);

    // Packets by request, offset and resend flag: the frame the node's
    // message makes of the packet.
    using Frames = std::map<std::string, std::string>;
    auto key = [](uint32_t requestId, uint64_t offset, bool resend) {
        return std::to_string(requestId) + "@" + std::to_string(offset) + (resend ? " resent" : "");
    };
    auto encode = [&](Frames& frames, const Range& r, uint64_t packet, bool resend) {
        PeerPacketData p;
        p.peerId = kMe;
        p.taskId = 7;
        p.requestId = r.requestId;
        p.fileName = id;
        p.offset = r.first + packet * 1024;
        p.m_flags = resend ? PeerPacketData::kFlagResend : 0;
        const uint64_t len = std::min<uint64_t>(1024, r.last + 1 - p.offset);
        p.data =
            cachetest::dataOf(kSeed, static_cast<long long>(p.offset), static_cast<long long>(len));
        ASSERT_EQ(p.encode(), 0);
        frames[key(r.requestId, p.offset, resend)] = std::string(
            reinterpret_cast<const char*>(p.frame()), static_cast<size_t>(p.frameLength()));
    };
    // Runs passes until `count` data packets arrived.
    uint32_t now = Utils::getTickCount();
    uint32_t passes = 0;
    auto receive = [&](size_t count) {
        Frames got;
        support::waitUntil(
            [&] {
                now += SingleP2PUploader::kSendPassMs;
                worker->onThreadRun(now);
                ++passes;
                char buf[2048];
                ssize_t n;
                while ((n = recv(live.player, buf, sizeof(buf), MSG_DONTWAIT)) > 0) {
                    PeerPacketData p;
                    if (p.decode(reinterpret_cast<unsigned char*>(buf), static_cast<int>(n)) != 0)
                        continue;  // the node's other messages
                    got[key(p.requestId, p.offset, p.isResend)] =
                        std::string(buf, static_cast<size_t>(n));
                }
                return got.size() >= count;
            },
            10000);
        return got;
    };
    // Compares without printing kilobytes of frames.
    auto expectFrames = [](const Frames& got, const Frames& want) {
        for (const auto& w : want) {
            auto g = got.find(w.first);
            if (g == got.end())
                ADD_FAILURE() << w.first << " did not arrive";
            else
                EXPECT_TRUE(g->second == w.second) << w.first << " differs from the encoded frame";
        }
        for (const auto& g : got)
            EXPECT_EQ(want.count(g.first), 1u) << g.first << " was not expected";
    };

    Frames want;
    for (uint64_t i = 0; i < 10; ++i)
        ASSERT_NO_FATAL_FAILURE(encode(want, ranges[0], i, false));
    for (uint64_t i = 0; i < 4; ++i)
        ASSERT_NO_FATAL_FAILURE(encode(want, ranges[1], i, false));
    expectFrames(receive(want.size()), want);

    // Packets 3 and 9 (the short last) of request 1 did not arrive.
    ASSERT_NO_FATAL_FAILURE(live.acknowledge(id, 1, 9, 0x3FFu & ~(1u << 3) & ~(1u << 9)));
    Frames resent;
    ASSERT_NO_FATAL_FAILURE(encode(resent, ranges[0], 3, true));
    ASSERT_NO_FATAL_FAILURE(encode(resent, ranges[0], 9, true));
    expectFrames(receive(resent.size()), resent);
    pollfd p{live.player, POLLIN, 0};
    // Every pass's batch was written when it ended: anything more is queued.
    EXPECT_EQ(poll(&p, 1, 0), 0) << "nothing more";

    const size_t packets = want.size() + resent.size();
    EXPECT_GE(ordinary.load(), 1u);
    EXPECT_LE(ordinary.load(), passes) << "only a pass's first packet goes the ordinary way";
    EXPECT_LE(2 * ordinary.load(), packets) << "most are written into the batch";

    // One read of the cache per packet, each a hit or a load.
    EXPECT_EQ(cache->getRequestCount() - requests0, packets);
    EXPECT_EQ(cache->stats().pending(PS_FILE_READ_COUNT) - reads0, packets);
    EXPECT_EQ(cache->stats().pending(PS_FILE_CACHE_READ_COUNT) - hits0 +
                  cache->stats().pending(PS_FILE_DISK_READ_COUNT) - loads0,
              packets);
}

}  // namespace
}  // namespace zel_ru2d
