#include "upload/sub_stream_subscribe_info.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <vector>

#include "core/node/sdk_info.h"

#include "base/peer_stats_id.h"
#include "base/run_log_test_util.h"
#include "support/wait.h"
#include "upload/serve_test_util.h"
#include "upload/subscriber_info.h"

namespace zel_ru2d {
namespace {

using namespace servetest;

class Substream : public ::testing::Test {
protected:
    void SetUp() override { rec.wire(services, true); }

    // Sends passes until every packet went out once.
    void sendAll(SubStreamSubscribeInfo& s) {
        for (int i = 0; i < 100000 && s.checkSendData() == 0; ++i) {
        }
    }

    ServeEnv env;
    Recorder rec;
    UploadServices services;
};

TEST_F(Substream, CutsTheRangeIntoPacketsWithTheFilesBytes) {
    struct Case {
        const char* name;
        std::map<uint64_t, uint64_t> ranges;
        uint64_t servedStart;
        uint64_t packets;
        size_t lastLength;
    };
    const Case cases[] = {
        {"1 byte", {{100, 100}}, 100, 1, 1},
        {"1024 bytes", {{0, 1023}}, 0, 1, 1024},
        {"1025 bytes", {{5, 1029}}, 5, 2, 1},
        {"2048 bytes", {{3000, 5047}}, 3000, 2, 1024},
        {"no ranges: the first byte", {}, 0, 1, 1},
        {"two ranges: only the later one", {{0, 999}, {5000, 5999}}, 5000, 1, 1000},
    };
    const long long size = 8192;
    std::string id = env.addFile(3, size);
    std::string data = cachetest::dataOf(3, 0, size);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rec.packets.clear();
        SubStreamSubscribeInfo s(&env.files, &services);
        s.updateSubscribeInfo(rangeReq(9, 1, id, c.ranges));
        EXPECT_EQ(s.packetNum(), c.packets);
        sendAll(s);
        ASSERT_EQ(rec.packets.size(), c.packets);
        for (size_t i = 0; i < rec.packets.size(); ++i) {
            const SentPacket& p = rec.packets[i];
            EXPECT_EQ(p.offset, c.servedStart + i * 1024);
            EXPECT_EQ(p.flags, 0);
            EXPECT_EQ(p.data, data.substr(p.offset, p.data.size()));
            EXPECT_EQ(p.data.size(), i + 1 == c.packets ? c.lastLength : 1024u);
        }
    }
}

TEST_F(Substream, SendsTwoNewPacketsPerPassAndThenItsResends) {
    std::string id = env.addFile(4, 20 * 1024);
    SubStreamSubscribeInfo s(&env.files, &services);
    s.updateSubscribeInfo(rangeReq(9, 1, id, {{0, 20 * 1024 - 1}}));
    EXPECT_EQ(s.checkSendData(), 0);
    EXPECT_EQ(rec.packets.size(), 2u);
    EXPECT_EQ(s.nextPacketId(), 2u);
}

// The 16-bit indices of an acknowledgement, as the worker turns them into resends.
TEST_F(Substream, AcknowledgementGapsBecomeResends) {
    struct Case {
        const char* name;
        uint64_t sentPackets;  // packets sent once before the ack
        uint64_t rangePackets;
        PeerAckPieceInfo piece;
        std::set<uint64_t> expected;
    };
    const Case cases[] = {
        {"bits 0 and 2 set", 20, 20, {10, 3, 5}, {11, 13}},
        // Positions past the bitmap's 32 have no bit: they count as missing.
        {"window wider than the bitmap",
         100,
         100,
         {10, 40, 0xffffffffu},
         {42, 43, 44, 45, 46, 47, 48, 49, 50}},
        {"window wider than the bitmap, gaps inside",
         100,
         100,
         {10, 40, 0xfffffffeu},
         {10, 42, 43, 44, 45, 46, 47, 48, 49, 50}},
        {"widest window",
         300,
         300,
         {0, 255, 0xffffffffu},
         [] {
             std::set<uint64_t> s;
             for (uint64_t p = 32; p <= 255; ++p)
                 s.insert(p);
             return s;
         }()},
        // A packet not sent once yet is still a packet of the substream.
        {"not sent yet", 12, 20, {10, 3, 0}, {10, 11, 12, 13}},
        {"nothing sent yet", 0, 20, {0, 1, 0}, {0, 1}},
        // Only what names no packet of the range is dropped.
        {"past the range", 5, 5, {3, 7, 0}, {3, 4}},
        // 16-bit wrap: index 0 after 65535 names packet 65536 once it was sent.
        {"wrap to packet 65536", 65537, 70000, {65535, 1, 1}, {65536}},
        {"wrap, packet 0 of a short range", 4, 4, {65535, 1, 1}, {0}},
    };
    // Big enough for every case's packets to be read and sent.
    std::string id = env.addFile(5, 70000LL * 1024);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SubscriberInfo sub(&env.files, &services);
        PeerRangeReq req = rangeReq(9, 1, id, {{0, c.rangePackets * 1024 - 1}});
        sub.onPeerSubcribeReq(req);
        SubStreamSubscribeInfo* s = sub.getSubstreamSubscriber(1);
        // Pretend the first sends happened: the positions are what matters here.
        while (s->nextPacketId() < c.sentPackets) {
            s->checkSendData();
        }
        sub.addResendPackets(9, 1, {c.piece});
        EXPECT_EQ(s->resendPackets(), c.expected);
        sub.deleteAllSubStreamSubscribers();
    }
}

TEST_F(Substream, ResendsAtMostKey136PerPassSmallestFirst) {
    struct Case {
        uint32_t key136;
        std::vector<uint64_t> firstPass;
    };
    const Case cases[] = {{3, {2, 4, 6}}, {0, {2}}};
    std::string id = env.addFile(6, 16 * 1024);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key136);
        env.setKey(ServerConfig::KEY_UPLINK_RESEND_PACKET_CNT_MAX, c.key136);
        SubscriberInfo sub(&env.files, &services);
        sub.onPeerSubcribeReq(rangeReq(9, 1, id, {{0, 16 * 1024 - 1}}));
        for (int i = 0; i < 8; ++i)
            sub.checkSendData(0);
        rec.packets.clear();
        // Packets 2, 4, 6, 8 and 10 missing.
        sub.addResendPackets(9, 1, {{0, 11, 0xffffffffu & ~0x554u}});
        sub.checkSendData(0);
        std::vector<uint64_t> resent;
        for (const SentPacket& p : rec.packets) {
            EXPECT_EQ(p.flags, 1);
            resent.push_back(p.offset / 1024);
        }
        EXPECT_EQ(resent, c.firstPass);
        EXPECT_EQ(sub.getSubstreamSubscriber(1)->resendPackets().size(), 5 - c.firstPass.size());
    }
}

TEST_F(Substream, CompletesAfterTheResendTimeWithNothingPending) {
    std::string id = env.addFile(7, 2048);
    SubscriberInfo sub(&env.files, &services);
    sub.onPeerSubcribeReq(rangeReq(9, 1, id, {{0, 2047}}));
    rec.now = 2000;
    sub.checkSendData(rec.now);  // both packets out at 2000
    sub.addResendPackets(9, 1, {{0, 1, 0x2}});
    EXPECT_FALSE(sub.getSubstreamSubscriber(1)->isSendComplete(2501)) << "a resend waits";
    sub.checkSendData(rec.now);
    SubStreamSubscribeInfo* s = sub.getSubstreamSubscriber(1);
    EXPECT_FALSE(s->isSendComplete(2500));
    EXPECT_TRUE(s->isSendComplete(2501));
    // Unsigned comparison across the tick's wrap.
    EXPECT_FALSE(s->isSendComplete(1999));
    sub.checkRemoveSubStreamSubscribers(2501);
    EXPECT_TRUE(sub.isEmpty());
    EXPECT_EQ(sub.getCurStreamNum(), 0.0);
}

TEST_F(Substream, FirstPacketAndSpeedStatistics) {
    std::string id = env.addFile(8, 1048577);
    SubStreamSubscribeInfo s(&env.files, &services);  // created at 1000
    s.updateSubscribeInfo(rangeReq(9, 1, id, {{0, 1048576}}));
    rec.now = 1007;
    s.checkSendData();
    EXPECT_EQ(env.stat(PS_FIRST_PACKET_LE_10), 1u);
    EXPECT_EQ(env.stat(PS_FIRST_PACKET_TIME), 7u);
    rec.now = 2000;
    sendAll(s);
    EXPECT_EQ(s.speed(), 1024u);
    EXPECT_EQ(env.stat(PS_RANGE_SPEED_GT_90), 1u);
    EXPECT_EQ(env.stat(PS_RANGE_SPEED_TOTAL), 8192u);
    EXPECT_EQ(env.stat(PS_UP_UDP_PACKET_NOMAL_SEND), 1025u);
}

TEST_F(Substream, DistributionBuckets) {
    uint64_t counts[SubStreamSubscribeInfo::kBuckets] = {};
    for (uint32_t v : {0u, 10u, 11u, 1000u, 1001u, 4294967295u})
        SubStreamSubscribeInfo::logDistribute(counts, v);
    std::map<uint32_t, uint32_t> dis;
    for (size_t b = 0; b < SubStreamSubscribeInfo::kBuckets; ++b) {
        if (counts[b] != 0)
            dis[SubStreamSubscribeInfo::kThresholdArray[b]] = static_cast<uint32_t>(counts[b]);
    }
    std::map<uint32_t, uint32_t> expected{{10, 2}, {20, 1}, {1000, 1}, {4294967295u, 2}};
    EXPECT_EQ(dis, expected);
}

TEST_F(Substream, UnreadablePacketsAdvanceAndAreLeftToTheAcknowledgements) {
    logtest::RunLogCapture log;
    ASSERT_TRUE(log.ok());
    std::string id = env.addFile(9, 4096);
    SubscriberInfo sub(&env.files, &services);
    // Past the file: admission clamps such ranges, but the file may shrink
    // under a running substream.
    sub.onPeerSubcribeReq(rangeReq(9, 1, id, {{0, 40 * 1024 - 1}}));
    SubStreamSubscribeInfo* s = sub.getSubstreamSubscriber(1);
    for (int i = 0; i < 30; ++i)
        sub.checkSendData(0);
    // Every position was passed; the four readable packets went out.
    EXPECT_EQ(s->nextPacketId(), 40u);
    EXPECT_EQ(rec.packets.size(), 4u);
    EXPECT_EQ(s->readFailures(), 36u);
    // The peer reports packets missing, readable or not: both are resent
    // as far as they can be read.
    sub.addResendPackets(9, 1, {{2, 3, 0}});
    EXPECT_EQ(s->resendPackets(), (std::set<uint64_t>{2, 3, 4, 5}));
    sub.checkSendData(0);
    EXPECT_EQ(rec.packets.size(), 6u);
    EXPECT_EQ(rec.packets[4].offset, 2048u);
    EXPECT_EQ(rec.packets[5].offset, 3072u);
    EXPECT_FALSE(sub.isEmpty());
    // One line within the same second, the later failures counted in the next.
    std::string text = log.finish();
    size_t lines = 0;
    for (size_t at = text.find("is not equal with dataLen"); at != std::string::npos;
         at = text.find("is not equal with dataLen", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << text;
}

TEST_F(Substream, ReadFailureLinesComeOncePerSecondWithTheirCount) {
    logtest::RunLogCapture log;
    ASSERT_TRUE(log.ok());
    std::string id = env.addFile(9, 1024);
    SubStreamSubscribeInfo s(&env.files, &services);
    s.updateSubscribeInfo(rangeReq(9, 1, id, {{0, 20 * 1024 - 1}}));
    s.checkSendData();  // packets 0 (read) and 1 (fails): a line
    rec.now += 400;
    s.checkSendData();  // 2 and 3 fail: counted, no line
    rec.now += 700;
    s.checkSendData();  // 4: a line with the three since the last
    EXPECT_EQ(s.readFailures(), 5u);
    std::string text = log.finish();
    EXPECT_NE(text.find("packetId 1, readLen"), std::string::npos) << text;
    EXPECT_NE(text.find("failed reads 1"), std::string::npos) << text;
    EXPECT_EQ(text.find("packetId 2, readLen"), std::string::npos) << text;
    EXPECT_NE(text.find("packetId 4, readLen"), std::string::npos) << text;
    EXPECT_NE(text.find("failed reads 3"), std::string::npos) << text;
}

TEST_F(Substream, HugeRangeCountsPacketsIn64Bits) {
    std::string id = env.addFile(10, 16);
    SubStreamSubscribeInfo s(&env.files, &services);
    const uint64_t end = (uint64_t{5} << 40) + 10;  // 5 TiB and 11 bytes
    s.updateSubscribeInfo(rangeReq(9, 1, id, {{0, end}}));
    EXPECT_EQ(s.packetNum(), (uint64_t{5} << 30) + 1);
    EXPECT_EQ(s.getPacketSize(s.packetNum() - 1), 11u);
    SubStreamSubscribeInfo top(&env.files, &services);
    top.updateSubscribeInfo(rangeReq(9, 2, id, {{0, UINT64_MAX}}));
    EXPECT_EQ(top.packetNum(), (uint64_t{1} << 54));
}

TEST_F(Substream, SummaryAndTransferLines) {
    logtest::RunLogCapture log;
    ASSERT_TRUE(log.ok());
    std::string id = env.addFile(11, 1025);
    uint64_t seq = 41;
    services.nextSeq = [&seq] { return seq++; };
    services.peerNetInfo = [](uint64_t, uint32_t& rtt, uint32_t& loss) {
        rtt = 12;
        loss = 3;
        return true;
    };
    {
        SubscriberInfo sub(&env.files, &services);
        sub.onPeerSubcribeReq(rangeReq(9, 5, id, {{0, 1024}}));
        rec.now = 1004;
        sub.checkSendData(rec.now);
        sub.removeSubstreamSubscribe(id, 5);  // a cancellation: summary and transfer line
    }
    std::list<std::string> lines = env.transferLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines.front(), id + ",movie.mp4,1025,0,1024,250,1,0,0,41,0,9,12,3");
    std::string text = log.finish();
    EXPECT_NE(text.find("[wind] rangeReq summary peerId:9 requestId:5 taskId:77 pktCnt:2 sendCnt:2 "
                        "resendCnt:0 startStamp:1000 finishStamp:1004 sendUse:4 firstPkt: 4 "
                        "intervalDis:[10:2,] readUseDis:["),
              std::string::npos)
        << text;
}

TEST_F(Substream, TransferLineWithoutPeerFiguresCountsTheError) {
    std::string id = env.addFile(12, 10);
    {
        SubStreamSubscribeInfo s(&env.files, &services);
        s.updateSubscribeInfo(rangeReq(9, 1, id, {{0, 9}}));
    }
    EXPECT_EQ(env.errors()[-20400], 1u);
    EXPECT_EQ(env.transferLines().front(), id + ",movie.mp4,0,0,9,0,1,0,0,0,0,9,0,0");
}

// The file name is the peer's text, and the report joins the lines with line
// ends: escaped, it can neither add fields nor start a line of its own.
TEST_F(Substream, TransferLineEscapesThePeersFileName) {
    struct Case {
        std::string name;
        std::string field;
    };
    const Case cases[] = {
        {"a,b.mp4", "a%2Cb.mp4"},
        {"x.mp4\n42,1,1,9,99,0,1,0,0,0,0,666,0,0",
         "x.mp4%0A42%2C1%2C1%2C9%2C99%2C0%2C1%2C0%2C0%2C0%2C0%2C666%2C0%2C0"},
        {"100%\r.mp4", "100%25%0D.mp4"},
    };
    std::string id = env.addFile(13, 10);
    services.nextSeq = [] { return uint64_t{0}; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        StatsMgr::instance()->takeUniLogs();
        {
            SubStreamSubscribeInfo s(&env.files, &services);
            PeerRangeReq req = rangeReq(9, 1, id, {{0, 9}});
            req.m_filename = c.name;
            s.updateSubscribeInfo(req);
        }
        std::list<std::string> lines = env.transferLines();
        ASSERT_EQ(lines.size(), 1u);
        const std::string& line = lines.front();
        EXPECT_EQ(line, id + "," + c.field + ",0,0,9,0,1,0,0,0,0,9,0,0");
        EXPECT_EQ(std::count(line.begin(), line.end(), ','), 13);
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos);
    }
}

// Every login answer writes the ISP and province while the upload workers
// put them into their transfer lines: the workers must read them safely
// (ThreadSanitizer reports it otherwise) and see only values written.
TEST_F(Substream, TransferLinesReadTheIspAndProvinceWhileLoginAnswersWriteThem) {
    std::string id = env.addFile(14, 10);
    constexpr unsigned kAnswers = 2000;
    std::atomic<bool> stop{false};
    // Counted without ordering, so that waiting on it orders nothing: the
    // worker's lines after the answers are read with nothing but the fields'
    // own synchronisation between them and the writes, however the threads
    // happen to be scheduled.
    std::atomic<unsigned> made{0};
    std::vector<std::string> lines;
    std::thread worker([&] {
        SubStreamSubscribeInfo s(&env.files, &services);
        s.updateSubscribeInfo(rangeReq(9, 1, id, {{0, 9}}));
        while (!stop.load() || lines.size() < 10) {
            lines.push_back(s.transferLine(0));
            made.fetch_add(1, std::memory_order_relaxed);
        }
    });
    SdkInfo* info = SdkInfo::instance();
    for (unsigned v = 1; v <= kAnswers; ++v) {
        info->setIsp(static_cast<uint8_t>(v % 200 + 1));
        info->setProvince(static_cast<uint8_t>(v % 100 + 1));
    }
    const unsigned after = made.load(std::memory_order_relaxed);
    EXPECT_TRUE(support::waitUntil("two lines after the answers", [&] {
        return made.load(std::memory_order_relaxed) >= after + 2;
    }));
    stop.store(true);
    worker.join();
    for (const std::string& line : lines) {
        std::vector<std::string> f;
        std::stringstream in(line);
        for (std::string part; std::getline(in, part, ',');)
            f.push_back(part);
        ASSERT_EQ(f.size(), 14u) << line;
        int isp = std::atoi(f[7].c_str());
        int province = std::atoi(f[10].c_str());
        EXPECT_TRUE(isp >= 0 && isp <= 200) << line;
        EXPECT_TRUE(province >= 0 && province <= 100) << line;
    }
    EXPECT_EQ(static_cast<unsigned>(upload::myIsp()), kAnswers % 200 + 1);
}

TEST_F(Substream, RepeatedRequestIdCountsOnce) {
    std::string id = env.addFile(13, 4096);
    SubscriberInfo sub(&env.files, &services);
    sub.onPeerSubcribeReq(rangeReq(9, 1, id, {{0, 4095}}));
    sub.onPeerSubcribeReq(rangeReq(9, 1, id, {{0, 4095}}));
    EXPECT_EQ(sub.getCurStreamNum(), 1.0);
    EXPECT_EQ(sub.getCurSubscribeNum(), 1u);
    sub.removeSubstreamSubscribe(id, 1);
    EXPECT_EQ(sub.getCurStreamNum(), 0.0);
}

// Every data packet goes out exactly as a freshly built one would, even
// though the worker's thread reuses one message from packet to packet: a
// first-time packet after a resend, a full one after a short last one, and
// another substream's fields in between.
TEST(SubstreamWire, EachFrameCarriesOnlyItsOwnPacketsFields) {
    ServeEnv env;
    std::string idA = env.addFile(14, 3000);
    std::string idB = env.addFile(15, 8192);
    std::vector<std::string> frames;
    UploadServices services;
    services.clock = [] { return 1000u; };
    services.sendToPeer = [&frames](uint64_t, BaseMsg& msg) {
        EXPECT_EQ(msg.encode(), 0);
        frames.emplace_back(reinterpret_cast<const char*>(msg.frame()),
                            static_cast<size_t>(msg.frameLength()));
    };
    struct Want {
        const std::string* id;
        int file;
        uint32_t requestId, taskId;
        uint64_t offset;
        size_t length;
        bool resend;
    };
    std::vector<Want> wants;
    SubscriberInfo a(&env.files, &services);
    PeerRangeReq reqA = rangeReq(9, 1, idA, {{100, 2999}});  // 2900 bytes: 1024, 1024, 852
    reqA.m_taskId = 5;
    a.onPeerSubcribeReq(reqA);
    SubscriberInfo b(&env.files, &services);
    PeerRangeReq reqB = rangeReq(10, 2, idB, {{0, 8191}});
    reqB.m_taskId = 6;
    b.onPeerSubcribeReq(reqB);

    a.checkSendData(0);  // A0, A1
    wants.push_back({&idA, 14, 1, 5, 100, 1024, false});
    wants.push_back({&idA, 14, 1, 5, 1124, 1024, false});
    a.addResendPackets(9, 1, {{0, 1, 0x2u}});  // packet 0 missing
    a.checkSendData(0);                        // A2 (852 bytes), then A0 again
    wants.push_back({&idA, 14, 1, 5, 2148, 852, false});
    wants.push_back({&idA, 14, 1, 5, 100, 1024, true});
    b.checkSendData(0);  // B0, B1
    wants.push_back({&idB, 15, 2, 6, 0, 1024, false});
    wants.push_back({&idB, 15, 2, 6, 1024, 1024, false});

    ASSERT_EQ(frames.size(), wants.size());
    for (size_t i = 0; i < wants.size(); ++i) {
        SCOPED_TRACE(i);
        const Want& w = wants[i];
        PeerPacketData fresh;
        fresh.peerId = kMyId;
        fresh.taskId = w.taskId;
        fresh.requestId = w.requestId;
        fresh.fileName = *w.id;
        fresh.offset = w.offset;
        fresh.m_flags = w.resend ? 1 : 0;
        fresh.data = cachetest::dataOf(w.file, static_cast<long long>(w.offset),
                                       static_cast<long long>(w.length));
        ASSERT_EQ(fresh.encode(), 0);
        EXPECT_EQ(frames[i], std::string(reinterpret_cast<const char*>(fresh.frame()),
                                         static_cast<size_t>(fresh.frameLength())));
    }
    a.deleteAllSubStreamSubscribers();
    b.deleteAllSubStreamSubscribers();
}

}  // namespace
}  // namespace zel_ru2d
