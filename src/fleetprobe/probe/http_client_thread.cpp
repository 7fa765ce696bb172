#include "fleetprobe/probe/http_client_thread.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/prctl.h>
#include <sys/socket.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/utils.h"
#include "fleetprobe/probe/probe_log.h"

namespace zel_ru2d {

namespace {

// The first IPv4 address of `host`, or empty.
std::string lookUpIpv4(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
        return std::string();
    char text[INET_ADDRSTRLEN] = {0};
    const auto* a = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof(text));
    freeaddrinfo(found);
    return text;
}

bool isNumericIpv4(const std::string& text) {
    in_addr a{};
    return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

double seconds(CURL* curl, CURLINFO info) {
    curl_off_t us = 0;
    curl_easy_getinfo(curl, info, &us);
    return static_cast<double>(us) / 1e6;
}

}  // namespace

LiveUrlParts splitLiveUrl(const std::string& raw) {
    LiveUrlParts parts;
    const char* const blanks = " \t\r\n";
    const size_t first = raw.find_first_not_of(blanks);
    const std::string url =
        first == std::string::npos ? std::string() : raw.substr(first, raw.find_last_not_of(blanks) + 1 - first);
    size_t hostAt = 0;
    for (const char* scheme : {"https", "http", "ftp"}) {
        const std::string prefix = std::string(scheme) + "://";
        if (url.compare(0, prefix.size(), prefix) == 0) {
            parts.scheme = scheme;
            hostAt = prefix.size();
            break;
        }
    }
    const size_t slash = url.find('/', hostAt + 1);
    std::string hostPart = url.substr(hostAt, slash == std::string::npos ? std::string::npos : slash - hostAt);
    std::string portText;
    const size_t colon = hostPart.find(':');
    if (colon != std::string::npos) {
        portText = hostPart.substr(colon + 1);
        hostPart.resize(colon);
    }
    for (char& c : hostPart)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    parts.host = hostPart;
    if (!portText.empty())
        parts.port = static_cast<uint16_t>(std::strtoul(portText.c_str(), nullptr, 10));
    else
        parts.port = parts.scheme == "https" ? 443 : 80;
    return parts;
}

CHTTPClientThread::CHTTPClientThread(ChttpDownloadNotify* sink, uint32_t boundMs, Clock clock)
    : m_boundMs(boundMs), m_clock(std::move(clock)), m_sink(sink), m_curl(curl_easy_init()) {}

CHTTPClientThread::~CHTTPClientThread() {
    // Joined before the handle goes: the transfer never outlives it.
    stopThread();
    if (m_curl != nullptr)
        curl_easy_cleanup(m_curl);
}

uint32_t CHTTPClientThread::now() const { return m_clock ? m_clock() : Utils::getTickCount(); }

void CHTTPClientThread::setparams(MsgVideoParam* param) {
    m_args.url = param->strUrl;
    m_args.host = param->host;
    m_args.timeoutS = param->dwTimeout / 1000;
    // Every transfer has a limit: an item without one of its own (or under a
    // second) gets the test's bound for open-ended items.
    if (m_args.timeoutS == 0)
        m_args.timeoutS = (m_boundMs + 999) / 1000;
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
    std::lock_guard<std::mutex> lock(m_lock);
    m_done.store(true);
    m_doneCond.notify_all();
}

void CHTTPClientThread::stopDownload() { m_stop.fetch_add(1); }

void CHTTPClientThread::stopThread() {
    m_stop.fetch_add(1);
    if (m_started) {
        pthread_join(m_thread, nullptr);
        m_started = false;
    }
}

void CHTTPClientThread::pauseDownload(bool pause) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (pause == m_paused)
        return;
    const uint32_t t = now();
    if (t - m_lastChange > 999) {
        m_lastChange = t;
        m_paused = pause;
    }
}

bool CHTTPClientThread::paused() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_paused;
}

int CHTTPClientThread::GetStatusCode() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_httpres.err_code;
}

LiveHttpRes CHTTPClientThread::result() const {
    std::lock_guard<std::mutex> lock(m_lock);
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
    curl_slist* resolve = nullptr;
    int code = CURLE_FAILED_INIT;
    if (m_curl != nullptr) {
        curl_easy_reset(m_curl);
        m_appliedPause = false;
        if (setOptions(m_curl, &resolve))
            code = curl_easy_perform(m_curl);
        readFigures(m_curl, code);
    } else {
        PROBE_LOG(TRANS_LOG_ERROR, "[boce]", " CHttpHandle init error!!");
        std::lock_guard<std::mutex> lock(m_lock);
        m_httpres.err_code = 0;
        m_httpres.err_msg = curl_easy_strerror(CURLE_FAILED_INIT);
    }
    curl_slist_free_all(resolve);
    std::lock_guard<std::mutex> lock(m_lock);
    m_done.store(true);
    m_doneCond.notify_all();
}

bool CHTTPClientThread::setOptions(CURL* curl, curl_slist** resolve) {
    const LiveUrlParts parts = splitLiveUrl(m_args.url);
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_httpres = LiveHttpRes();
        m_httpres.domain = parts.host;
        m_httpres.type = parts.scheme;
    }
    PROBE_LOG(TRANS_LOG_DEBUG, "[boce]", "HTTPURL: %s domain: %s type: %s", m_args.url.c_str(),
              parts.host.c_str(), parts.scheme.c_str());
    auto refuse = [this](const char* why) {
        PROBE_LOG(TRANS_LOG_ERROR, "[boce]", "live download refused: %s (%s) ", why, m_args.url.c_str());
        std::lock_guard<std::mutex> lock(m_lock);
        m_httpres.err_msg = why;
        return false;
    };
    // A stream is fetched over http or https only, and so is every redirect
    // it sends us to: a task's URL must not make the box read local files or
    // speak other protocols.
#if LIBCURL_VERSION_NUM >= 0x075500
    if (curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK ||
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") != CURLE_OK)
        return refuse("libcurl cannot restrict the protocols");
#else
    if (curl_easy_setopt(curl, CURLOPT_PROTOCOLS, CURLPROTO_HTTP | CURLPROTO_HTTPS) != CURLE_OK ||
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS, CURLPROTO_HTTP | CURLPROTO_HTTPS) != CURLE_OK)
        return refuse("libcurl cannot restrict the protocols");
#endif
    curl_easy_setopt(curl, CURLOPT_URL, m_args.url.c_str());
    // The pinned address goes into libcurl's resolve list as text: only a
    // numeric IPv4 address may, nothing that could add entries or options.
    if (!m_args.host.empty() && !isNumericIpv4(m_args.host))
        return refuse("the pinned host is not a numeric IPv4 address");
    if (m_args.host.empty())
        m_args.host = lookUpIpv4(parts.host);
    if (!m_args.host.empty() && !parts.host.empty()) {
        const std::string entry = parts.host + ":" + std::to_string(parts.port) + ":" + m_args.host;
        *resolve = curl_slist_append(nullptr, entry.c_str());
        curl_easy_setopt(curl, CURLOPT_RESOLVE, *resolve);
    }
    set_callback(curl);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(m_args.connectTimeoutS));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(m_args.timeoutS));
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    // Time limits without signals: other threads of the process run on.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    return true;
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

int CHTTPClientThread::progressCallback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<CHTTPClientThread*>(user);
    if (self->m_stop.load() != 0)
        return 1;  // aborts the transfer
    bool want;
    {
        std::lock_guard<std::mutex> lock(self->m_lock);
        want = self->m_paused;
    }
    if (want != self->m_appliedPause) {
        self->m_appliedPause = want;
        self->m_pauseApplies.fetch_add(1);
        curl_easy_pause(self->m_curl, want ? CURLPAUSE_ALL : CURLPAUSE_CONT);
    }
    return 0;
}

void CHTTPClientThread::readFigures(CURL* curl, int code) {
    LiveHttpRes r;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        r = m_httpres;
    }
    char* ip = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr)
        r.host = ip;
    r.httptime = seconds(curl, CURLINFO_TOTAL_TIME_T);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    r.err_code = static_cast<int32_t>(status);
    r.resplus.namelookup_time = seconds(curl, CURLINFO_NAMELOOKUP_TIME_T);
    r.resplus.connect_time = seconds(curl, CURLINFO_CONNECT_TIME_T);
    r.resplus.appconnect_time = seconds(curl, CURLINFO_APPCONNECT_TIME_T);
    r.resplus.pretransfer_time = seconds(curl, CURLINFO_PRETRANSFER_TIME_T);
    r.resplus.starttransfer_time = seconds(curl, CURLINFO_STARTTRANSFER_TIME_T);
    r.resplus.redirect_time = seconds(curl, CURLINFO_REDIRECT_TIME_T);
    long redirects = 0;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_COUNT, &redirects);
    r.resplus.redirect_count = redirects;
    curl_off_t speed = 0;
    curl_easy_getinfo(curl, CURLINFO_SPEED_DOWNLOAD_T, &speed);
    r.resplus.speed_download = static_cast<double>(speed);
    curl_off_t size = 0;
    curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &size);
    r.resplus.size_download = static_cast<double>(size);
    if (code != CURLE_OK && r.err_msg.empty())
        r.err_msg = curl_easy_strerror(static_cast<CURLcode>(code));
    PROBE_LOG(TRANS_LOG_DEBUG, "[boce]", " m_httpres domain: %s  host: %s", r.domain.c_str(), r.host.c_str());
    PROBE_LOG(TRANS_LOG_DEBUG, "[boce]", " m_httpres httptime: %lf  err_code: %d", r.httptime, r.err_code);
    PROBE_LOG(TRANS_LOG_DEBUG, "[boce]", " m_httpres->resplus.starttransfer_time: %lf",
              r.resplus.starttransfer_time);
    PROBE_LOG(TRANS_LOG_DEBUG, "[boce]", " m_httpres->resplus.redirect_time:  %lf", r.resplus.redirect_time);
    std::lock_guard<std::mutex> lock(m_lock);
    m_httpres = r;
}

void CHTTPClientThread::ParseResinfo(VideoTestResult* out) {
    // The test has ended and refuses every further chunk: end the transfer
    // now rather than at its next delivery, which a silent stream may never
    // make. A paused transfer is resumed on the way, as before.
    stopDownload();
    for (;;) {
        pauseDownload(false);
        std::unique_lock<std::mutex> lock(m_lock);
        if (m_doneCond.wait_for(lock, std::chrono::milliseconds(100), [this] { return m_done.load(); }))
            break;
    }
    const LiveHttpRes r = this->result();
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
