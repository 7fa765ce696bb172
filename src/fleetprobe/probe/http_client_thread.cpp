#include "fleetprobe/probe/http_client_thread.h"

#include <sys/prctl.h>

#include <chrono>
#include <cstdio>

#include "base/utils.h"
#include "fleetprobe/probe/probe_log.h"

namespace zel_ru2d {

CHTTPClientThread::CHTTPClientThread(ChttpDownloadNotify* sink, uint32_t boundMs, Clock clock)
    : m_boundMs(boundMs), m_clock(std::move(clock)), m_sink(sink) {}

CHTTPClientThread::~CHTTPClientThread() {
    // Joined before the handle goes: the transfer never outlives it.
    stopThread();
    m_handle.close();
}

uint32_t CHTTPClientThread::now() const {
    return m_clock ? m_clock() : Utils::getTickCount();
}

void CHTTPClientThread::setparams(MsgVideoParam* param) {
    m_args.url = param->strUrl;
    m_args.host = param->host;
    m_args.timeout = param->dwTimeout / 1000;
    // Every transfer has a limit: an item without one of its own (or under a
    // second) gets the test's bound for open-ended items.
    if (m_args.timeout == 0)
        m_args.timeout = (m_boundMs + 999) / 1000;
}

void CHTTPClientThread::startThread() {
    if (m_started)
        return;
    // Marked running before the thread exists, so that a ParseResinfo or a
    // stop that comes before the thread's first step is not lost.
    m_stop.store(0);
    m_done.store(false);
    if (pthread_create(&m_thread, nullptr, &CHTTPClientThread::threadFunc, this) == 0) {
        m_started = true;
        return;
    }
    PROBE_LOG(TRANS_LOG_ERROR, "[boce]", "CHTTPClientThread could not start its thread ");
    MutexLock lock(m_lock);
    m_done.store(true);
    m_doneCond.notifyAll();
}

void CHTTPClientThread::stopDownload() {
    m_stop.fetch_add(1);
}

void CHTTPClientThread::stopThread() {
    m_stop.fetch_add(1);
    if (m_started) {
        pthread_join(m_thread, nullptr);
        m_started = false;
    }
}

void CHTTPClientThread::pauseDownload(bool pause) {
    // The clock may be the caller's: read before the lock.
    const uint32_t t = now();
    MutexLock lock(m_lock);
    if (pause == m_paused)
        return;
    if (t - m_lastChange > 999) {
        m_lastChange = t;
        m_paused = pause;
    }
}

bool CHTTPClientThread::paused() const {
    MutexLock lock(m_lock);
    return m_paused;
}

int CHTTPClientThread::GetStatusCode() const {
    MutexLock lock(m_lock);
    return m_httpres.err_code;
}

zel_dizu_boce::HTTPRES CHTTPClientThread::result() const {
    MutexLock lock(m_lock);
    return m_httpres;
}

void* CHTTPClientThread::threadFunc(void* self) {
    std::printf("threadFunc start,,,,,,,,,,,,\n");
    std::fflush(stdout);
    prctl(PR_SET_NAME, "CHTTPClientThread", 0, 0, 0);
    static_cast<CHTTPClientThread*>(self)->curl_run();
    return nullptr;
}

void CHTTPClientThread::curl_run() {
    std::printf("CHTTPClientThread  threadFunc....\n");
    std::fflush(stdout);
    zel_dizu_boce::HTTPRES res;
    if (!m_handle.check()) {
        PROBE_LOG(TRANS_LOG_ERROR, "[boce]", " CHttpHandle init error!!");
        res.err_code = 0;
        res.err_msg = curl_easy_strerror(CURLE_FAILED_INIT);
    } else {
        m_handle.reset();
        m_appliedPause = false;
        // The wrapper sets the URL, the pin (refusing one that is not a
        // numeric IPv4 address: then nothing is fetched), the time limits,
        // redirects, its schemes only and no certificate checks; the sink and
        // the progress callback are this thread's.
        zel_dizu_boce::CHttpClient client(m_handle.get(), &m_args);
        client.set_callback_tag(true);
        set_callback(m_handle.get());
        client.Run();
        res = client.res();
    }
    MutexLock lock(m_lock);
    m_httpres = res;
    m_done.store(true);
    m_doneCond.notifyAll();
}

void CHTTPClientThread::set_callback(CURL* curl) {
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CHTTPClientThread::writeCallback);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    // Called after every delivery and about once a second when nothing
    // arrives or the transfer is paused: where stops and pauses take effect.
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &CHTTPClientThread::progressCallback);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
}

size_t CHTTPClientThread::writeCallback(void* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<CHTTPClientThread*>(user);
    const size_t n = size * count;
    // Anything but n aborts the transfer with a write error.
    if (self->m_stop.load() != 0)
        return n + 1;
    return self->writeCallback_internal(data, n) ? n : n + 1;
}

bool CHTTPClientThread::writeCallback_internal(void* data, size_t length) {
    return m_sink == nullptr || m_sink->OnRecvData(data, static_cast<int>(length));
}

int CHTTPClientThread::progressCallback(void* user,
                                        curl_off_t,
                                        curl_off_t,
                                        curl_off_t,
                                        curl_off_t) {
    auto* self = static_cast<CHTTPClientThread*>(user);
    if (self->m_stop.load() != 0)
        return 1;  // aborts the transfer
    bool want;
    {
        MutexLock lock(self->m_lock);
        want = self->m_paused;
    }
    if (want != self->m_appliedPause) {
        self->m_appliedPause = want;
        self->m_pauseApplies.fetch_add(1);
        curl_easy_pause(self->m_handle.get(), want ? CURLPAUSE_ALL : CURLPAUSE_CONT);
    }
    return 0;
}

void CHTTPClientThread::ParseResinfo(VideoTestResult* out) {
    // The test has ended and refuses every further chunk: end the transfer
    // now rather than at its next delivery, which a silent stream may never
    // make. A paused transfer is resumed on the way, as before.
    stopDownload();
    for (;;) {
        pauseDownload(false);
        MutexLock lock(m_lock);
        if (m_doneCond.waitFor(m_lock, std::chrono::milliseconds(100),
                               [this] { return m_done.load(); }))
            break;
    }
    const zel_dizu_boce::HTTPRES r = this->result();
    std::printf("m_httpres.httptime * 1000: %f\n", r.httptime * 1000);
    std::printf("m_httpres.httptime * 1000: %f\n", r.httptime);
    std::fflush(stdout);
    const auto ms = [](double s) { return static_cast<int64_t>(s * 1000); };
    out->nRedirectCnt = static_cast<uint32_t>(r.resplus.redirect_count);
    out->nRedirectTime = static_cast<int32_t>(ms(r.resplus.redirect_time));
    out->nDnsTime = static_cast<uint32_t>(ms(r.resplus.namelookup_time));
    out->nTcpconnTime = static_cast<uint32_t>(ms(r.resplus.connect_time));
    out->nHandShakeTime = static_cast<uint32_t>(ms(r.resplus.appconnect_time));
    out->nPretransferTime = static_cast<uint32_t>(ms(r.resplus.pretransfer_time));
    out->nFirstDelay = static_cast<uint32_t>(ms(r.resplus.starttransfer_time));
    out->nHttpCode = static_cast<uint32_t>(r.err_code);
    out->nDownloadTime = static_cast<uint32_t>(ms(r.httptime));
    out->nPkgSize = static_cast<uint32_t>(static_cast<int64_t>(r.resplus.size_download));
    out->nDomain = r.domain;
    out->nServerip = r.host;
    out->nHttpType = r.type;
}

LiveTestEnv CHTTPClientThread::liveTestEnv(LiveTestEnv env) {
    const uint32_t bound = env.openEndedLimitMs;
    env.makeDownload = [bound](ChttpDownloadNotify* sink) {
        return std::unique_ptr<ILiveDownload>(new CHTTPClientThread(sink, bound));
    };
    return env;
}

}  // namespace zel_ru2d
