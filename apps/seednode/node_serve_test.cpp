// The node's own serving assembly, as its Create step builds it: range
// admission's upload workers reach the peer table through the sources the
// slot table wired, and a send pass pays for the peer table once per peer,
// not once per packet.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/utils.h"
#include "cache/file_local_mgr.h"
#include "cache/file_local_test_util.h"
#include "core/node/sdk_info.h"
#include "core/runtime.h"
#include "net/udp_link.h"
#include "node_slots.h"
#include "protocol/node/peer_msgs.h"
#include "upload/node_mgr.h"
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

TEST(SeedNodeServing, APassLooksEachPeerUpOnceAndCountsItsPacketsOnce) {
    cachetest::TempDir dir;
    Wire wire;
    SeedNode node;
    RuntimeProgram program;
    program.createIdentity = [] {
        SdkInfo::create();
        SdkInfo::instance()->setPeerid(kMe);
    };
    program.releaseIdentity = [] { SdkInfo::release(); };
    Runtime runtime(program, node.slots());  // the Create step: the node's managers
    NodeMgr* table = node.peerTable();
    P2PUploader* admission = node.rangeAdmission();
    ASSERT_NE(table, nullptr);
    ASSERT_NE(admission, nullptr);
    // The test drives one worker's passes itself.
    admission->leave();
    SingleP2PUploader* worker = admission->worker(0);
    ASSERT_NE(worker, nullptr);

    // A cached file of 8 packets.
    node.fileCache()->init(dir.path(), 2);
    const std::string id = cachetest::resId(3);
    const std::string data = cachetest::dataOf(3, 0, 8192);
    ASSERT_EQ(node.fileCache()->writeData(id, data.data(), 8192, 0, 8192, cachetest::digest('a')),
              8192);

    // The datagrams leave below the table (the STUN socket is not up here).
    table->setSender([&wire](BaseMsg& msg, uint32_t, uint16_t port) {
        std::lock_guard<std::mutex> g(wire.lock);
        wire.sent.emplace_back(port, msg.command());
        return true;
    });
    PtlPunchNodeReq punch;
    punch.peerId = kPeer;
    punch.dstPeerId = kMe;
    UdpLink from(nullptr, nullptr);
    from.setRemoteIp(Utils::ipFromOctets(127, 0, 0, 1));
    from.setRemotePort(5009);
    table->onPeerPunchReq(punch, &from);
    ASSERT_NE(table->findPunched(kPeer), nullptr);

    // Three ranges of two packets each: one pass sends all six.
    for (uint32_t request = 1; request <= 3; ++request) {
        PeerRangeReq req;
        req.srcPeerId = kPeer;
        req.m_requestId = request;
        req.m_taskId = 7;
        req.m_resId = id;
        req.m_ranges[2048 * request] = 2048 * request + 2047;
        admission->onPeerRangeReq(req);
    }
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

}  // namespace
}  // namespace zel_ru2d
