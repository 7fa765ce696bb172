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

struct LoIdentity : INodeIdentity {
    std::string getWanIfName() override { return "lo"; }
};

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

TEST(SeedNodeServing, AnAcknowledgementReachesTheWorkerWithoutWakingTheProtocolThread) {
    cachetest::TempDir dir;
    LoIdentity identity;
    SeedNode node;
    RuntimeProgram program = nodeProgram();
    Runtime runtime(program, node.slots());
    // A substream ends this long after its last packet: not before the
    // acknowledgement below, however slowly the test runs.
    ConfigMgr::instance()->getServerConfig()->setConfig(ServerConfig::KEY_UPLINK_RESEND_TIME,
                                                        60000);
    NetServices::setIdentity(&identity);
    ASSERT_EQ(zelNetMod::NetModStart(), 0);
    TransThread* protocol = TransThread::create();
    protocol->startThread();
    // The threads stop before the managers go, however the test ends.
    struct Stop {
        TransThread* protocol;
        ~Stop() {
            protocol->stopThread();
            zelNetMod::NetModStop();
            NetServices::setIdentity(nullptr);
        }
    } stop{protocol};
    // The STUN server never answers: the node's socket only needs one.
    struct Sockets {
        int stunServer = support::bindUdp();
        int player = support::bindUdp();
        ~Sockets() {
            close(stunServer);
            close(player);
        }
    } sockets;
    const int stunServer = sockets.stunServer;
    const int player = sockets.player;
    ASSERT_GE(stunServer, 0);
    ASSERT_GE(player, 0);

    // A cached file of 32 packets.
    node.fileCache()->init(dir.path(), 2);
    const std::string id = cachetest::resId(5);
    const std::string data = cachetest::dataOf(5, 0, 32768);
    ASSERT_EQ(node.fileCache()->writeData(id, data.data(), 32768, 0, 32768, cachetest::digest('b')),
              32768);

    StunLink* link = node.stun()->getLink();
    StunSvrInfo server;
    server.ip = support::loopbackIp();
    server.ports = {support::boundPort(stunServer)};
    protocol->post([link, server] { link->onUpdateAddr({server}); });
    ASSERT_TRUE(support::waitUntil([&] { return link->isSendReady(); }));
    const uint16_t nodePort = link->getUdpLink()->getLocalPort();

    PtlPunchNodeReq punch;
    punch.peerId = kPeer;
    punch.localIp = support::loopbackIp();
    punch.localPort = support::boundPort(player);
    punch.natIp = punch.localIp;
    punch.natPort = punch.localPort;
    punch.dstPeerId = kMe;
    ASSERT_NO_FATAL_FAILURE(sendTo(player, punch, nodePort));
    ASSERT_TRUE(support::waitUntil([&] { return node.peerTable()->isPunchedOnAnyThread(kPeer); }));
    PeerRangeReq req;
    req.srcPeerId = kPeer;
    req.m_requestId = 1;
    req.m_taskId = 7;
    req.m_resId = id;
    req.m_ranges[0] = 32767;
    ASSERT_NO_FATAL_FAILURE(sendTo(player, req, nodePort));
    ASSERT_TRUE(
        readPacketsUntil(player, [](const PeerPacketData& p) { return p.offset == 7 * 1024; }));

    // Packets 0 to 7 but 3 arrived.
    const uint64_t wakeUps = protocol->wakeUpCalls();
    PeerDataAckMsg ack;
    ack.peerId = kPeer;
    ack.requestId = 1;
    ack.taskId = 7;
    ack.fileName = id;
    ack.m_pieceInfo.push_back({0, 7, 0xF7u});
    ASSERT_NO_FATAL_FAILURE(sendTo(player, ack, nodePort));
    EXPECT_TRUE(readPacketsUntil(player, [&](const PeerPacketData& p) {
        return (p.m_flags & 1) != 0 && p.offset == 3 * 1024 && p.data == data.substr(3072, 1024);
    })) << "packet 3 sent again";
    EXPECT_EQ(protocol->wakeUpCalls(), wakeUps) << "the acknowledgement woke the protocol thread";
}

}  // namespace
}  // namespace zel_ru2d
