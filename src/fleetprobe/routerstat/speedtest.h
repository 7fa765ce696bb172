#pragma once
// The box's upload speed test against a public speed-test service, on a
// thread of its own ("Speedtest", every 10 s). When the node report asks for
// it (at most once every 600 s) a test fetches the service's configuration
// document and server list (cached for 14,400 s in the working directory),
// keeps the five servers nearest to the client's position, measures their
// latency, uploads 15 MiB three times in parallel to the fastest one and
// turns the time into kbit/s, beside the rate the WAN interface's transmit
// counter saw. The pair waits here until the report reads and clears it.
//
// Threads: requestTest and getAndResetSpeedtestResult from any thread (an
// atomic flag, m_resultLock); a test and its files belong to the speed-test
// thread, which starts and joins three upload threads per test.
//
// Every transfer speaks http and https only (a URL from the server list
// names where the box writes): an upload to file:// would write to a local
// file. The document and latency downloads are bounded in time, so a stalled
// server holds neither a test nor the shutdown that waits for it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <string>

#include "base/mutex.h"
#include "base/xthread.h"
#include "fleetprobe/routerstat/router_sys_stat_monitor.h"

#ifndef ZEL_FP_SPEEDTEST_HOST
#define ZEL_FP_SPEEDTEST_HOST "speedtest.fleetprobe.invalid"
#endif
#ifndef ZEL_FP_SPEEDTEST_LIST_HOST
#define ZEL_FP_SPEEDTEST_LIST_HOST "speedtest-list.fleetprobe.invalid"
#endif

namespace zel_ru2d {
namespace fleetprobe {

// The client line of the configuration document, as text. A test starts
// from lat 34, lon 108.
struct ClientConfig {
    std::string ip;
    std::string lat = "34";
    std::string lon = "108";
    std::string isp;
    std::string isprating;
    std::string ispdlavg;
    std::string ispulavg;
    std::string loggedin;
};

// One server of the list.
struct SpeedtestServerConfig {
    std::string url;
    std::string url2;
    std::string lat;
    std::string lon;
    std::string name;
    std::string country;
    std::string cc;
    std::string sponsor;
    std::string id;
    double distance = -1;  // km from the client; -1 without a url
    double latency = 0;    // mean of three samples, microseconds
};

// Ascending distance, at most five entries; lives for one test.
using SpeedtestServerList = std::list<SpeedtestServerConfig>;

// What the program gives the test.
struct SpeedtestSetup {
    // Where the cached documents and working files live (the identity's
    // log directory).
    std::string directory;
    // The service's web host (configuration document) and list host
    // (static server list): build settings; "host" or "host:port".
    std::string configHost = ZEL_FP_SPEEDTEST_HOST;
    std::string listHost = ZEL_FP_SPEEDTEST_LIST_HOST;
    // Bounds of the document and latency downloads.
    long connectTimeoutMs = 2000;
    long documentTimeoutMs = 20000;
    long latencyTimeoutMs = 5000;
    // Monotonic milliseconds of the 600 s gate and the upload span.
    // Unset: CLOCK_MONOTONIC.
    std::function<uint64_t()> monotonicMs;
};

class Speedtest : public zelTrans::XThread, public ISpeedtestSource {
public:
    static constexpr unsigned kIntervalMs = 10000;
    static constexpr uint64_t kMinTestGapMs = 600000;
    static constexpr time_t kCacheSeconds = 14400;
    static constexpr uint64_t kUploadSize = 15728640;  // 15 MiB per thread
    static constexpr int kUploadThreads = 3;
    static constexpr int64_t kMaxStartTransferMs = 29;
    static constexpr size_t kNearestServers = 5;
    // A latency sample that failed or read the wrong text, microseconds.
    static constexpr double kBadLatencyUs = 3600000000.0;
    // The two User-Agent texts of the downloads.
    static const char* const agents[2];

    // The process's instance (made by the program before the collector).
    static Speedtest* create(SpeedtestSetup setup);
    static Speedtest* instance();
    // Stops the thread (a running test ends first) and destroys the instance.
    static void release();

    // Deletes the cached documents and working files; the thread is not
    // started here.
    explicit Speedtest(SpeedtestSetup setup);
    ~Speedtest() override;

    void setNICname(const std::string& name);

    // ISpeedtestSource.
    void start(const std::string& nicName) override;
    void stop() override { stopThread(); }
    void requestTest() override { m_testRequested.store(true); }
    void getAndResetSpeedtestResult(double& uploadKbps, double& nicKbps) override
        EXCLUDES(m_resultLock);
    void setSpeedtestResult(double uploadKbps, double nicKbps) EXCLUDES(m_resultLock);

    // The steps of a test.
    int getSpeedtestConfig(ClientConfig& client);
    int getNearestServers(SpeedtestServerList& list, ClientConfig& client);
    int getLowestLantencyServer(SpeedtestServerList& list, SpeedtestServerConfig& best);
    static double getServerDisntance(const ClientConfig& client, SpeedtestServerConfig& server);
    static void maintainNearestServers(SpeedtestServerList& list,
                                       const SpeedtestServerConfig& server);
    // The quoted value of the first attribute whose name starts with `name`
    // after a space; "" when there is none.
    static std::string getStr(const std::string& name, const std::string& line);
    // Missing, or older than 14,400 s (then deleted): true.
    static bool checkFileOutdated(const std::string& path);
    // Downloads url into path (deleted when the transfer fails); 0.
    int runCurlGet(const std::string& url, const std::string& path, long timeoutMs);
    // One upload of `size` bytes of 'a'; 0 with libcurl's start-transfer time
    // in ms, or -1.
    static int runCurlPost2(const std::string& url, uint64_t size, int64_t& startTransferMs);
    static void* uploadThread(void* arg);
    static size_t write_data(void* data, size_t size, size_t count, void* file);
    static size_t speedtestUploadCallback(char* buffer, size_t size, size_t count, void* state);
    // One of agents, drawn by a generator of this thread's own.
    static std::string getUserAgent();
    static time_t getCurrentUnixtime() { return time(nullptr); }
    void clean();

    // The figures of a test whose uploads all succeeded: false when the
    // start-transfer gate (average or maximum above 29 ms) refuses them.
    // spentMs is end - start of the three uploads.
    static bool computeResult(const int64_t startTransferMs[kUploadThreads],
                              uint64_t spentMs,
                              uint64_t netOutBytes,
                              double& uploadKbps,
                              double& nicKbps);

    // One whole test (the body of a cycle that took a request).
    void runTest();

    // Offered, called by nothing in fleetprobe: a single-connection upload
    // of a file with its reply kept in another, and its helpers.
    int runCurlPost(const std::string& url,
                    const std::string& fileName,
                    const std::string& resFileName,
                    uint64_t& startMs,
                    uint64_t& endMs,
                    uint64_t& netOutBefore,
                    uint64_t& netOutAfter);
    // The file's size, or -1 when it cannot be opened or measured.
    static int64_t getFileSize(const std::string& path);
    static int generateUploadFile(const std::string& path, int count);
    static int getUptime(double& seconds);

    // Read-outs: the last test's failed upload slots, its longest
    // start-transfer time, how many tests started and whether one runs.
    int lastErrorThreads() const { return m_lastErrorThreads.load(); }
    int64_t lastMaxStartTransferMs() const { return m_lastMaxStartTransferMs.load(); }
    int testsStarted() const { return m_testsStarted.load(); }
    bool testing() const { return m_testing.load(); }
    const std::string& configFile() const { return m_configFile; }
    const std::string& serversFile() const { return m_serversFile; }
    const std::string& latencyFile() const { return m_latencyFile; }

protected:
    void onThreadRun(unsigned int nowMs) override;

private:
    uint64_t monotonicMs() const;
    // Counter 8 of the interface's line: the bytes it transmitted.
    uint64_t nicTxBytes() const;

    SpeedtestSetup m_setup;
    // Speed-test thread only (set before it starts):
    std::string m_nicName;
    std::string m_configFile;
    std::string m_serversFile;
    std::string m_uploadFile;
    std::string m_uploadResFile;
    std::string m_latencyFile;
    uint64_t m_lastTestStartMs = 0;

    std::atomic<bool> m_testRequested{false};
    // Written by the speed-test thread; read by tests.
    std::atomic<bool> m_testing{false};
    std::atomic<int> m_lastErrorThreads{0};
    std::atomic<int64_t> m_lastMaxStartTransferMs{0};
    std::atomic<int> m_testsStarted{0};

    // The last passed test's figures, from the speed-test thread to the reader.
    Mutex m_resultLock;
    double m_uploadBW GUARDED_BY(m_resultLock) = 0;
    double m_netOutBW GUARDED_BY(m_resultLock) = 0;

    static std::atomic<Speedtest*> s_instance;
};

}  // namespace fleetprobe
}  // namespace zel_ru2d
