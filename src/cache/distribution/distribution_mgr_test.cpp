// The dispatcher client without a dispatcher: every sender's frame (the link
// has no address, so each message waits in the short-link queue, where the
// test reads it), the hello period and the silence check driven by explicit
// seconds and ticks, and the splitting of lists that do not fit one message.
// The senders' frames are golden files that tests/lab/test_dispatch_senders.py
// decodes with the reference codec; ZEL_WRITE_DISPATCH_GOLDEN=1 rewrites them
// after a deliberate change.

#include "cache/distribution/distribution_mgr.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "base/log_file.h"
#include "base/run_log_test_util.h"
#include "base/utils.h"
#include "cache/distribution/distribution_link.h"
#include "core/config_mgr.h"
#include "core/node/sdk_info.h"
#include "core/server_config.h"
#include "net/short_link_helper.h"
#include "net/timer_pool.h"
#include "protocol/easy_package.h"
#include "protocol/node/distribution_protocol.h"
#include "support/source_dir.h"

namespace zel_ru2d {
namespace {

// The token in the fixture's session; the golden frames and the session checks expect it.
const char* const kToken = "tok-5fd2e7";
// Fixed peer id from which init() derives kSeq.
const uint64_t kPeerId = 0x554433221100ull;
// The first four bytes of MD5 of the peer id's eight bytes, least
// significant first, read little-endian (computed outside this code base).
const uint32_t kSeq = 0x5c794774u;
// A 40-character resource id, used as is and as the base for resId().
const std::string kRes = "0123456789abcdef0123456789abcdef01234567";

// Replaces the last two characters with letters: i=0 gives "...aa" and i=27 gives "...bb". Ids
// stay distinct up to i=675, enough for the 600 used below.
std::string resId(int i) {
    std::string s = kRes;
    s[38] = static_cast<char>('a' + (i / 26) % 26);
    s[39] = static_cast<char>('a' + i % 26);
    return s;
}

class DistributionSenders : public ::testing::Test {
protected:
    // The singletons come first because init() and the senders read SdkInfo and ConfigMgr.
    // generateSession runs after the fields it is built from are set.
    void SetUp() override {
        TimerPool::createInstance();
        ConfigMgr::create();
        SdkInfo::create();
        SdkInfo::instance()->setAppid(5114);
        SdkInfo::instance()->setPeerid(kPeerId);
        SdkInfo::instance()->setAccessToken(kToken);
        SdkInfo::instance()->setIsp(4);
        SdkInfo::instance()->setProvince(9);
        SdkInfo::instance()->generateSession();
        makeMgr();
    }
    void TearDown() override {
        // The manager is destroyed before the singletons it reads, in reverse of SetUp.
        m_mgr.reset();
        SdkInfo::release();
        ConfigMgr::release();
        TimerPool::releaseInstance();
    }
    void makeMgr() {
        // No poster is set, so the cross-thread senders run inline and their frames are already
        // queued when the send returns. The NAT callbacks read the fixture's fields, so a test can
        // change them between sends without rebuilding the manager.
        m_mgr.reset(new DistributionMgr());
        DistributionNodeInfo info;
        info.publicIp = [] { return Utils::ipFromOctets(203, 0, 113, 7); };
        info.natType = [this] { return m_natType; };
        info.upnpResult = [this] { return m_upnpResult; };
        info.upnpNatType = [] { return static_cast<uint8_t>(6); };
        m_mgr->setNodeInfo(info);
        // Counts the link's address-list requests, which is how the tests see a reopen.
        m_mgr->setAddrListRequest([this] { ++m_listRequests; });
        m_mgr->init();
    }
    static void setPing(uint32_t seconds) {
        // Writes the tracker-ping setting that both the hello period and the silence limit read.
        ConfigMgr::instance()->getServerConfig()->setConfig(ServerConfig::KEY_TRACKER_PING_INTERVAL,
                                                            seconds);
    }
    // The frames waiting in the queue, oldest first (the queue is emptied).
    std::vector<std::string> drain() {
        std::vector<std::string> out;
        std::string f;
        while (m_mgr->getShortLinkHepler()->getMessage(f))
            out.push_back(f);
        // The reset also clears the outstanding count the sends left, so each case starts with
        // nothing owed.
        m_mgr->getShortLinkHepler()->reset();
        return out;
    }
    template <class Msg>
    static Msg decoded(const std::string& frame) {
        Msg m;
        // Decodes a frame into its message type and expects the codec to return 0.
        EXPECT_EQ(m.decode(reinterpret_cast<const unsigned char*>(frame.data()),
                           static_cast<int>(frame.size())),
                  0);
        return m;
    }

    std::unique_ptr<DistributionMgr> m_mgr;
    uint8_t m_natType = 3;
    uint8_t m_upnpResult = 0;
    int m_listRequests = 0;
};

TEST_F(DistributionSenders, EverySenderWritesItsGoldenFrame) {
    struct Case {
        const char* file;
        std::function<int(DistributionMgr&)> send;
    };
    SingleDeleteFileRsp gone{kRes, 0, ""};
    SingleDeleteFileRsp refused{resId(1), -20007, ""};
    SingleReportFileInfoReq f1{kRes, 124 + 4096, 1700000000, 1700000100};
    SingleReportFileInfoReq f2{resId(2), 124, 1700000200, 1700000300};
    SingleDownUpdateReq u1{kRes, SingleDownUpdateReq::kComplete, "ok"};
    SingleDownUpdateReq u2{resId(3), SingleDownUpdateReq::kFailed, "http 404"};
    const std::vector<Case> cases = {
        {"9409_HelloDispatcherReq_hello",
         [](DistributionMgr& m) { return m.sendHelloReq(5, 100000); }},
        {"9403_DownloadUpdateReq_done",
         [](DistributionMgr& m) { return m.sendDownloadUpdateReq(kRes, 0, "ok"); }},
        {"9403_DownloadUpdateReq_failed",
         [](DistributionMgr& m) { return m.sendDownloadUpdateReq(kRes, -20054, "http error"); }},
        {"9403_DownloadUpdateReq_list",
         [&](DistributionMgr& m) {
             return m.sendDownloadUpdateReq({u1, u2});
         }},
        {"9415_DownloadUpdateReqV2_done",
         [](DistributionMgr& m) {
             return m.sendDownloadUpdateReqV2(0x1122334455667788ull, kRes, 0, "ok");
         }},
        {"9415_DownloadUpdateReqV2_failed",
         [](DistributionMgr& m) { return m.sendDownloadUpdateReqV2(77, kRes, 1, "timeout"); }},
        {"9419_FileSyncReqV2_removed",
         [](DistributionMgr& m) { return m.sendFileSyncReqV2(kRes, 3); }},
        {"9407_FileSyncReq_one", [](DistributionMgr& m) { return m.sendFileSyncReq(kRes, 1); }},
        {"9407_FileSyncReq_list",
         [](DistributionMgr& m) {
             return m.sendFileSyncReq({kRes, resId(4)}, 2);
         }},
        {"9406_DeleteFileRsp_empty", [](DistributionMgr& m) { return m.sendDeleteFileRsp({}); }},
        {"9406_DeleteFileRsp_two",
         [&](DistributionMgr& m) {
             return m.sendDeleteFileRsp({gone, refused});
         }},
        {"9423_DeleteFileUpdateReq_one",
         [&](DistributionMgr& m) { return m.sendDeleteFileUpdateReq(88, {refused}); }},
        {"9426_ReportFileInfoReq_two",
         [&](DistributionMgr& m) {
             return m.sendReportFileInfoReq({f1, f2});
         }},
        {"9402_DownloadFileRsp_req", [](DistributionMgr& m) { return m.sendDownloadFileRsp(7); }},
        {"9414_DownloadFileRspV2_task",
         [](DistributionMgr& m) { return m.sendDownloadFileRspV2(99); }},
    };
    // Any value of ZEL_WRITE_DISPATCH_GOLDEN switches to rewriting the files instead of comparing
    // them.
    const bool write = std::getenv("ZEL_WRITE_DISPATCH_GOLDEN") != nullptr;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // Every sender must return kSent and queue exactly one frame, so the lists in these cases
        // are short enough not to split.
        EXPECT_EQ(c.send(*m_mgr), DistributionMgr::kSent);
        std::vector<std::string> frames = drain();
        ASSERT_EQ(frames.size(), 1u);
        const std::string& frame = frames[0];
        // The constant sequence, big-endian in the header.
        EXPECT_EQ(getU32(reinterpret_cast<const unsigned char*>(frame.data()) + 9), kSeq);
        const std::string path =
            std::string(support::sourceDir()) + "/tests/data/dispatch_senders/" + c.file + ".bin";
        if (write) {
            std::ofstream(path, std::ios::binary) << frame;
            // In writing mode the comparison is skipped for that case.
            continue;
        }
        std::ifstream in(path, std::ios::binary);
        // A missing golden file fails the case and reports its path.
        ASSERT_TRUE(in) << path;
        std::string golden((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(frame, golden);
    }
}

TEST_F(DistributionSenders, TheSequenceComesFromThePeerIdAndNeverChanges) {
    EXPECT_EQ(m_mgr->getSeq(), kSeq);
    m_mgr->sendHelloReq(5, 1);
    m_mgr->sendDeleteFileRsp({});
    m_mgr->sendHelloReq(10, 2);
    // Every header carries the same sequence, whether the frame is a hello at different seconds or
    // an empty delete response.
    for (const std::string& f : drain())
        EXPECT_EQ(getU32(reinterpret_cast<const unsigned char*>(f.data()) + 9), kSeq);
    SdkInfo::instance()->setPeerid(kPeerId + 1);
    // A different peer id, with a fresh manager from makeMgr, gives a different constant sequence.
    makeMgr();
    EXPECT_EQ(m_mgr->getSeq(), 0xfd62a947u);
}

TEST_F(DistributionSenders, ReportedValuesFollowTheirSources) {
    struct Case {
        uint8_t upnpResult;
        uint8_t natType;
        uint8_t expected;
    };
    // The UPnP-measured type replaces the detected one only once mapped.
    for (const Case& c : {Case{0, 3, 3}, Case{1, 3, 6}, Case{2, 5, 5}}) {
        m_upnpResult = c.upnpResult;
        m_natType = c.natType;
        // Second 5 makes the hello fire, and both it and the V2 update must carry the same NAT
        // value.
        m_mgr->sendHelloReq(5, 1);
        m_mgr->sendDownloadUpdateReqV2(1, kRes, 0, "");
        auto frames = drain();
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(decoded<HelloDispatcherReq>(frames[0]).natType, c.expected);
        EXPECT_EQ(decoded<DownloadUpdateReqV2>(frames[1]).natType, c.expected);
    }
    // Nothing wired: zeros.
    m_mgr->setNodeInfo(DistributionNodeInfo());
    m_mgr->sendHelloReq(5, 1);
    HelloDispatcherReq hello = decoded<HelloDispatcherReq>(drain().at(0));
    EXPECT_EQ(hello.wanIp, "0.0.0.0");
    EXPECT_EQ(hello.natType, 0);
}

TEST_F(DistributionSenders, HelloPeriodFollowsTheTrackerPingSettingWithZeroReadAsFive) {
    struct Case {
        uint32_t setting;
        std::vector<uint32_t> helloSeconds;
    };
    // Setting 0 behaves like 5, and with 7 only seconds 7 and 14 fall within 1 to 20.
    for (const Case& c : {Case{5, {5, 10, 15, 20}}, Case{0, {5, 10, 15, 20}},
                          Case{3, {3, 6, 9, 12, 15, 18}}, Case{7, {7, 14}}}) {
        SCOPED_TRACE(c.setting);
        setPing(c.setting);
        std::vector<uint32_t> sent;
        for (uint32_t s = 1; s <= 20; ++s) {
            m_mgr->sendHelloReq(s, 1000 * s);
            // A nonempty drain means that second sent a hello; the drain also empties the queue
            // for the next second.
            if (!drain().empty())
                sent.push_back(s);
        }
        EXPECT_EQ(sent, c.helloSeconds);
    }
}

// The silence check: when it reopens, the link is closed with its address
// marked and opened anew; with no address that asks for a list.
TEST_F(DistributionSenders, SilenceCheckTable) {
    struct Case {
        const char* name;
        uint32_t setting;
        uint32_t lastStamp;
        uint32_t seconds;
        uint32_t now;
        bool reopens;
    };
    // A stamp 4096 ticks before the 32-bit wrap, so the deadline lands past zero.
    const uint32_t nearWrap = 0xFFFFF000u;
    // With setting 5 the limit is 20000 ms, so 19999 ticks after the stamp is short and 20000
    // reopens. Setting 0 gives 15000 and setting 10 gives 25000.
    const std::vector<Case> cases = {
        {"default limit not reached", 5, 1000, 5, 1000 + 19999, false},
        {"default limit reached", 5, 1000, 5, 1000 + 20000, true},
        {"well past", 5, 1000, 10, 1000 + 60000, true},
        {"setting 0: 15 s", 0, 1000, 5, 1000 + 15000, true},
        {"setting 0: just short", 0, 1000, 5, 1000 + 14999, false},
        {"setting 10: 25 s", 10, 1000, 5, 1000 + 24999, false},
        {"only on every fifth second", 5, 1000, 7, 1000 + 60000, false},
        {"across the wrap", 5, nearWrap, 5, nearWrap + 20000, true},
        {"across the wrap, short", 5, nearWrap, 5, nearWrap + 19999, false},
        {"last stamp slightly ahead", 5, 5000, 5, 4000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setPing(c.setting);
        // Sets a nonzero stamp, so checkDistribution compares against the deadline instead of only
        // recording the time.
        m_mgr->onDistributionRecv(c.lastStamp);
        m_mgr->sendDeleteFileRsp({});  // a queued message, dropped by a reopen
        const int before = m_listRequests;
        m_mgr->checkDistribution(c.seconds, c.now);
        // A reopen shows as one address-list request, an empty queue, nothing outstanding and the
        // stamp moved to now. Otherwise the queued message and the old stamp stay.
        EXPECT_EQ(m_listRequests - before, c.reopens ? 1 : 0);
        EXPECT_EQ(m_mgr->getShortLinkHepler()->isMessageQueueEmpty(), c.reopens);
        EXPECT_EQ(m_mgr->getShortLinkHepler()->isCanClose(), c.reopens);
        EXPECT_EQ(m_mgr->getLastStamp(), c.reopens ? c.now : c.lastStamp);
        drain();
    }
}

TEST_F(DistributionSenders, TheFirstSilenceCheckOnlyRecordsTheTime) {
    // The stamp starts at 0, so this call only records 50000.
    m_mgr->checkDistribution(5, 50000);
    EXPECT_EQ(m_mgr->getLastStamp(), 50000u);
    EXPECT_EQ(m_listRequests, 0);
    // The deadline is 70000, 20 s after the recorded stamp, so these three checks do nothing.
    m_mgr->checkDistribution(10, 55000);
    m_mgr->checkDistribution(15, 60000);
    m_mgr->checkDistribution(20, 65000);
    EXPECT_EQ(m_listRequests, 0);
    m_mgr->checkDistribution(25, 70000);
    EXPECT_EQ(m_listRequests, 1);
    // onTimeout sends the hello first, then checks (the hello asks for a
    // list itself, as the link has no address).
    m_mgr->onTimeout(30, 75000);
    // The reopen at 70000 moved the stamp there, so 75000 is short of the next deadline and only
    // the hello is queued.
    EXPECT_EQ(drain().size(), 1u);
}

// A list that does not fit one message goes out as several, in order, each
// count matching what it carries; nothing is lost and nothing is cut.
TEST_F(DistributionSenders, ListsTooLongForOneMessageAreSplitInOrder) {
    std::vector<SingleDeleteFileRsp> results;
    for (int i = 0; i < 40; ++i)
        results.push_back({resId(i), -(i % 3), ""});
    // Forty results, far more than one 512-byte message holds, must go out as several messages of
    // the same task.
    m_mgr->sendDeleteFileUpdateReq(4242, results);
    std::vector<SingleDeleteFileRsp> got;
    auto frames = drain();
    EXPECT_GT(frames.size(), 1u);
    for (const std::string& f : frames) {
        // Every frame fits the buffer, carries the task id and the session token, and is nonempty,
        // so no message of a split is incomplete or empty.
        EXPECT_LE(f.size(), 512u);
        auto m = decoded<DeleteFileUpdateReq>(f);
        EXPECT_EQ(m.taskId, 4242u);
        EXPECT_EQ(m.session.accessToken, kToken);
        EXPECT_FALSE(m.results.empty());
        got.insert(got.end(), m.results.begin(), m.results.end());
    }
    // The concatenated results must match the input one for one and in order.
    ASSERT_EQ(got.size(), results.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].resId, results[i].resId);
        EXPECT_EQ(got[i].result, results[i].result);
    }

    std::vector<SingleReportFileInfoReq> files;
    for (int i = 0; i < 600; ++i)
        files.push_back({resId(i), static_cast<uint64_t>(i), 1, 2});
    m_mgr->sendReportFileInfoReq(files);
    size_t n = 0;
    frames = drain();
    EXPECT_GT(frames.size(), 1u);
    for (const std::string& f : frames) {
        auto m = decoded<ReportFileInfoReq>(f);
        for (const auto& e : m.files)
            EXPECT_EQ(e.fileSize, n++);
    }
    EXPECT_EQ(n, files.size());

    // Three hundred identical entries; only the total count is checked.
    std::vector<SingleDeleteFileRsp> many(300, SingleDeleteFileRsp{kRes, 0, ""});
    m_mgr->sendDeleteFileRsp(many);
    n = 0;
    for (const std::string& f : drain())
        n += decoded<DeleteFileRsp>(f).results.size();
    EXPECT_EQ(n, many.size());
}

// A message whose single entry or fixed fields cannot fit is not sent at all
// (an incomplete one would be misread), and nothing counts as outstanding.
TEST_F(DistributionSenders, AMessageThatCannotFitIsDroppedNotSentIncomplete) {
    // Six hundred characters exceed the 512-byte buffer on their own, so even one entry cannot
    // fit.
    const std::string longText(600, 'x');
    m_mgr->sendDownloadUpdateReqV2(1, kRes, 0, longText);
    // The single oversized entry makes sendSplit log and drop it, so nothing is sent for this
    // task.
    m_mgr->sendDeleteFileUpdateReq(2, {SingleDeleteFileRsp{longText, 0, ""}});
    SdkInfo::instance()->setAccessToken(longText);
    // Regenerating the session after the token change, as SetUp does, is what puts the long token
    // into the next hello.
    SdkInfo::instance()->generateSession();
    m_mgr->sendHelloReq(5, 1);
    // Nothing is queued and nothing is outstanding, so a dropped message adds no count.
    EXPECT_TRUE(m_mgr->getShortLinkHepler()->isMessageQueueEmpty());
    EXPECT_TRUE(m_mgr->getShortLinkHepler()->isCanClose());
}

TEST(DistributionLog, TheHelloLineNeverHoldsTheAccessToken) {
    // Captures log output down to debug level for the whole test.
    logtest::RunLogCapture log(TRANS_LOG_DEBUG);
    ASSERT_TRUE(log.ok());
    // Standalone setup without the fixture, so no node info is wired and the WAN address logs as
    // 0.0.0.0.
    TimerPool::createInstance();
    ConfigMgr::create();
    SdkInfo::create();
    SdkInfo::instance()->setPeerid(kPeerId);
    SdkInfo::instance()->setAccessToken("Zq7-secret-access-token");
    SdkInfo::instance()->generateSession();
    {
        // The manager is scoped so that it is destroyed before the singletons are released.
        DistributionMgr mgr;
        mgr.init();
        mgr.sendHelloReq(5, 1);
    }
    SdkInfo::release();
    ConfigMgr::release();
    TimerPool::releaseInstance();
    const std::string text = log.finish();
    // 1551452020 is kSeq and 93751404007680 is kPeerId, both in decimal. Token len 23 is the
    // length of the token set above.
    EXPECT_NE(text.find("send HelloDispatcherReq, seq 1551452020 peerid 93751404007680 "
                        "wanIp 0.0.0.0 token len 23 devType 10"),
              std::string::npos)
        << text;
    // Not even a prefix of the token may reach the log.
    EXPECT_EQ(text.find("Zq7-secret"), std::string::npos) << text;
}

}  // namespace
}  // namespace zel_ru2d
