/*
 * Tests for turning a minute of counters, windows and error codes, together with identity, disk
 * and system figures, into the outputs of StatsReport: tracker key maps, the tracker frame, the
 * comma-separated info body, transfer-log posts and charge-log lines. LogFiles points the run log
 * and the charge log at a temporary directory so tests can read back what was written.
 * RecordingPoster stands in for the HTTP side and keeps every request. PeriodicReports drives
 * onTimeout by the timer's second count against the StatsMgr singleton. CollectorOnLoopback runs
 * the real poster on a protocol thread lab against a socket that the test answers by hand.
 */
#include "stats/stats_report.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "base/log_base_file.h"
#include "base/log_charge_file.h"
#include "base/log_file.h"
#include "http/asy_http_client.h"
#include "net/net_services.h"
#include "stats/brel_stat_key_define.h"
#include "support/protocol_thread_lab.h"
#include "support/sockets.h"
#include "support/source_dir.h"
#include "support/wait.h"

namespace zel_ru2d {
namespace {

using Keys = std::map<int32_t, uint32_t>;

// The run log and the charge log in a temporary directory; text() makes the
// writer's pass and reads what each file holds.
class LogFiles {
public:
    // mkdtemp rewrites the XXXXXX of tmpl in place, so after a successful call tmpl holds the path
    // of the created directory.
    LogFiles() {
        char tmpl[] = "/tmp/stats_report_test_XXXXXX";
        m_dir = mkdtemp(tmpl) ? tmpl : "";
        // The logger singleton must exist before putLog. Slot 0 gets the run-log prefix "vos-" and
        // slot 1 the charge-log prefix "dizu_". These are the prefixes that runLog and chargeLog
        // search for.
        LogFile::create();
        LogFile::instance()->putLog(
            0, new CLogBaseFile(m_dir, TRANS_LOG_DEBUG, "vos-", ".bak", "seedNode", 3));
        LogFile::instance()->putLog(
            1, new CLogChargeFile(m_dir, TRANS_LOG_INFO, "dizu_", ".log", "charging_", 3));
    }
    // The loggers are released before the directory is removed, so no log object is left pointing
    // at deleted files.
    ~LogFiles() {
        LogFile::release();
        std::filesystem::remove_all(m_dir);
    }
    // The text of the files whose name starts with prefix.
    std::string text(const std::string& prefix) {
        // The writer's pass runs before the files are read, so lines logged just before the call
        // are in the files.
        LogFile::instance()->writePass();
        std::string out;
        // Matching files are joined in directory-iteration order, which is unspecified. Callers
        // therefore count or search within the result and do not rely on which file comes first.
        for (const auto& e : std::filesystem::directory_iterator(m_dir)) {
            // rfind(prefix, 0) only looks for a match starting at position 0, so this is a
            // starts-with test.
            if (e.path().filename().string().rfind(prefix, 0) != 0)
                continue;
            std::ifstream in(e.path());
            std::stringstream ss;
            ss << in.rdbuf();
            out += ss.str();
        }
        return out;
    }
    std::string runLog() { return text("vos-"); }
    std::string chargeLog() { return text("dizu_"); }

private:
    std::string m_dir;
};

// Each search resumes one character after the last hit, so overlapping matches count: "aa" occurs
// twice in "aaa".
size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Records every post; refuses when told to.
class RecordingPoster : public IReportPoster {
public:
    struct Post {
        Channel channel;
        HttpRequest req;
    };
    // The request is copied into posts whether or not it is refused. A return of 0 is what the
    // report counts as a refused post, as refusedPosts shows when refuse is set.
    int post(Channel channel, HttpRequest& req) override {
        posts.push_back({channel, req});
        return refuse ? 0 : 1;
    }
    std::vector<Post> posts;
    bool refuse = false;
};

// These values surface in the outputs checked below. appId 7 appears as ",7," in each transfer-log
// line and in the charge line, and the MAC opens the info body.
ReportIdentity identity() {
    ReportIdentity id;
    id.appId = 7;
    id.peerId = 0x0000AABBCCDDEEFFull;
    id.sdkVersion = 5050011;
    id.devType = 10;
    id.netType = 2;
    id.isp = 3;
    id.province = 44;
    id.mac = "00:11:22:33:44:55";
    return id;
}

// Disk sizes are given in MiB shifted to bytes. A total of 20481 MiB is 21475885056 bytes, the
// diskTotalSize logged by the periodic test. Total 20481, free 5000 and dispatched 6000 are also
// the "share normal" case of the bucket table.
ReportFigures figures() {
    ReportFigures f;
    f.identity = identity();
    f.natType = 4;
    f.maxServicePeerNum = 500;
    f.disk.total = 20481ull << 20;
    f.disk.free = 5000ull << 20;
    f.disk.dispatched = 6000ull << 20;
    return f;
}

// Keys of the bucket groups that are set in a report.
Keys inGroup(const Keys& keys, std::initializer_list<int32_t> group) {
    Keys out;
    for (int32_t k : group) {
        auto it = keys.find(k);
        if (it != keys.end())
            out[k] = it->second;
    }
    return out;
}

// Each pair sits on either side of a bucket edge. Streams map 0 to 42, 1 to 5 to 43, 6 to 20 to
// 44, and 21 or more to 45. Bandwidth maps 0 to 90, then the edges at 1048576, 3145728, 5242880
// and 10485760 bits per second move the key from 91 up to 95.
TEST(StatsBuckets, StreamsInUseAndUploadBandwidthFollowTheirTables) {
    const struct {
        uint32_t maxUsed;
        int32_t key;
    } streams[] = {{0, 42}, {1, 43}, {5, 43}, {6, 44}, {20, 44}, {21, 45}, {0xFFFFFFFFu, 45}};
    for (const auto& c : streams)
        EXPECT_EQ(StatsMgr::checkStreamUsedMaxCnt(c.maxUsed), c.key) << c.maxUsed;
    const struct {
        uint32_t bps;
        int32_t key;
    } bandwidth[] = {{0, 90},        {1, 91},        {1048576, 91},    {1048577, 92},
                     {3145728, 92},  {3145729, 93},  {5242880, 93},    {5242881, 94},
                     {10485760, 94}, {10485761, 95}, {0xFFFFFFFFu, 95}};
    for (const auto& c : bandwidth)
        EXPECT_EQ(StatsMgr::checkUpBandWidth(c.bps), c.key) << c.bps;
}

TEST(TrackerKeys, BucketGroupsSetTheKeysTheRulesGive) {
    using namespace QOR;
    // Key groups of one bucketed figure each. A case compares only the keys of its own group.
    const std::initializer_list<int32_t> diskFree = {140, 141, 142, 143, 144};
    const std::initializer_list<int32_t> diskTotal = {145, 146, 147, 148, 149};
    const std::initializer_list<int32_t> share = {303, 304, 305};
    const std::initializer_list<int32_t> dispatched = {150, 151, 152, 153, 154, 155, 156};
    const std::initializer_list<int32_t> peers = {100, 101, 102, 103, 104, 105, 106};
    const std::initializer_list<int32_t> rtt = {120, 121, 122, 123, 124, 125};
    const std::initializer_list<int32_t> streams = {42, 43, 44, 45, 46};
    const std::initializer_list<int32_t> bandwidth = {90, 91, 92, 93, 94, 95};
    struct Case {
        const char* name;
        std::function<void(StatsMinute&, ReportFigures&)> set;
        std::initializer_list<int32_t> group;
        Keys expected;
    };
    // disk takes MiB and shifts each figure by 20 into bytes, the unit of DiskFigures.
    auto disk = [](uint64_t t, uint64_t f, uint64_t d) {
        return [=](StatsMinute&, ReportFigures& r) {
            r.disk.total = t << 20;
            r.disk.free = f << 20;
            r.disk.dispatched = d << 20;
        };
    };
    // window adds each sample to the window with that id. An empty list leaves the window without
    // samples, as in the "no punched peers" case.
    auto window = [](uint32_t id, std::vector<uint32_t> samples) {
        return [=](StatsMinute& m, ReportFigures&) {
            for (uint32_t v : samples)
                m.stats.window(id)->add(v, 0);
        };
    };
    auto counter = [](uint32_t id, uint64_t v) {
        return [=](StatsMinute& m, ReportFigures&) { m.stats.counter(id) = v; };
    };
    // Some cases trace a conversion. 7864320 bytes in a minute is 1048576 bits per second over 60
    // s, the top of bucket 91, and 8 more bytes move it to 92. A file size of (3<<20)+5 bytes
    // reports 3, so MiB are truncated. 65999 cost gives 65, also truncated. A range count of
    // 2^32+9 keeps its low 32 bits, 9. The NAT-change key reads 1 for both 5 and 2^32 and 0 for 0.
    const Case cases[] = {
        {"disk zero", disk(0, 0, 0), diskFree, {{140, 1}, {141, 1}}},
        {"disk zero total", disk(0, 0, 0), diskTotal, {{145, 1}, {146, 1}}},
        {"disk zero dispatched", disk(0, 0, 0), dispatched, {{150, 1}}},
        {"disk zero share", disk(0, 0, 0), share, {}},
        {"free 2047", disk(30000, 2047, 0), diskFree, {{140, 1}, {141, 1}}},
        {"free 2048", disk(30000, 2048, 0), diskFree, {{141, 1}}},
        {"free 51201", disk(30000, 51201, 0), diskFree, {{142, 1}}},
        {"free 512001", disk(600000, 512001, 0), diskFree, {{144, 1}}},
        {"total 20480", disk(20480, 5000, 6000), diskTotal, {{146, 1}}},
        {"total 20480 share", disk(20480, 5000, 6000), share, {}},
        {"total 20481 share normal", disk(20481, 5000, 6000), share, {{305, 1}}},
        {"total 20481 share err", disk(20481, 6000, 5000), share, {{304, 1}}},
        {"total 20481 no space", disk(20481, 4000, 6000), share, {{303, 1}}},
        {"total 51201", disk(51201, 5000, 0), diskTotal, {{147, 1}}},
        {"total 512001", disk(512001, 5000, 0), diskTotal, {{149, 1}}},
        {"dispatched 1024", disk(30000, 5000, 1024), dispatched, {{151, 1}}},
        {"dispatched 1025", disk(30000, 5000, 1025), dispatched, {{152, 1}}},
        {"dispatched 512001", disk(900000, 5000, 512001), dispatched, {{156, 1}}},
        {"no punched peers", window(PS_WIN_PUNCHED_PEERS, {}), peers, {{100, 1}}},
        {"515 peers over 500", window(PS_WIN_PUNCHED_PEERS, {515}), peers, {{105, 1}, {106, 1}}},
        {"510 peers", window(PS_WIN_PUNCHED_PEERS, {510}), peers, {{105, 1}}},
        {"9 peers", window(PS_WIN_PUNCHED_PEERS, {9}), peers, {{101, 1}}},
        {"rtt 50", window(PS_WIN_PEER_RTT, {50}), rtt, {{120, 1}}},
        {"rtt 51", window(PS_WIN_PEER_RTT, {51}), rtt, {{121, 1}}},
        {"rtt 1001", window(PS_WIN_PEER_RTT, {1001}), rtt, {{125, 1}}},
        {"streams 0", window(PS_WIN_STREAM_USED, {0}), streams, {{42, 1}}},
        {"streams 5", window(PS_WIN_STREAM_USED, {5}), streams, {{43, 1}}},
        {"streams 6", window(PS_WIN_STREAM_USED, {6}), streams, {{44, 1}}},
        {"streams 20", window(PS_WIN_STREAM_USED, {20}), streams, {{44, 1}}},
        {"streams 21", window(PS_WIN_STREAM_USED, {21}), streams, {{45, 1}}},
        {"stream limit",
         counter(PS_STREAM_LIMIT_REJECT_CNT, 1ull << 32),
         streams,
         {{42, 1}, {46, 1}}},
        {"7864320 bytes", counter(PS_UP_UDP_PACKET_DATA_SIZE, 7864320), bandwidth, {{91, 1}}},
        {"7864328 bytes", counter(PS_UP_UDP_PACKET_DATA_SIZE, 7864328), bandwidth, {{92, 1}}},
        {"nat changes 5",
         counter(PS_PUNCH_NAT_IP_CHANGE_CNT, 5),
         {K_PUNCH_NATIP_CHANGE_CNT},
         {{24, 1}}},
        {"nat changes 2^32", counter(PS_PUNCH_NAT_IP_CHANGE_CNT, 1ull << 32), {24}, {{24, 1}}},
        {"nat changes 0", counter(PS_PUNCH_NAT_IP_CHANGE_CNT, 0), {24}, {{24, 0}}},
        {"file size MiB", counter(PS_DOWN_TASK_FILE_SIZE, (3ull << 20) + 5), {63}, {{63, 3}}},
        {"cost seconds", counter(PS_DOWN_TASK_COST_TIME, 65999), {64}, {{64, 65}}},
        {"cut to 32 bits", counter(PS_RANGE_REQ_CNT, (1ull << 32) + 9), {30}, {{30, 9}}},
    };
    // Every case starts from a fresh minute and fresh figures, so nothing set by one case leaks
    // into the next.
    for (const Case& c : cases) {
        StatsMinute minute;
        ReportFigures f = figures();
        c.set(minute, f);
        Keys keys = StatsReport::trackerKeys(minute, f);
        EXPECT_EQ(inGroup(keys, c.group), c.expected) << c.name;
    }
}

// All disk figures are zeroed. Key -20020 comes out as 1 although the minute counted 7, while
// -20300 keeps its own count of 2.
TEST(TrackerKeys, ADiskReadingZeroIsReportedAsAnErrorOnce) {
    StatsMinute minute;
    minute.errorCodes[-20020] = 7;
    minute.errorCodes[-20300] = 2;
    ReportFigures f = figures();
    f.disk = DiskFigures();
    Keys keys = StatsReport::trackerKeys(minute, f);
    EXPECT_EQ(keys.at(-20020), 1u);
    EXPECT_EQ(keys.at(-20300), 2u);
    // std::map orders keys ascending, so the most negative error code is the first entry.
    EXPECT_EQ(keys.begin()->first, -20300);
    EXPECT_EQ(keys.at(QOR::K_ROUTE_CNT), 1u);
}

// The minute of the golden frame: a few counters, windows and error codes.
StatsMinute goldenMinute() {
    StatsMinute m;
    m.stats.counter(PS_PUNCH_SUC_CNT) = 3;
    m.stats.counter(PS_PUNCH_FAIL_CNT) = 1;
    m.stats.counter(PS_PUNCH_NAT_IP_CHANGE_CNT) = 2;
    m.stats.counter(PS_RANGE_REQ_CNT) = 12;
    m.stats.counter(PS_RANGE_SUC_CNT) = 10;
    m.stats.counter(PS_UP_UDP_PACKET_DATA_SIZE) = 7864320;
    m.stats.counter(PS_REPORT_CNT) = 4;
    m.stats.counter(PS_REPORT_ITEM_CNT) = 9;
    m.stats.window(PS_WIN_MAIN_THREAD_TIME)->add(2, 0);
    m.stats.window(PS_WIN_MAIN_THREAD_TIME)->add(6, 0);
    m.stats.window(PS_WIN_PEER_RTT)->add(80, 0);
    m.stats.window(PS_WIN_PUNCHED_PEERS)->add(12, 0);
    m.stats.window(PS_WIN_STREAM_USED)->add(3, 0);
    m.errorCodes[-20200] = 1;
    m.errorCodes[-20300] = 2;
    return m;
}

// Two lower-case hex digits per byte, high nibble first, so the frame can be compared as text with
// the golden file.
std::string toHex(const unsigned char* p, int n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

std::string goldenFile() {
    return std::string(support::sourceDir()) + "/tests/data/stats/tracker_report_minute.hex";
}

// The tracker message of a known minute, byte for byte; the same bytes are
// decoded by the lab's own codec (tests/lab/test_stats_report.py).
TEST(TrackerReport, AMinuteGoesOutAsTheGoldenFrameWithErrorCodesFirst) {
    // The sequence number is fixed before encoding so the frame is the same on every run. An
    // ASSERT inside the lambda returns only from the lambda, which skips the push_back; the
    // frame-count assertion after the report then fails.
    LogFiles logs;
    std::vector<std::string> frames;
    StatsSources sources;
    sources.sendToTracker = [&](QorKeyStatReq& m) {
        m.seq = 0x01020304;
        ASSERT_EQ(m.encode(), 0);
        ASSERT_FALSE(m.truncated());
        frames.push_back(toHex(m.frame(), m.frameLength()));
    };
    // There is no store and no poster. trackerReport only reaches sources.sendToTracker here.
    StatsReport report(nullptr, sources, nullptr);
    StatsMinute minute = goldenMinute();
    ReportFigures f = figures();
    // The golden frame is built with app id 5114, not the 7 used elsewhere.
    f.identity.appId = 5114;
    report.trackerReport(minute, f);
    ASSERT_EQ(frames.size(), 1u);

    std::ifstream in(goldenFile());
    std::string golden;
    // All whitespace is dropped, so the golden file may be wrapped over several lines.
    for (char ch; in.get(ch);) {
        if (!isspace(static_cast<unsigned char>(ch)))
            golden += ch;
    }
    EXPECT_EQ(frames[0], golden);

    // Error codes lead the pair list: the count, then (-20300, 2), (-20200, 1).
    // Head: 0x02, length, two bytes, command 2413, sequence, two bytes (15); body
    // from the peer id on: 8 + 4+8 ("VOD_QOR\0") + 4 + 4 + 4 + 4 + 4+1.
    const size_t pairsAt = 2 * (15 + 8 + 12 + 4 + 4 + 4 + 4 + 5);
    EXPECT_EQ(frames[0].substr(pairsAt + 8, 32), "ffffb0b400000002ffffb11800000001");

    const std::string run = logs.runLog();
    // One "errcode" line is logged per error code in the minute, two here.
    EXPECT_EQ(countOf(run, "trackerReport to tracker errcode"), 2u);
    EXPECT_NE(run.find("trackerReport to tracker errcode -20300 count 2"), std::string::npos);
    EXPECT_NE(run.find("[stat] trackerReport -20300:2,-20200:1,0:4,1:6,"), std::string::npos);
}

TEST(TrackerReport, AReportTooBigForOneFrameIsSplitNotCut) {
    std::vector<QorKeyStatReq> sent;
    StatsSources sources;
    sources.sendToTracker = [&](QorKeyStatReq& m) {
        m.encode();
        EXPECT_FALSE(m.truncated());
        sent.push_back(m);
    };
    LogFiles logs;
    StatsReport report(nullptr, sources, nullptr);
    StatsMinute minute;
    // 1500 error codes with counts 1 to 1500, more entries than one frame carries.
    for (int32_t code = -1; code >= -1500; --code)
        minute.errorCodes[code] = static_cast<uint32_t>(-code);
    ReportFigures f = figures();
    Keys expected = StatsReport::trackerKeys(minute, f);
    // trackerReport is given a separate minute holding the same error codes. The expected keys
    // therefore come from a minute the report never touches.
    StatsMinute again;
    again.errorCodes = minute.errorCodes;
    report.trackerReport(again, f);

    // The union of the parts must equal the keys of the whole minute, so no entry is lost across
    // the split. The first part holds 1016 entries, and the run log says so.
    ASSERT_EQ(sent.size(), 2u);
    Keys got;
    for (const auto& m : sent) {
        EXPECT_EQ(m.bizId, "VOD_QOR");
        EXPECT_EQ(m.peerId, f.identity.peerId);
        got.insert(m.stats.begin(), m.stats.end());
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(sent[0].stats.size(), 1016u);
    EXPECT_NE(logs.runLog().find("trackerReport part 1 carries 1016 entries"), std::string::npos);
}

// Several fields trace a conversion. Total 10 GiB gives 10240 and free 1 GiB gives 1024, both in
// MiB. Dispatched 2^52+3 MiB gives 3: 2^32+3 MiB cut to 32 bits. 120000 bytes gives 16000, which
// is 120000*8/60. 1000/3 gives 333 and 50/4 gives 12, both truncated. 9 is the larger of the
// punched-peer samples 4 and 9.
TEST(QorInfoReport, TheBodyHoldsTheThirtyTwoFiguresInOrder) {
    StatsMinute m;
    m.stats.counter(PS_PUNCH_FAIL_CNT) = 2;
    m.stats.counter(PS_PUNCH_SUC_CNT) = 3;
    m.stats.window(PS_WIN_PUNCHED_PEERS)->add(4, 0);
    m.stats.window(PS_WIN_PUNCHED_PEERS)->add(9, 0);
    m.stats.counter(PS_RANGE_SPEED_TOTAL) = 1000;
    m.stats.counter(PS_RANGE_SPEED_CNT) = 3;
    m.stats.counter(PS_UP_UDP_PACKET_SEND_TOTAL_TIME) = 50;
    m.stats.counter(PS_UP_UDP_PACKET_TOTAL_SEND) = 4;
    m.stats.window(PS_WIN_STREAM_USED)->add(7, 0);
    m.stats.counter(PS_FILE_DISK_READ_COUNT) = 11;
    m.stats.counter(PS_FILE_DISK_READ_TIME) = 12;
    m.stats.window(PS_WIN_PEER_RTT)->add(30, 0);
    m.stats.window(PS_WIN_PEER_LOSS_RATE)->add(150, 0);
    m.stats.counter(PS_FIRST_PACKET_TIME) = 90;
    m.stats.counter(PS_FIRST_PACKET_CNT) = 4;
    m.stats.counter(PS_RANGE_REQ_CNT) = 13;
    m.stats.counter(PS_RANGE_SUC_CNT) = 14;
    m.stats.counter(PS_PUNCH_NAT_IP_CHANGE_CNT) = 15;
    m.stats.counter(PS_UP_UDP_PACKET_DATA_SIZE) = 120000;
    m.errorCodes[-20200] = 4;
    ReportFigures f = figures();
    f.disk.total = 10ull << 30;
    f.disk.free = 1ull << 30;
    f.disk.dispatched = (1ull << 52) + (3ull << 20);
    f.sys = {21, 22, 23, 26, 27};
    f.sysRtt = 28;
    f.sysLossRate = 29;
    EXPECT_EQ(StatsReport::qorInfoBody(m, f),
              "00:11:22:33:44:55,7,10,4,3,10240,1024,3,16000,4,0,2,3,9,333,12,7,11,12,30,150,"
              "21,22,23,22,26,27,28,29,13,14,15");
    // Divisors of 0 give 0.
    StatsMinute empty;
    // An empty minute with default figures must give zero for every field, including the averages
    // whose divisor is zero.
    std::string zeros;
    for (int i = 0; i < 31; ++i)
        zeros += ",0";
    EXPECT_EQ(StatsReport::qorInfoBody(empty, ReportFigures()), zeros);
}

// The periodic timing, driven by the timer's count: 45 posts the lines, 59
// does nothing, 60 runs summary, tracker, charge line, post and reset, then
// the lines' post.
class PeriodicReports : public ::testing::Test {
protected:
    // The store singleton is created before the report that holds its pointer. Every tracker
    // message is recorded, and "tracker" is appended to order for it.
    void SetUp() override {
        StatsMgr::create();
        store = StatsMgr::instance();
        StatsSources sources;
        sources.identity = identity;
        sources.disk = [] { return figures().disk; };
        sources.sendToTracker = [this](QorKeyStatReq& m) {
            order.push_back("tracker");
            tracker.push_back(m);
        };
        report.reset(new StatsReport(store, sources, &poster, "127.0.0.1", 8885));
    }
    // The report goes before the store is released, because it holds a raw pointer to the store.
    void TearDown() override {
        report.reset();
        StatsMgr::release();
    }
    // Declared first, so the log files are set up before the fixture's other members and torn down
    // after them.
    LogFiles logs;
    StatsMgr* store = nullptr;
    RecordingPoster poster;
    std::vector<std::string> order;
    std::vector<QorKeyStatReq> tracker;
    std::unique_ptr<StatsReport> report;
};

TEST_F(PeriodicReports, FifteenSecondsPostLinesAndSixtyReportAndResetFirst) {
    store->uniLogAdd("a,1");
    store->uniLogAdd("b,2");
    store->uniLogAdd("c,1");
    // Seconds 15 and 30 are skipped. The three queued lines therefore stay until 45, and nothing
    // is posted before it.
    for (uint32_t s = 1; s <= 44; ++s) {
        if (s != 15 && s != 30)
            report->onTimeout(s, s * 1000);
    }
    EXPECT_TRUE(poster.posts.empty());
    report->onTimeout(45, 45000);
    ASSERT_EQ(poster.posts.size(), 1u);
    const HttpRequest& lines = poster.posts[0].req;
    EXPECT_EQ(poster.posts[0].channel, IReportPoster::kTransferLog);
    // Each line goes out prefixed with the peer id in decimal and the app id.
    const std::string prefix = std::to_string(identity().peerId) + ",7,";
    EXPECT_EQ(lines.m_body, prefix + "a,1\n" + prefix + "b,2\n" + prefix + "c,1\n");
    EXPECT_EQ(lines.m_url, "http://127.0.0.1:8885");
    EXPECT_EQ(lines.m_method, 2);
    EXPECT_EQ(lines.m_dataTimeout, 3000u);
    const std::map<std::string, std::string> headers = {
        {"Connection", "Close"},
        {"Content-Length", std::to_string(lines.m_body.size())},
        {"X-Seq", "0"},
        {"access_id", "e2c87b14-3d9a-4f60-b7c5-58e0a1d92f3b"},
        {"need_response", "true"}};
    EXPECT_EQ(lines.m_headers, headers);
    // The post at 45 counts one report and three items into the store.
    EXPECT_EQ(store->getPeerStat(PS_REPORT_CNT), 1u);
    EXPECT_EQ(store->getPeerStat(PS_REPORT_ITEM_CNT), 3u);
    EXPECT_TRUE(store->getUniLogs().empty());

    store->peerStatsInc(PS_BYTES_SENT, 1000);
    store->peerStatsInc(PS_BYTES_RECEIVED, 2000);
    store->peerStatsInc(PS_PUNCH_NAT_IP_CHANGE_CNT, 2);
    store->peerStatsSet(PS_WIN_PEER_RTT, 40);
    store->errorCodeInc(-20200);
    store->uniLogAdd("d,2");
    // At 59 there is no tracker message, no post and no charge line; only the full minute at 60
    // triggers them.
    report->onTimeout(59, 59000);
    EXPECT_EQ(poster.posts.size(), 1u);
    EXPECT_TRUE(tracker.empty());
    EXPECT_EQ(logs.chargeLog(), "");

    // At 60 the tracker report carries the one report made at 45 and the -20200 error. It is
    // followed by the info post and then the post of the line queued since 45.
    report->onTimeout(60, 60000);
    ASSERT_EQ(tracker.size(), 1u);
    EXPECT_EQ(tracker[0].stats.at(QOR::K_REPORT_CNT), 1u);
    EXPECT_EQ(tracker[0].stats.at(-20200), 1u);
    ASSERT_EQ(poster.posts.size(), 3u);
    EXPECT_EQ(poster.posts[1].channel, IReportPoster::kInfo);
    EXPECT_EQ(poster.posts[1].req.m_headers.at("access_id"),
              "7b3e0d52-c6f4-4a17-9e58-2d1f6c83b09e");
    EXPECT_EQ(poster.posts[2].channel, IReportPoster::kTransferLog);
    EXPECT_EQ(poster.posts[2].req.m_body, prefix + "d,2\n");

    // Reset: all but the NAT-address changes; the lines' post counted into
    // the new minute.
    EXPECT_EQ(store->getPeerStat(PS_BYTES_SENT), 0u);
    EXPECT_EQ(store->getPeerStat(PS_PUNCH_NAT_IP_CHANGE_CNT), 2u);
    EXPECT_EQ(store->getPeerStat(PS_REPORT_CNT), 1u);
    EXPECT_EQ(store->getRttInfo().getSampleSize(), 0u);
    EXPECT_TRUE(store->getErrorCodes().empty());

    // Exactly one charge line. Its tab-separated fields hold app id 7, the MAC, 1000 bytes sent
    // and 2000 received.
    const std::string charge = logs.chargeLog();
    ASSERT_EQ(countOf(charge, "\n"), 1u);
    EXPECT_NE(charge.find("\t7\t0\t00:11:22:33:44:55\t0\t1000\t2000\t0\n"), std::string::npos);
    const std::string run = logs.runLog();
    for (const char* line :
         {"statReportData Sysinfo appid=7,", "statReportData PeerInfo mainThreadAvgTime=0,",
          "statReportData upDownInfo upUdpPacketDataSize=0,",
          "statReportData cacheInfo diskTotalSize=21475885056,",
          "statReportData errorInfo -20200=1 \n", "qorInfoReport 00:11:22:33:44:55,7,"}) {
        EXPECT_EQ(countOf(run, line), 1u) << line;
    }
    EXPECT_NE(run.find("punchNatIPChangeCnt=2,punchSumCnt=0,"), std::string::npos);
    EXPECT_NE(run.find("peerRttAvg=40,peerRttMin=40,peerRttMax=40,"), std::string::npos);
    EXPECT_NE(run.find("uniLogReport items 1"), std::string::npos);
    // The run log must show the summary first, then the tracker report, then the info report, then
    // the lines' post.
    EXPECT_LT(run.find("statReportData Sysinfo"), run.find("[stat] trackerReport"));
    EXPECT_LT(run.find("[stat] trackerReport"), run.find("qorInfoReport"));
    EXPECT_LT(run.find("qorInfoReport"), run.find("uniLogReport items 1"));

    // A quiet minute: no error line, no lines posted, counters of the post stay.
    report->onTimeout(120, 120000);
    EXPECT_EQ(poster.posts.size(), 4u);
    EXPECT_EQ(countOf(logs.runLog(), "statReportData errorInfo"), 1u);
    EXPECT_EQ(store->getPeerStat(PS_REPORT_CNT), 0u);
}

// The average range speed of 900/2 = 450 is kept after the minute ends. A minute without samples
// sets it back to 0.
TEST_F(PeriodicReports, RangeSpeedIsKeptFromTheLastMinute) {
    EXPECT_EQ(store->getRangeSpeed(), 0u);
    store->peerStatsInc(PS_RANGE_SPEED_TOTAL, 900);
    store->peerStatsInc(PS_RANGE_SPEED_CNT, 2);
    report->onTimeout(60, 0);
    EXPECT_EQ(store->getRangeSpeed(), 450u);
    report->onTimeout(120, 0);
    EXPECT_EQ(store->getRangeSpeed(), 0u);
    EXPECT_EQ(poster.posts.back().req.m_body.find("00:11:22:33:44:55,7,10,0,3,"), 0u);
}

// At 60 both the info post and the lines' post are refused, so two refusals are counted and each
// is logged.
TEST_F(PeriodicReports, AReportRefusedByABusyCollectorIsCountedAndLogged) {
    poster.refuse = true;
    store->uniLogAdd("x");
    report->onTimeout(60, 0);
    EXPECT_EQ(report->refusedPosts(), 2u);
    const std::string run = logs.runLog();
    EXPECT_NE(run.find("qorInfoReport refused by the collector's connection"), std::string::npos);
    EXPECT_NE(run.find("uniLogReport refused by the collector's connection"), std::string::npos);
}

// Threads that count never wait for a report: the figures are taken out of
// the store first. A source that blocks while the report is being built
// would hold every counting thread if the store's lock were held.
TEST_F(PeriodicReports, CountingGoesOnWhileAReportIsBuilt) {
    std::promise<void> counted;
    std::future<void> countedDone = counted.get_future();
    std::atomic<bool> gaveUp{false};
    StatsSources sources;
    sources.identity = identity;
    // The disk source is called while the report is built. It starts a worker that counts into the
    // store and then waits up to 10 s for it. If the store's lock were held during this call, the
    // worker would block and gaveUp would be set.
    sources.disk = [&] {
        std::thread worker([&] {
            store->peerStatsInc(PS_UP_UDP_PACKET_TOTAL_SEND, 1);
            store->errorCodeInc(-20300);
            store->uniLogAdd("late");
            counted.set_value();
        });
        if (countedDone.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
            gaveUp.store(true);
        worker.join();
        return DiskFigures();
    };
    // A second report over the same store. The fixture's own report gets no timeouts here.
    StatsReport blocking(store, sources, &poster);
    blocking.onTimeout(60, 0);
    EXPECT_FALSE(gaveUp.load());
    // What was counted during the report belongs to the next minute.
    EXPECT_EQ(store->getPeerStat(PS_UP_UDP_PACKET_TOTAL_SEND), 1u);
    EXPECT_EQ(store->getErrorCodes().count(-20300), 1u);
}

TEST(HttpReport, PostsTheBodyWithItsOwnHeaders) {
    RecordingPoster poster;
    StatsReport report(nullptr, StatsSources(), &poster);
    // httpReport posts to the URL as given, with a 5000 ms data timeout and only the two headers
    // checked below.
    report.httpReport("http://10.0.0.1/x", "abc");
    ASSERT_EQ(poster.posts.size(), 1u);
    const HttpRequest& r = poster.posts[0].req;
    EXPECT_EQ(r.m_url, "http://10.0.0.1/x");
    EXPECT_EQ(r.m_dataTimeout, 5000u);
    EXPECT_EQ(r.m_headers, (std::map<std::string, std::string>{{"Connection", "Close"},
                                                               {"Content-Length", "3"}}));
    // ZEL_LOG_COLLECTOR_HOST is a string literal concatenated at compile time into the default
    // collector URL on port 8885.
    EXPECT_EQ(report.collectorUrl(), "http://" ZEL_LOG_COLLECTOR_HOST ":8885");
}

// One whole HTTP request from the socket: head, then the declared body.
std::string readRequest(int fd, int timeoutMs = 15000) {
    std::string got;
    size_t headEnd = std::string::npos;
    while ((headEnd = got.find("\r\n\r\n")) == std::string::npos) {
        std::string more = support::readWithin(fd, 1, timeoutMs);
        if (more.empty())
            return got;
        got += more;
    }
    size_t at = got.find("Content-Length: ");
    // The header name must match exactly; without a Content-Length header the body is taken as
    // empty.
    size_t length = at == std::string::npos ? 0 : std::stoul(got.substr(at + 16));
    size_t want = headEnd + 4 + length;
    if (got.size() < want)
        got += support::readWithin(fd, want - got.size(), timeoutMs);
    return got;
}

// The reports over the real HTTP client and socket engine, to a collector on
// loopback that the test plays.
class CollectorOnLoopback : public ::testing::Test {
protected:
    // The engine's byte counters point at the same store the report reads. Listening on port 0
    // picks a free port, which boundPort later reports. The poster and the report are created on
    // the lab's thread.
    void SetUp() override {
        // The engine counts its bytes into the store, as in the node.
        NetServices::setCounters(store);
        listenFd = support::listenTcp(0);
        ASSERT_GE(listenFd, 0);
        StatsSources sources;
        sources.identity = identity;
        lab.run([&] {
            poster.reset(new CollectorPoster(nullptr));
            report.reset(new StatsReport(store, sources, poster.get(), "127.0.0.1",
                                         support::boundPort(listenFd)));
        });
    }
    // The report is destroyed before the poster whose pointer it holds, both on the lab's thread.
    // Then the accepted sockets and the listener are closed.
    void TearDown() override {
        lab.run([&] {
            report.reset();
            poster.reset();
        });
        for (int fd : fds)
            close(fd);
        close(listenFd);
    }
    // Accepted sockets are recorded so that TearDown closes them.
    int accept() {
        int fd = support::acceptWithin(listenFd, 15000);
        if (fd >= 0)
            fds.push_back(fd);
        return fd;
    }
    // The store's bytes-sent counter once it has stopped moving.
    uint64_t settledBytesSent() {
        support::waitUntil(
            "bytes sent counted", [&] { return store->getPeerStat(PS_BYTES_SENT) != 0; }, 15000);
        // Settled: unchanged for 300 ms.
        uint64_t now = 0;
        support::waitUntil(
            "the bytes-sent counter to settle",
            [&] {
                now = store->getPeerStat(PS_BYTES_SENT);
                return support::staysFalse([&] { return store->getPeerStat(PS_BYTES_SENT) != now; },
                                           300);
            },
            15000);
        return now;
    }
    // A complete empty answer that asks for the connection to close.
    static void answer(int fd) {
        support::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }

    // The store outlives the lab's threads, which count into it until they stop.
    struct Store {
        Store() { StatsMgr::create(); }
        ~Store() { StatsMgr::release(); }
    };
    LogFiles logs;
    Store storeScope;
    support::ProtocolThreadLab lab;
    StatsMgr* store = StatsMgr::instance();
    int listenFd = -1;
    std::vector<int> fds;
    std::unique_ptr<CollectorPoster> poster;
    std::unique_ptr<StatsReport> report;
};

TEST_F(CollectorOnLoopback, PostsGoOutAsWrittenAndABusyConnectionRefusesTheNext) {
    store->uniLogAdd("r1,1");
    // The post at 15 goes out, and the test reads it but does not answer, so the transfer-log
    // connection stays busy.
    lab.run([&] { report->onTimeout(15, 0); });
    int fd = accept();
    ASSERT_GE(fd, 0);
    const std::string request = readRequest(fd);
    const std::string body = std::to_string(identity().peerId) + ",7,r1,1\n";
    EXPECT_EQ(request.rfind("POST / HTTP/1.1\r\n", 0), 0u) << request;
    for (const std::string& header :
         {std::string("access_id: e2c87b14-3d9a-4f60-b7c5-58e0a1d92f3b\r\n"),
          std::string("X-Seq: 0\r\n"), std::string("need_response: true\r\n"),
          "Content-Length: " + std::to_string(body.size()) + "\r\n"}) {
        EXPECT_NE(request.find(header), std::string::npos) << header;
    }
    EXPECT_EQ(request.substr(request.size() - body.size()), body);

    // The collector hangs: the next transfer-log post finds its connection busy.
    store->uniLogAdd("r2,1");
    // The post at 30 finds the connection busy and is refused. The empty task that follows runs on
    // the lab before the refusal count is checked.
    lab.run([&] { report->onTimeout(30, 0); });
    lab.run([] {});
    EXPECT_EQ(report->refusedPosts(), 1u);
    EXPECT_NE(logs.runLog().find("uniLogReport refused by the collector's connection"),
              std::string::npos);

    // Once answered, the connection takes posts again.
    answer(fd);
    ASSERT_TRUE(lab.waitUntil([&] { return poster->isIdle(IReportPoster::kTransferLog); }));
    store->uniLogAdd("r3,1");
    lab.run([&] { report->onTimeout(45, 0); });
    EXPECT_EQ(report->refusedPosts(), 1u);
    int again = accept();
    ASSERT_GE(again, 0);
    EXPECT_NE(readRequest(again).find(",7,r3,1\n"), std::string::npos);
}

// A stop bills the minute under way as a line of its own: before the first
// full minute too, and after a report only what came since.
TEST_F(PeriodicReports, AStopWritesThePartialMinuteAsItsOwnChargeLine) {
    store->peerStatsInc(PS_BYTES_SENT, 14000000);
    store->peerStatsInc(PS_BYTES_RECEIVED, 300);
    StatsReport::chargeAtStop(store);
    std::string charge = logs.chargeLog();
    ASSERT_EQ(countOf(charge, "\n"), 1u) << charge;
    EXPECT_NE(charge.find("\t0\t14000000\t300\t0\n"), std::string::npos) << charge;
    EXPECT_EQ(store->getPeerStat(PS_BYTES_SENT), 0u);

    // The minute at 60 bills its 1000 bytes. The stop then bills only the 77 counted since, for
    // three lines in all.
    store->peerStatsInc(PS_BYTES_SENT, 1000);
    report->onTimeout(60, 60000);
    store->peerStatsInc(PS_BYTES_SENT, 77);
    StatsReport::chargeAtStop(store);
    charge = logs.chargeLog();
    ASSERT_EQ(countOf(charge, "\n"), 3u) << charge;
    EXPECT_NE(charge.find("\t0\t1000\t0\t0\n"), std::string::npos) << charge;
    EXPECT_NE(charge.find("\t0\t77\t0\t0\n"), std::string::npos) << charge;
    StatsReport::chargeAtStop(nullptr);  // no store: nothing
}

// The charge log bills what the engine really wrote: a post the collector
// does not read is billed only as far as the socket took it, and the rest in
// the minute it goes out.
TEST_F(CollectorOnLoopback, TheChargeLineCountsBytesWrittenNotBytesAskedFor) {
    // 24 posts of 1 MiB each are queued. The collector does not read yet, so the engine can write
    // only part of them, and the counter settles below 24 MiB.
    const std::string big(1 << 20, 'x');
    for (int i = 0; i < 24; ++i)
        store->uniLogAdd(big);
    lab.run([&] { report->onTimeout(15, 0); });
    int fd = accept();
    ASSERT_GE(fd, 0);
    const uint64_t firstMinute = settledBytesSent();
    EXPECT_GT(firstMinute, 0u);
    EXPECT_LT(firstMinute, 24ull << 20);  // the peer has not read: most is still asked for
    // Minute 60 bills only what the socket took so far.
    lab.run([&] { report->onTimeout(60, 0); });

    // The collector reads the whole post (and the minute's own post on a
    // second connection) and the next minute bills the rest.
    std::string first = readRequest(fd, 30000);
    int info = accept();
    ASSERT_GE(info, 0);
    std::string second = readRequest(info);
    EXPECT_NE(second.find("access_id: 7b3e0d52"), std::string::npos);
    // The wait ends once the bytes billed in minute 60, plus what the counter holds now, equal the
    // bytes the collector read, headers included.
    const uint64_t received = first.size() + second.size();
    ASSERT_TRUE(lab.waitUntil([&] {
        return firstMinute + store->getPeerStat(PS_BYTES_SENT) == received;
    })) << firstMinute + store->getPeerStat(PS_BYTES_SENT)
        << " " << received;
    lab.run([&] { report->onTimeout(120, 0); });

    // Each charge line has 8 tab-separated fields, with bytes sent in field 5. The two lines must
    // bill first the settled amount and then the rest, adding up to what was received.
    std::istringstream charge(logs.chargeLog());
    std::vector<uint64_t> sent;
    for (std::string line; std::getline(charge, line);) {
        // time, app id, 0, MAC, 0, sent, received, 0
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string x; std::getline(fields, x, '\t');)
            f.push_back(x);
        ASSERT_EQ(f.size(), 8u) << line;
        sent.push_back(std::stoull(f[5]));
    }
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], firstMinute);
    EXPECT_EQ(sent[0] + sent[1], received);
}

}  // namespace
}  // namespace zel_ru2d
