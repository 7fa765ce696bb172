/*
 * Tests the live playback test end to end, with FeedDownload in place of the network. feeding()
 * hands each test a download that delivers fixed chunks only once the test's receive thread
 * exists. The download records the URL, deliveries, refusals, stops and pauses in a Shared block
 * that the test case can inspect. Streams come from the lab generator through
 * probe_test::generate, or are built by hand byte by byte. Short limits such as openEndedLimitMs
 * and dwTimeout keep each time-out case fast.
 */
#include "fleetprobe/probe/video_quality_probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fleetprobe/probe/probe_test_support.h"

namespace zel_ru2d {
namespace {

// Stands in for the stream download until it exists: delivers the given
// chunks to the test on a thread of its own, stops when the sink refuses one
// or a stop is requested, and reports a fixed status.
class FeedDownload : public ILiveDownload {
public:
    // Outlives the test and its download; the test case reads it after live_parse has returned.
    struct Shared {
        std::vector<std::vector<char>> chunks;
        std::atomic<int> delivered{0};
        std::atomic<int> refused{0};
        std::atomic<int> stops{0};
        std::atomic<int> pauses{0};
        std::string url;
        // Delivery begins once this holds (a real transfer takes a while to
        // connect; chunks that come before the receive thread are lost).
        std::function<bool()> ready;
    };
    FeedDownload(ChttpDownloadNotify* sink, Shared* shared) : m_sink(sink), m_shared(shared) {}
    ~FeedDownload() override {
        if (m_thread.joinable())
            m_thread.join();
    }
    void setparams(MsgVideoParam* param) override { m_shared->url = param->strUrl; }
    void startThread() override {
        m_thread = std::thread([this] {
            // If ready never holds, delivery starts anyway after 30 seconds. An unset ready
            // delivers at once.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (m_shared->ready && !m_shared->ready() && !m_stop.load() &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            for (std::vector<char>& c : m_shared->chunks) {
                if (m_stop.load())
                    return;
                if (!m_sink->OnRecvData(c.data(), static_cast<int>(c.size()))) {
                    ++m_shared->refused;
                    return;
                }
                ++m_shared->delivered;
            }
        });
    }
    void stopDownload() override {
        m_stop.store(true);
        ++m_shared->stops;
    }
    void pauseDownload(bool pause) override {
        if (pause)
            ++m_shared->pauses;
    }
    // Joining here is what the test relies on to know the transfer has ended. A nRedirectTime of 7
    // shifts the reference tick by 7 ms.
    void ParseResinfo(VideoTestResult* result) override {
        if (m_thread.joinable())
            m_thread.join();
        result->nHttpCode = 200;
        result->nRedirectTime = 7;
    }

private:
    ChttpDownloadNotify* m_sink;
    Shared* m_shared;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The sink is the test itself, passed as this from StartHttp, so the cast holds. StartHttp runs
// before StartStreamRecv, so ready waits for receiving().
LiveTestEnv feeding(FeedDownload::Shared* shared) {
    LiveTestEnv env;
    env.makeDownload = [shared](ChttpDownloadNotify* sink) {
        auto* test = static_cast<CVideoQualityTest*>(sink);
        shared->ready = [test] { return test->receiving(); };
        return std::unique_ptr<ILiveDownload>(new FeedDownload(sink, shared));
    };
    return env;
}

MsgVideoParam item(const std::string& url, uint32_t protocol, uint32_t timeoutMs) {
    MsgVideoParam p;
    p.strUrl = url;
    p.eProtocol = protocol;
    p.dwTimeout = timeoutMs;
    return p;
}

// The last chunk may be short. For example, 10 bytes with n = 4 give chunks of 4, 4 and 2.
std::vector<std::vector<char>> chunked(const std::vector<char>& bytes, size_t n) {
    std::vector<std::vector<char>> out;
    for (size_t at = 0; at < bytes.size(); at += n)
        out.emplace_back(bytes.begin() + at, bytes.begin() + std::min(bytes.size(), at + n));
    return out;
}

TEST(VideoTestTypes, GetIntFromBufferReadsOneToFourBigEndianBytes) {
    const char b[] = {'\x81', '\x02', '\x03', '\x04', '\x05'};
    struct Case {
        int count;
        int value;
    };
    // A count of zero or less gives 0, and counts above 4 read only four bytes. 0x81 for count 1
    // shows that the byte is not sign-extended.
    for (const Case& c :
         {Case{-1, 0}, Case{0, 0}, Case{1, 0x81}, Case{2, 0x8102}, Case{3, 0x810203},
          Case{4, static_cast<int>(0x81020304u)}, Case{5, static_cast<int>(0x81020304u)}}) {
        SCOPED_TRACE(c.count);
        EXPECT_EQ(getIntFromBuffer(b, c.count), c.value);
    }
}

TEST(VideoQualityTest, RefusesParametersItCannotRun) {
    struct Case {
        const char* name;
        MsgVideoParam param;
        uint32_t code;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"empty URL", item("", 1, 1000), 5, "ReportResult_ILLEGAL_PARAM"},
        {"protocol 0", item("http://x/live.flv", 0, 1000), 5, "ReportResult_ILLEGAL_PARAM"},
        {"protocol 2", item("http://x/live.flv", 2, 1000), 5, "ReportResult_ILLEGAL_PARAM"},
        {"protocol 3", item("http://x/live.flv", 3, 1000), 5, "ReportResult_ILLEGAL_PARAM"},
        {"protocol 4", item("http://x/live.flv", 4, 1000), 5, "ReportResult_ILLEGAL_PARAM"},
        {"protocol 5", item("http://x/live.flv", 5, 1000), 10, "ReportResult_PROTOCOL_NOT_SUPPORT"},
        {"protocol 9", item("http://x/live.flv", 9, 1000), 10, "ReportResult_PROTOCOL_NOT_SUPPORT"},
        {"time-out above 30 minutes", item("http://x/live.flv", 1, 1800001), 5,
         "ReportResult_ILLEGAL_PARAM"},
    };
    // One Shared block serves every case, so its empty URL proves that no case reached setparams.
    FeedDownload::Shared shared;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MsgVideoParam p = c.param;
        p.boce_id = 42;
        CVideoQualityTest test(p, feeding(&shared));
        EXPECT_EQ(test.live_parse(), 1);
        const VideoTestResult r = test.get_res();
        EXPECT_EQ(r.nResult, c.code);
        EXPECT_EQ(r.strResult, c.text);
        EXPECT_EQ(r.boce_id, 42u);
        EXPECT_EQ(r.nHttpType, "http");
        EXPECT_EQ(r.dwSucessNum, 1u);
        EXPECT_EQ(r.strLasturl, "");
        EXPECT_EQ(r.nHttpCode, 0u);
        EXPECT_FALSE(test.running());
    }
    EXPECT_TRUE(shared.url.empty());  // no download was ever made
    // 1800000 is the largest valid time-out; 1800001 above is refused.
    EXPECT_TRUE(item("u", 1, 1800000).IsValid());
}

TEST(VideoQualityTest, ClipeParseGivesOneResultPerItemInOrder) {
    std::vector<MsgVideoParam> items = {item("", 1, 0), item("u", 7, 0), item("u", 2, 0)};
    for (uint32_t i = 0; i < items.size(); ++i)
        items[i].boce_id = 100 + i;
    // The preset element stays at index 0, so the items land at indices 1 to 3. Protocol 7 is
    // above 4 and gets code 10, while the empty URL and protocol 2 get 5.
    std::vector<VideoTestResult> results(1);  // appended to, not cleared
    clive_parse(items, &results);
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[1].boce_id, 100u);
    EXPECT_EQ(results[1].nResult, 5u);
    EXPECT_EQ(results[2].boce_id, 101u);
    EXPECT_EQ(results[2].nResult, 10u);
    EXPECT_EQ(results[3].boce_id, 102u);
    EXPECT_EQ(results[3].nResult, 5u);
}

TEST(VideoQualityTest, AStreamThatIsNotFlvEndsTheTestWithCode8) {
    struct Case {
        const char* name;
        std::vector<std::vector<char>> chunks;
        uint32_t code;
    };
    auto bytes = [](const char* s) { return std::vector<char>(s, s + std::strlen(s)); };
    const std::vector<Case> cases = {
        {"an error page", {bytes("<html>404</html>")}, 8},
        {"one byte, then two that are not FLV", {bytes("F"), bytes("LX"), bytes("V....")}, 8},
        // The check waits for three bytes: "FL" then "V" is a stream.
        {"FLV over two chunks", {bytes("FL"), bytes("V\x01\x05")}, 18},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FeedDownload::Shared shared;
        shared.chunks = c.chunks;
        CVideoQualityTest test(item("http://lab/live.flv", 1, 1500), feeding(&shared));
        test.live_parse();
        const VideoTestResult r = test.get_res();
        EXPECT_EQ(r.nResult, c.code);
        // ParseResinfo still runs on a failed test, so the fake's code 200 shows up.
        EXPECT_EQ(r.nHttpCode, 200u);  // the figures of the aborted transfer
        // Only a not-FLV stream is refused. The valid three-byte stream plays nothing and ends on
        // its 1500 ms time-out with 18.
        EXPECT_EQ(shared.refused.load(), c.code == 8 ? 1 : 0);
        EXPECT_EQ(shared.url, "http://lab/live.flv");
        EXPECT_EQ(r.strLasturl, "http://lab/live.flv");
    }
}

TEST(VideoQualityTest, PlaysAGeneratedStreamToItsPlayLimit) {
    probe_test::Generated g = probe_test::generate("--seconds 4");
    ASSERT_TRUE(g.ok);
    FeedDownload::Shared shared;
    shared.chunks = chunked(g.bytes, 4096);
    MsgVideoParam p = item("http://lab/live.flv", 1, 20000);
    // A 400 ms play limit on a 4 s stream ends the test with code 0 well before its 20 s time-out.
    p.dwMaxDuration = 400;
    p.dwJitterbufSize = 0;
    p.dwStuckThreshold = 500;
    p.dwFrameLeapThreshold = 300;
    CVideoQualityTest test(p, feeding(&shared));
    test.live_parse();
    const VideoTestResult r = test.get_res();
    EXPECT_EQ(r.nResult, 0u) << r.strResult;
    EXPECT_GE(r.nPlayDuration, 400u);
    EXPECT_GE(r.nFirstPlayDelay, r.nFirstFrameDelay);
    EXPECT_GE(r.nFirstFrameDelay, 7);  // measured from the start moved back by the redirects
    EXPECT_EQ(r.nHttpCode, 200u);
    // Every chunk was delivered, so the count equals the stream's size.
    EXPECT_EQ(r.nPkgSize, g.bytes.size());
    EXPECT_FALSE(test.running());
}

TEST(VideoQualityTest, AFirstFrameThatIsNotAKeyFrameGivesCode9) {
    // A key frame whose last slice is non-IDR reports kind 1 as the first frame.
    std::vector<char> s = {'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0};
    const std::vector<char> body = {0x17, 1, 0, 0, 0, 0, 0, 0, 2, 0x65, 0, 0, 0, 0, 2, 0x41, 0};
    const std::vector<char> head = {9, 0, 0, static_cast<char>(body.size()), 0, 0, 0, 0, 0, 0, 0};
    s.insert(s.end(), head.begin(), head.end());
    s.insert(s.end(), body.begin(), body.end());
    // The tag is followed by its total length: the body plus the 11 bytes of head.
    s.insert(s.end(), {0, 0, 0, static_cast<char>(body.size() + 11)});
    FeedDownload::Shared shared;
    shared.chunks = {s};
    CVideoQualityTest test(item("http://lab/live.flv", 1, 20000), feeding(&shared));
    test.live_parse();
    EXPECT_EQ(test.get_res().nResult, 9u);
    EXPECT_EQ(test.get_res().strResult, "ReportResult_PLAY_FAILED_NOT_I");
}

TEST(VideoQualityTest, EndsWhenNothingElseWould) {
    struct Case {
        const char* name;
        uint32_t timeoutMs;
        uint32_t maxDurationMs;
        uint32_t jitterMs;
        bool stream;
        uint32_t code;
    };
    const Case cases[] = {
        {"its own time-out, nothing received", 300, 30000, 0, false, 18},
        {"no time-out, no play limit", 0, 0, 0, true, 18},
        // Frames arrive but the jitter buffer never fills: time-out, then 18 stays.
        {"no time-out, never shown", 0, 30000, 100000, true, 18},
    };
    probe_test::Generated g = probe_test::generate("--seconds 1");
    ASSERT_TRUE(g.ok);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FeedDownload::Shared shared;
        if (c.stream)
            shared.chunks = {g.bytes};
        LiveTestEnv env = feeding(&shared);
        // Caps the items with dwTimeout 0 at 400 ms, so those cases end quickly with the time-out
        // code.
        env.openEndedLimitMs = 400;
        MsgVideoParam p = item("http://lab/live.flv", 1, c.timeoutMs);
        p.dwMaxDuration = c.maxDurationMs;
        p.dwJitterbufSize = c.jitterMs;
        CVideoQualityTest test(p, env);
        test.live_parse();
        const VideoTestResult r = test.get_res();
        EXPECT_EQ(r.nResult, c.code);
        EXPECT_EQ(r.strResult, "ReportResult_TIMEOUT");
    }
}

TEST(VideoQualityTest, TheReceiveCapStopsTheDownloadButNotTheTest) {
    probe_test::Generated g = probe_test::generate("--seconds 4");
    ASSERT_TRUE(g.ok);
    FeedDownload::Shared shared;
    shared.chunks = chunked(g.bytes, 1000);
    MsgVideoParam p = item("http://lab/live.flv", 1, 20000);
    // Thirty chunks of 1000 reach exactly 30000, which is not above the cap. The 31st chunk is
    // refused, and the stream received so far still plays to its 200 ms limit.
    p.dwMaxRecvLen = 30000;
    p.dwMaxDuration = 200;
    CVideoQualityTest test(p, feeding(&shared));
    test.live_parse();
    const VideoTestResult r = test.get_res();
    EXPECT_EQ(r.nResult, 0u);  // played what arrived to the play limit
    EXPECT_EQ(shared.refused.load(), 1);
    EXPECT_EQ(shared.delivered.load(), 30);
    EXPECT_GE(shared.stops.load(), 1);
}

TEST(VideoQualityTest, ChunksBeforeTheReceiveThreadAreCountedButNotParsed) {
    MsgVideoParam p = item("http://lab/live.flv", 1, 100);
    // No environment means no download, so only the calls below feed the test.
    CVideoQualityTest test(p);
    char flv[] = "FLV\x01\x05";
    // Accepted because the test has not ended. No receive thread exists yet, so the chunk is only
    // counted, and ResetInfo then zeroes the count.
    EXPECT_TRUE(test.OnRecvData(flv, 5));
    test.live_parse();
    EXPECT_EQ(test.get_res().nPkgSize, 0u);  // reset by the test's start
    // The 100 ms time-out ended the test, so OnRecvData now refuses.
    EXPECT_FALSE(test.OnRecvData(flv, 5));   // ended: refused
}

}  // namespace
}  // namespace zel_ru2d
