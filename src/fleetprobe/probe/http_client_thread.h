#pragma once
// The live test's stream download: one libcurl transfer of an HTTP-FLV stream
// through the probes' transfer wrapper (CHttpClient) on a POSIX thread of its
// own, every received chunk handed to the test's ChttpDownloadNotify. The test can stop it and,
// from its player thread, pause and resume it; at the end it waits for the transfer to end and
// copies the transfer's figures into the test's result.
//
// The easy handle is used by the transfer thread only: pause, resume and
// stop requests are recorded under m_lock and applied by the transfer's own
// progress callback (libcurl forbids using one handle from two threads).
// The wrapper's schemes only (http, https, ftp), for the URL and for every
// redirect; a pinned address must be numeric IPv4. Certificates are not
// checked: the probe measures the server it is pointed at, whatever its
// certificate. No lock is held while the sink or libcurl is called.

#include <curl/curl.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "fleetprobe/probe/http_probe.h"
#include "fleetprobe/probe/video_quality_probe.h"
#include "fleetprobe/probe/video_test_types.h"

namespace zel_ru2d {

class CHTTPClientThread : public ILiveDownload {
public:
    using Clock = std::function<uint32_t()>;

    // `sink` is borrowed and must outlive the thread. `boundMs` limits a
    // transfer whose item has no time-out of its own (the controller's
    // bound for open-ended items), so that no transfer runs for ever.
    explicit CHTTPClientThread(ChttpDownloadNotify* sink,
                               uint32_t boundMs = MsgVideoParam::kMaxTimeoutMs,
                               Clock clock = Clock());
    ~CHTTPClientThread() override;

    CHTTPClientThread(const CHTTPClientThread&) = delete;
    CHTTPClientThread& operator=(const CHTTPClientThread&) = delete;

    // Probe thread, before startThread.
    void setparams(MsgVideoParam* param) override;
    // Starts the transfer thread; a thread that fails to start delivers nothing.
    void startThread() override;
    // Any thread: the transfer aborts at its next delivery or progress call
    // (at least once a second, data or not).
    void stopDownload() override;
    // Raises the stop request and joins the thread.
    void stopThread();
    // Player and probe threads: requests a pause or resume; at most one change
    // is accepted per 1000 ms, others are dropped (the caller asks again).
    void pauseDownload(bool pause) override EXCLUDES(m_lock);
    // Probe thread, at the end of the test: ends the transfer (the test wants
    // no more data), waits until it has ended and copies its figures.
    void ParseResinfo(VideoTestResult* result) override EXCLUDES(m_lock);
    int GetStatusCode() const EXCLUDES(m_lock);

    // For tests: the pause state last accepted, and how often the transfer
    // thread has applied a change to the handle.
    bool paused() const EXCLUDES(m_lock);
    int pauseChangesApplied() const { return m_pauseApplies.load(); }
    bool transferDone() const { return m_done.load(); }
    zel_dizu_boce::HTTPRES result() const EXCLUDES(m_lock);
    const zel_dizu_boce::HTTPARGS& args() const { return m_args; }

    // The factory of the live test: a download of this kind per test, with
    // the test's bound on open-ended items.
    static LiveTestEnv liveTestEnv(LiveTestEnv env = LiveTestEnv());

private:
    static void* threadFunc(void* self);
    void curl_run() EXCLUDES(m_lock);
    static size_t writeCallback(void* data, size_t size, size_t count, void* user);
    bool writeCallback_internal(void* data, size_t length);
    static int progressCallback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
    void set_callback(CURL* curl);
    uint32_t now() const;

    zel_dizu_boce::HTTPARGS m_args;
    const uint32_t m_boundMs;
    const Clock m_clock;
    ChttpDownloadNotify* const m_sink;
    // Made with the object, reused by every transfer; the transfer thread's
    // alone while it runs.
    zel_dizu_boce::CHttpHandle m_handle;

    pthread_t m_thread{};
    bool m_started = false;  // probe thread only
    std::atomic<int32_t> m_stop{0};

    mutable Mutex m_lock;
    // Signalled under m_lock when m_done is set.
    CondVar m_doneCond;
    zel_dizu_boce::HTTPRES m_httpres GUARDED_BY(m_lock);
    bool m_paused GUARDED_BY(m_lock) = false;      // last pause state accepted
    uint32_t m_lastChange GUARDED_BY(m_lock) = 0;  // tick of that change; 0 at start
    // Set under m_lock (so that a waiter cannot miss it), read without.
    std::atomic<bool> m_done{true};

    // Transfer thread only: the state the handle is in.
    bool m_appliedPause = false;
    std::atomic<int> m_pauseApplies{0};
};

}  // namespace zel_ru2d
