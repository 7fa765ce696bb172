// The stream download against real servers on loopback: the lab's HTTP-FLV
// source (tests/lab/flv_stream.py --serve) with its faults, and Debian's
// nginx serving an ffmpeg clip at about its bit rate. The live table runs
// whole tests through the controller with this download.

#include "fleetprobe/probe/http_client_thread.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fleetprobe/probe/live_probe.h"
#include "fleetprobe/probe/probe_test_support.h"
#include "support/sockets.h"
#include "support/source_dir.h"
#include "support/wait.h"

namespace zel_ru2d {
namespace {

using support::scaledMs;
using support::waitUntil;

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A child process, stopped by its pid when the test is done.
class Child {
public:
    explicit Child(std::vector<std::string> argv) {
        // Built before the fork: the child of a threaded process only execs.
        std::vector<char*> a;
        for (std::string& s : argv)
            a.push_back(&s[0]);
        a.push_back(nullptr);
        m_pid = fork();
        if (m_pid == 0) {
            execvp(a[0], a.data());
            _exit(127);
        }
    }
    ~Child() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

private:
    pid_t m_pid = -1;
};

bool accepts(uint16_t port) {
    sockaddr_in a = support::loopbackAddr(port);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

// The lab's HTTP-FLV source; its port comes back through a file.
class FlvSource {
public:
    FlvSource()
        : m_dir(probe_test::tempDir()),
          m_child({ZEL_PYTHON, std::string(support::sourceDir()) + "/tests/lab/flv_stream.py",
                   "--serve", "--port-file", m_dir + "/port", "--log", m_dir + "/requests.jsonl"}) {
    }
    ~FlvSource() {
        std::remove((m_dir + "/port").c_str());
        std::remove((m_dir + "/requests.jsonl").c_str());
        rmdir(m_dir.c_str());
    }
    bool ready() {
        return waitUntil(
            "the FLV source's port",
            [this] {
                const std::string p = slurp(m_dir + "/port");
                m_port = static_cast<uint16_t>(std::atoi(p.c_str()));
                return m_port != 0 && accepts(m_port);
            },
            20000);
    }
    uint16_t port() const { return m_port; }
    std::string url(const std::string& query, const std::string& host = "127.0.0.1") const {
        return "http://" + host + ":" + std::to_string(m_port) + "/live.flv?" + query;
    }
    std::string requests() const { return slurp(m_dir + "/requests.jsonl"); }

private:
    std::string m_dir;
    Child m_child;
    uint16_t m_port = 0;
};

// nginx serving a three-second ffmpeg clip as clip.flv, paced at its bit rate,
// and a 302 from /old.flv to it; over http and over https with a self-signed
// certificate made now for another name.
class NginxClip {
public:
    NginxClip() : m_dir(probe_test::tempDir()) {
        chmod(m_dir.c_str(), 0755);  // nginx's workers may run as another user
        std::vector<char> clip = probe_test::ffmpegClip(&m_error);
        if (clip.empty())
            return;
        m_clipSize = clip.size();
        std::ofstream(m_dir + "/clip.flv", std::ios::binary).write(clip.data(), clip.size());
        chmod((m_dir + "/clip.flv").c_str(), 0644);
        const std::string cert =
            "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=other.invalid "
            "-keyout " +
            m_dir + "/key.pem -out " + m_dir + "/cert.pem >/dev/null 2>&1";
        if (std::system(cert.c_str()) != 0) {
            m_error = "openssl could not make a certificate (scripts/deps.sh installs it)";
            return;
        }
        for (uint16_t* port : {&m_port, &m_tlsPort}) {
            int fd = support::listenTcp(0);
            *port = support::boundPort(fd);
            close(fd);
        }
        std::ofstream conf(m_dir + "/nginx.conf");
        conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
             << "error_log " << m_dir << "/error.log;\npid " << m_dir << "/nginx.pid;\n"
             << "events { worker_connections 64; }\n"
             << "http {\n  access_log off;\n  types { video/x-flv flv; }\n"
             << "  client_body_temp_path " << m_dir << "/body;\n"
             << "  proxy_temp_path " << m_dir << "/proxy;\n"
             << "  fastcgi_temp_path " << m_dir << "/fastcgi;\n"
             << "  uwsgi_temp_path " << m_dir << "/uwsgi;\n"
             << "  scgi_temp_path " << m_dir << "/scgi;\n"
             << "  server {\n    listen 127.0.0.1:" << m_port << ";\n"
             << "    listen 127.0.0.1:" << m_tlsPort << " ssl;\n"
             << "    ssl_certificate " << m_dir << "/cert.pem;\n"
             << "    ssl_certificate_key " << m_dir << "/key.pem;\n    root " << m_dir << ";\n"
             << "    location = /old.flv { return 302 /clip.flv; }\n"
             << "    location / { limit_rate " << m_clipSize / 3 << "; }\n  }\n}\n";
        conf.close();
        m_child.reset(new Child({nginxPath(), "-p", m_dir, "-c", m_dir + "/nginx.conf"}));
    }
    ~NginxClip() {
        m_child.reset();
        for (const char* f :
             {"clip.flv", "nginx.conf", "error.log", "nginx.pid", "key.pem", "cert.pem"})
            std::remove((m_dir + "/" + f).c_str());
        for (const char* d : {"body", "proxy", "fastcgi", "uwsgi", "scgi"})
            rmdir((m_dir + "/" + d).c_str());
        rmdir(m_dir.c_str());
    }
    static std::string nginxPath() {
        return access("/usr/sbin/nginx", X_OK) == 0 ? "/usr/sbin/nginx" : "nginx";
    }
    // Empty when nginx serves; otherwise what is wrong.
    std::string ready() {
        if (!m_error.empty())
            return m_error;
        if (!waitUntil([this] { return accepts(m_port) && accepts(m_tlsPort); }, 20000))
            return "nginx did not start (scripts/deps.sh installs it): " +
                   slurp(m_dir + "/error.log");
        return std::string();
    }
    std::string url(const char* path, bool tls = false) const {
        return (tls ? "https://clip.lab.invalid:" + std::to_string(m_tlsPort)
                    : "http://clip.lab.invalid:" + std::to_string(m_port)) +
               path;
    }
    size_t clipSize() const { return m_clipSize; }

private:
    std::string m_dir;
    std::string m_error;
    size_t m_clipSize = 0;
    uint16_t m_port = 0;
    uint16_t m_tlsPort = 0;
    std::unique_ptr<Child> m_child;
};

// Counts what the download delivers; refuses once told to.
class CountingSink : public ChttpDownloadNotify {
public:
    bool OnRecvData(void*, int length) override {
        bytes.fetch_add(length);
        return !refuse.load();
    }
    std::atomic<long> bytes{0};
    std::atomic<bool> refuse{false};
};

TEST(LiveDownload, TakesItsTimeLimitAndStatusFromTheItem) {
    CountingSink sink;
    CHTTPClientThread d(&sink, 120000);
    EXPECT_EQ(d.GetStatusCode(), -1);  // before any transfer
    struct Case {
        uint32_t timeoutMs;
        uint32_t seconds;
    };
    // 0 (and anything under a second) takes the bound of open-ended items.
    for (const Case& c : {Case{60000, 60}, Case{1800000, 1800}, Case{0, 120}, Case{999, 120}}) {
        MsgVideoParam p;
        p.strUrl = "http://x/live.flv";
        p.host = "10.1.2.3";
        p.dwTimeout = c.timeoutMs;
        d.setparams(&p);
        EXPECT_EQ(d.args().timeout, c.seconds) << c.timeoutMs;
        EXPECT_EQ(d.args().url, "http://x/live.flv");
        EXPECT_EQ(d.args().host, "10.1.2.3");
    }
}

TEST(LiveDownload, AcceptsOnePauseChangePerSecond) {
    uint32_t now = 100000;
    CountingSink sink;
    CHTTPClientThread d(&sink, 1000, [&now] { return now; });
    d.pauseDownload(false);  // already resumed: nothing changes
    EXPECT_FALSE(d.paused());
    d.pauseDownload(true);
    EXPECT_TRUE(d.paused());
    now += 500;
    d.pauseDownload(false);  // 500 ms after a change: dropped
    EXPECT_TRUE(d.paused());
    now += 499;
    d.pauseDownload(false);  // 999 ms: still dropped
    EXPECT_TRUE(d.paused());
    now += 1;
    d.pauseDownload(false);  // 1000 ms: taken
    EXPECT_FALSE(d.paused());
    now += 0xFFFFFFFFu - 200;  // the tick wraps: still counted by difference
    d.pauseDownload(true);
    EXPECT_TRUE(d.paused());
}

TEST(LiveDownload, PausesAndResumesOnTheTransferThread) {
    FlvSource source;
    ASSERT_TRUE(source.ready());
    CountingSink sink;
    CHTTPClientThread d(&sink, 60000);
    MsgVideoParam p;
    p.strUrl = source.url("seconds=60&speed=4");
    p.dwTimeout = 60000;
    d.setparams(&p);
    d.startThread();
    ASSERT_TRUE(waitUntil("stream data", [&] { return sink.bytes.load() > 20000; }));
    d.pauseDownload(true);
    ASSERT_TRUE(waitUntil("the pause applied", [&] { return d.pauseChangesApplied() == 1; }));
    const long atPause = sink.bytes.load();
    // The source sends about 70 KB/s: paused, at most what was on its way comes.
    EXPECT_TRUE(support::staysFalse([&] { return sink.bytes.load() > atPause + 16384; }, 1500));
    ASSERT_TRUE(waitUntil("the resume accepted", [&] {
        d.pauseDownload(false);
        return !d.paused();
    }));
    ASSERT_TRUE(
        waitUntil("data after the resume", [&] { return sink.bytes.load() > atPause + 40000; }));
    EXPECT_EQ(d.pauseChangesApplied(), 2);
    // A paused transfer also ends when the test does.
    d.pauseDownload(true);
    ASSERT_TRUE(waitUntil("the second pause applied", [&] {
        d.pauseDownload(true);
        return d.pauseChangesApplied() == 3;
    }));
    VideoTestResult r;
    d.ParseResinfo(&r);
    EXPECT_TRUE(d.transferDone());
    EXPECT_EQ(r.nHttpCode, 200u);
    EXPECT_EQ(r.nServerip, "127.0.0.1");
    EXPECT_GE(static_cast<long>(r.nPkgSize), atPause + 40000);
}

TEST(LiveDownload, ARefusedFirstChunkEndsTheTransferAtOnce) {
    FlvSource source;
    ASSERT_TRUE(source.ready());
    CountingSink sink;
    sink.refuse = true;
    CHTTPClientThread d(&sink, 60000);
    MsgVideoParam p;
    p.strUrl = source.url("seconds=60");
    p.dwTimeout = 60000;
    d.setparams(&p);
    const auto t0 = std::chrono::steady_clock::now();
    d.startThread();
    ASSERT_TRUE(waitUntil("the transfer's end", [&] { return d.transferDone(); }));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(scaledMs(5000)));
    VideoTestResult r;
    d.ParseResinfo(&r);
    EXPECT_EQ(r.nHttpCode, 200u);
    EXPECT_GT(r.nDownloadTime, 0u);
    EXPECT_FALSE(d.result().err_msg.empty());  // libcurl's write error
}

TEST(LiveDownload, ASilentStreamDoesNotHoldTheEndOfTheTest) {
    FlvSource source;
    ASSERT_TRUE(source.ready());
    CountingSink sink;
    CHTTPClientThread d(&sink, 600000);
    MsgVideoParam p;
    p.strUrl = source.url("silent_after=20000&speed=0");
    p.dwTimeout = 600000;  // ten minutes of its own
    d.setparams(&p);
    d.startThread();
    ASSERT_TRUE(
        waitUntil("the bytes before the silence", [&] { return sink.bytes.load() == 20000; }));
    const auto t0 = std::chrono::steady_clock::now();
    VideoTestResult r;
    d.ParseResinfo(&r);
    // Ended by the transfer's progress check, about once a second without data.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(scaledMs(3000)));
    EXPECT_EQ(r.nPkgSize, 20000u);
    EXPECT_EQ(r.nHttpCode, 200u);
}

// Whole tests with this download; `env.openEndedLimitMs` bounds items without a time-out.
struct LiveCase {
    const char* name;
    std::string url;
    std::string host;
    uint32_t timeoutMs;
    uint32_t maxDurationMs;
    uint32_t maxRecvLen;
    uint32_t code;
    uint32_t httpCode;
    uint32_t redirects;
    // nPkgSize: exactly this when not 0; at least 1 when -1; 0 when -2.
    long pkgSize;
};

TEST(LiveDownload, LiveTable) {
    FlvSource source;
    ASSERT_TRUE(source.ready());
    const std::string redirectTo = "/live.flv%3Fseconds%3D20";
    const std::string named = "stream.lab.invalid";
    const std::vector<LiveCase> cases = {
        {"plays (chunked, pinned host name)", source.url("seconds=20", named), "127.0.0.1", 20000,
         800, 0, 0, 200, 0, -1},
        {"plays (sized)", source.url("seconds=20&framing=sized"), "", 20000, 800, 0, 0, 200, 0, -1},
        {"plays (closed at its end)", source.url("seconds=20&framing=eof"), "", 20000, 800, 0, 0,
         200, 0, -1},
        {"HTML first", source.url("html=404"), "", 20000, 800, 0, 8, 404, 0, 72},
        {"silent after 30000 bytes, time-out 3 s", source.url("silent_after=30000&speed=0"), "",
         3000, 30000, 0, 18, 200, 0, 30000},
        // All at once, then closed: the player goes on with what came.
        {"closed early, sized", source.url("close_after=60000&framing=sized&speed=0"), "", 20000,
         800, 0, 0, 200, 0, 60000},
        {"closed early, chunked", source.url("close_after=60000&speed=0"), "", 20000, 800, 0, 0,
         200, 0, 60000},
        {"a 302", source.url("redirect=" + redirectTo), "", 20000, 800, 0, 0, 200, 1, -1},
        // libcurl counts the redirect it refused to follow.
        {"a 302 to a file is not followed", source.url("redirect=file:///etc/hostname"), "", 1500,
         800, 0, 18, 302, 1, -2},
        {"a file URL is not fetched", "file:///etc/hostname", "", 1500, 800, 0, 18, 0, 0, -2},
        {"a pin that is not numeric IPv4", source.url("seconds=20"), "127.0.0.1,evil.invalid", 1500,
         800, 0, 18, 0, 0, -2},
        {"taken up mid-stream", source.url("seconds=20&midstream=1"), "", 20000, 800, 0, 0, 200, 0,
         -1},
        {"the receive cap", source.url("seconds=120&speed=0"), "", 20000, 800, 30000, 0, 200, 0,
         -1},
        {"never starts, no time-out", source.url("silent=1"), "", 0, 800, 0, 18, 0, 0, -2},
    };
    for (const LiveCase& c : cases) {
        SCOPED_TRACE(c.name);
        MsgVideoParam p;
        p.strUrl = c.url;
        p.host = c.host;
        p.eProtocol = 1;
        p.dwTimeout = c.timeoutMs;
        p.dwMaxDuration = c.maxDurationMs;
        p.dwMaxRecvLen = c.maxRecvLen;
        p.boce_id = 7;
        LiveTestEnv env;
        env.openEndedLimitMs = 2000;
        env = CHTTPClientThread::liveTestEnv(env);
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<VideoTestResult> results;
        clive_parse({p}, &results, env);
        const auto took = std::chrono::steady_clock::now() - t0;
        ASSERT_EQ(results.size(), 1u);
        const VideoTestResult& r = results[0];
        EXPECT_EQ(r.nResult, c.code) << r.strResult;
        EXPECT_EQ(r.nHttpCode, c.httpCode);
        EXPECT_EQ(r.nRedirectCnt, c.redirects);
        EXPECT_EQ(r.boce_id, 7u);
        if (c.pkgSize > 0) {
            EXPECT_EQ(static_cast<long>(r.nPkgSize), c.pkgSize);
        } else if (c.pkgSize == -1) {
            EXPECT_GT(r.nPkgSize, 0u);
        } else {
            EXPECT_EQ(r.nPkgSize, 0u);
        }
        if (c.httpCode == 200) {
            EXPECT_EQ(r.nServerip, "127.0.0.1");
            EXPECT_GE(r.nFirstDelay, r.nTcpconnTime);
            EXPECT_GE(r.nDownloadTime, r.nFirstDelay);
        }
        if (c.code == 0) {
            EXPECT_GE(r.nFirstPlayDelay, r.nFirstFrameDelay);
            EXPECT_GT(r.nFirstFrameDelay, 0);
        }
        // Stopped at the chunk that passed the cap (the whole stream is 2.4 MB).
        if (c.maxRecvLen != 0) {
            EXPECT_LE(r.nPkgSize, c.maxRecvLen + 65536);
        }
        // Every item ends soon after its limit, whatever the stream does.
        const uint32_t limit = c.timeoutMs != 0 ? c.timeoutMs : env.openEndedLimitMs;
        EXPECT_LT(took, std::chrono::milliseconds(limit + scaledMs(5000)));
    }
    const std::string seen = source.requests();
    // The pinned name reached the server as the request's host.
    EXPECT_NE(seen.find("\"host\": \"stream.lab.invalid:" + std::to_string(source.port()) + "\""),
              std::string::npos);
    EXPECT_EQ(seen.find("evil"), std::string::npos);
}

TEST(LiveDownload, PausesWhileThePlayerHoldsMoreThanThreeSeconds) {
    FlvSource source;
    ASSERT_TRUE(source.ready());
    CHTTPClientThread* made = nullptr;
    LiveTestEnv env;
    env.makeDownload = [&made](ChttpDownloadNotify* sink) {
        made = new CHTTPClientThread(sink, 60000);
        return std::unique_ptr<ILiveDownload>(made);
    };
    MsgVideoParam p;
    // Four times real time: the player's queue passes 3 s of stream within a second or two.
    p.strUrl = source.url("seconds=120&speed=4");
    p.eProtocol = 1;
    p.dwTimeout = 30000;
    p.dwMaxDuration = 5000;
    CVideoQualityTest test(p, env);
    test.live_parse();
    const VideoTestResult r = test.get_res();
    EXPECT_EQ(r.nResult, 0u) << r.strResult;
    ASSERT_NE(made, nullptr);  // lives as long as the test object
    EXPECT_GE(made->pauseChangesApplied(), 1);
    // Held back: well under what the source sends to a reader that never
    // pauses over the same transfer, four seconds of stream (its 120 s are
    // 2,423,252 bytes) every second from the first byte to the end. Measured
    // against the transfer's own length, as a loaded machine makes the play,
    // and so the stream sent, longer: paused, the download gets about half of
    // it here (up to 0.8 seen on a loaded machine, where the pause comes
    // later); unpaused, all of it.
    ASSERT_GT(r.nDownloadTime, r.nFirstDelay);
    const double streamed = (r.nDownloadTime - r.nFirstDelay) / 1000.0 * 4 * (2423252.0 / 120);
    EXPECT_LT(r.nPkgSize, 0.9 * streamed) << "over " << r.nDownloadTime - r.nFirstDelay << " ms";
}

TEST(LiveDownload, PlaysAnFfmpegClipFromNginx) {
    NginxClip nginx;
    const std::string error = nginx.ready();
    ASSERT_EQ(error, "");
    struct Case {
        const char* path;
        bool tls;
        uint32_t redirects;
    };
    // The certificate is for another name and signed by nobody: not checked.
    for (const Case& c :
         {Case{"/clip.flv", false, 0}, Case{"/old.flv", false, 1}, Case{"/clip.flv", true, 0}}) {
        SCOPED_TRACE(nginx.url(c.path, c.tls));
        MsgVideoParam p;
        p.strUrl = nginx.url(c.path, c.tls);
        p.host = "127.0.0.1";
        p.eProtocol = 1;
        p.dwTimeout = 20000;
        p.dwMaxDuration = 1000;
        std::vector<VideoTestResult> results;
        clive_parse({p}, &results, CHTTPClientThread::liveTestEnv());
        ASSERT_EQ(results.size(), 1u);
        const VideoTestResult& r = results[0];
        EXPECT_EQ(r.nResult, 0u) << r.strResult;
        EXPECT_EQ(r.nHttpCode, 200u);
        EXPECT_EQ(r.nRedirectCnt, c.redirects);
        EXPECT_EQ(r.nDomain, "clip.lab.invalid");
        EXPECT_EQ(r.nHttpType, c.tls ? "https" : "http");
        EXPECT_EQ(r.nServerip, "127.0.0.1");
        EXPECT_GE(r.nHandShakeTime, c.tls ? r.nTcpconnTime : 0u);
        EXPECT_GE(r.nFirstDelay, r.nHandShakeTime);
        EXPECT_GT(r.nPkgSize, 0u);
        EXPECT_LE(r.nPkgSize, nginx.clipSize());
        EXPECT_GT(r.nPlayDuration, 0u);
        EXPECT_GE(r.nFirstPlayDelay, r.nFirstFrameDelay);
    }
}

TEST(LiveDownload, AStopRequestEndsATestUnderWay) {
    FlvSource source;
    ASSERT_TRUE(source.ready());
    std::atomic<bool> stop{false};
    LiveTestEnv env;
    env.stop = &stop;
    MsgVideoParam p;
    p.strUrl = source.url("seconds=600");
    p.eProtocol = 1;
    p.dwTimeout = 600000;
    p.dwMaxDuration = 600000;
    CVideoQualityTest test(p, CHTTPClientThread::liveTestEnv(env));
    std::chrono::steady_clock::time_point raised;
    support::JoiningThread stopper([&] {
        waitUntil([&] { return test.receiving(); });
        raised = std::chrono::steady_clock::now();
        stop = true;
    });
    test.live_parse();
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - raised, std::chrono::milliseconds(scaledMs(3000)));
    EXPECT_FALSE(test.running());
}

TEST(LiveDownload, ALiveTaskPlaysItsItemsOneAfterTheOther) {
    FlvSource source;
    ASSERT_TRUE(source.ready());
    const std::string items =
        "[{\"url\": \"" + source.url("seconds=20") +
        "\", \"eProtocol\": 1, \"dwTimeout\": 20, \"dwMaxDuration\": 1, \"boce_id\": 1},"
        " {\"url\": \"" +
        source.url("seconds=20&framing=sized") +
        "\", \"eProtocol\": 1, \"dwTimeout\": 20, \"dwMaxDuration\": 1, \"boce_id\": 2}]";
    json_object* data = json_tokener_parse(items.c_str());
    ASSERT_NE(data, nullptr);
    zel_dizu_boce::TypeParse_Live runner(5, data);
    runner.data_to_vector();
    runner.hanld_to_string();
    EXPECT_TRUE(runner.completed());
    ASSERT_EQ(runner.m_res.size(), 2u);
    for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(runner.m_res[i].boce_id, i + 1);
        EXPECT_EQ(runner.m_res[i].nResult, 0u) << runner.m_res[i].strResult;
        EXPECT_EQ(runner.m_res[i].nHttpCode, 200u);
        EXPECT_EQ(runner.m_res[i].dwSucessNum, 1u);
    }
    EXPECT_NE(runner.m_res_str.find("\"nHttpCode\": 200"), std::string::npos);
    json_object_put(data);
}

}  // namespace
}  // namespace zel_ru2d
