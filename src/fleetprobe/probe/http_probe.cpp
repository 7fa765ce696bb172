/*
 * Runs probe transfers through libcurl and turns an "http" task's JSON items into a JSON report.
 * TypeParse_HTTP reads each item's url, host pin and id into HTTPARGS. chttpclient_parse then
 * gives each item a fresh easy handle and a CHttpClient. The client parses the URL with HTTPURL
 * and checks or looks up the pin as a CURLOPT_RESOLVE entry in setparams. It performs the transfer
 * in Run and copies libcurl's status and timing figures into its HTTPRES in getresinfo. A shared
 * BoceEnv lets a stopped run skip the remaining items and abort a transfer that is running through
 * the progress callback.
 */
#include "fleetprobe/probe/http_probe.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdlib>

#include "fleetprobe/core/log_file.h"
#include "fleetprobe/probe/dns_probe.h"

namespace zel_dizu_boce {

// Namespace-scope definitions that give the in-class constants storage, so a use that binds them
// by reference still links.
const size_t CHttpClient::kContentCap;
const long CHttpClient::kMaxFileSize;

namespace {
// Schemes a transfer may use, its redirects included: never file:// or the
// like, which would read or write what the box holds.
const char* const kProtocols = "http,https,ftp";
}  // namespace

// Only stores the trimmed text; the parts stay empty (port 0) until parse() fills them, which the
// client constructor does at once.
HTTPURL::HTTPURL(const std::string& url) : m_url(BoceUtil::Trim(url)), m_parts(new Parts) {}

void HTTPURL::parse() {
    Parts& p = *m_parts;
    size_t start = 0;
    if (p.scheme.empty()) {
        // The prefix match is case-sensitive; with no match the scheme stays empty and the whole
        // text is read as host and path.
        for (const char* prefix : {"https://", "http://", "ftp://"}) {
            std::string pre(prefix);
            if (m_url.compare(0, pre.size(), pre) == 0) {
                p.scheme = pre.substr(0, pre.size() - 3);
                start = pre.size();
                break;
            }
        }
    }
    size_t slash = m_url.find('/', start + 1);
    std::string hostPart;
    if (slash == std::string::npos) {
        p.path = "/";
        hostPart = start < m_url.size() ? m_url.substr(start) : std::string();
    } else {
        p.path = m_url.substr(slash);
        hostPart = m_url.substr(start, slash - start);
    }
    // The fragment is cut before the query is split off, so "/a?b#c" becomes "/a?b" and then path
    // "/a", query "b".
    size_t hash = p.path.find('#');
    if (hash != std::string::npos)
        p.path.erase(hash);
    std::string portText;
    size_t colon = hostPart.find(':');
    if (colon != std::string::npos) {
        portText = hostPart.substr(colon + 1);
        hostPart.erase(colon);
    }
    p.host.clear();
    // The host is lowered byte by byte; the unsigned cast keeps tolower defined for bytes above
    // 127.
    for (char c : hostPart)
        p.host += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    size_t q = p.path.find('?');
    if (q != std::string::npos) {
        p.query = p.path.substr(q + 1);
        p.path.erase(q);
    }
    // Recorded so connectPort can tell an explicit port from the scheme default.
    m_portGiven = !portText.empty();
    if (!portText.empty()) {
        // strtol gives 0 for text it cannot read, and the cast keeps the low 16 bits, so "70000"
        // becomes 4464.
        p.port = static_cast<uint16_t>(strtol(portText.c_str(), nullptr, 10));
    } else {
        // 443 for https, 80 for everything else, ftp and an empty scheme included; connectPort
        // corrects ftp.
        p.port = p.scheme == "https" ? 443 : 80;
    }
}

uint16_t HTTPURL::connectPort() const {
    if (!m_portGiven && m_parts->scheme == "ftp")
        return 21;
    return m_parts->port;
}

// curl_easy_init can return null; check() reports that before the handle is used.
CHttpHandle::CHttpHandle() : m_curl(curl_easy_init()) {}

CHttpHandle::~CHttpHandle() {
    close();
}

void CHttpHandle::reset() {
    if (m_curl != nullptr)
        curl_easy_reset(m_curl);
}

void CHttpHandle::close() {
    // No process-wide TLS clean-up here: other threads' transfers (the live
    // download, the speed test) may be running.
    if (m_curl != nullptr) {
        curl_easy_cleanup(m_curl);
        // Nulling the pointer makes a second close, such as the destructor's, do nothing.
        m_curl = nullptr;
    }
}

// Domain, type and id are filled here, before any transfer, so a transfer that is refused or fails
// still reports them. env is held by reference and must outlive the client.
CHttpClient::CHttpClient(CURL* curl, HTTPARGS* args, const BoceEnv& env)
    : m_args(args),
      m_httpres(new HTTPRES),
      m_curl(curl),
      m_url(new HTTPURL(args->url)),
      m_env(env) {
    m_url->parse();
    m_httpres->domain = m_url->parts().host;
    m_httpres->type = m_url->parts().scheme;
    m_httpres->boce_id = args->boce_id;
    FP_LOG(TRANS_LOG_DEBUG, "%s HTTPURL: %s domain: %s type: %s", "[boce]", args->url.c_str(),
           m_url->parts().host.c_str(), m_url->parts().scheme.c_str());
}

// The resolve list is freed only here, after Run, because the handle keeps pointing at it.
CHttpClient::~CHttpClient() {
    if (m_resolve != nullptr)
        curl_slist_free_all(m_resolve);
}

// A chunk is appended whole while the text is under the cap, so it can exceed the cap by one
// chunk: 102000 bytes held plus a 16384-byte chunk leaves 118384, and later chunks are dropped.
// Returning n every time keeps libcurl from failing the transfer with a write error.
size_t CHttpClient::writeCallback(void* data, size_t size, size_t count, std::string* content) {
    size_t n = size * count;
    if (content->size() < kContentCap)
        content->append(static_cast<const char*>(data), n);
    return n;
}

// A non-zero return makes libcurl abort the transfer with CURLE_ABORTED_BY_CALLBACK.
int CHttpClient::progressCallback(void* owner, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const CHttpClient* self = static_cast<const CHttpClient*>(owner);
    return self->m_env.stopped() ? 1 : 0;
}

void CHttpClient::setparams() {
    curl_easy_setopt(m_curl, CURLOPT_URL, m_args->url.c_str());
    // The caller's pin becomes a resolve entry as text: a dotted IPv4 address
    // only, nothing that could add entries or other hosts. Another pin is not
    // handed over; the transfer then fails as libcurl fails a resolve entry it
    // cannot read, without being made.
    m_pinRefused = !m_args->host.empty() && !isNumericIpv4(m_args->host);
    if (m_pinRefused) {
        FP_LOG(TRANS_LOG_ERROR, "%s host pin %s of url %s is not an IPv4 address, transfer refused",
               "[boce]", m_args->host.c_str(), m_args->url.c_str());
    } else if (m_args->host.empty()) {
        // The looked-up address is written back into the caller's HTTPARGS. An empty result adds
        // no resolve entry, and libcurl then resolves the host itself.
        m_args->host = getonednsip(m_url->parts().host, 0, std::string(), m_env);
    }
    if (!m_args->host.empty() && !m_pinRefused) {
        // On the port the transfer connects to, else libcurl would not use it.
        std::string entry =
            m_url->parts().host + ":" + std::to_string(m_url->connectPort()) + ":" + m_args->host;
        m_resolve = curl_slist_append(m_resolve, entry.c_str());
        curl_easy_setopt(m_curl, CURLOPT_RESOLVE, m_resolve);
    }
    // With the tag set, the caller's own writer stays in place: m_content stays empty and no size
    // limit applies.
    if (!callback_tag) {
        curl_easy_setopt(m_curl, CURLOPT_MAXFILESIZE, kMaxFileSize);
        curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, &CHttpClient::writeCallback);
        curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, &m_content);
    }
    curl_easy_setopt(m_curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(m_args->connect_timeout));
    curl_easy_setopt(m_curl, CURLOPT_TIMEOUT, static_cast<long>(m_args->timeout));
    // Redirects are followed, but only into the schemes kProtocols allows.
    curl_easy_setopt(m_curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(m_curl, CURLOPT_PROTOCOLS_STR, kProtocols);
    curl_easy_setopt(m_curl, CURLOPT_REDIR_PROTOCOLS_STR, kProtocols);
    long verify = m_args->verify_tls ? 1L : 0L;
    curl_easy_setopt(m_curl, CURLOPT_SSL_VERIFYPEER, verify);
    // 2 makes libcurl match the certificate against the host name; both checks are off together
    // for probe items.
    curl_easy_setopt(m_curl, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
    // Time-outs without signals: other threads run beside this one.
    curl_easy_setopt(m_curl, CURLOPT_NOSIGNAL, 1L);
    // Without a stop flag the progress meter stays at libcurl's default (off), and no callback
    // runs.
    if (m_env.stop != nullptr) {
        // A run that can be stopped aborts its transfer within about a second.
        curl_easy_setopt(m_curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(m_curl, CURLOPT_XFERINFOFUNCTION, &CHttpClient::progressCallback);
        curl_easy_setopt(m_curl, CURLOPT_XFERINFODATA, this);
    }
    if (!m_args->post_data.empty()) {
        curl_easy_setopt(m_curl, CURLOPT_POST, 1L);
        // libcurl does not copy POSTFIELDS, so m_args must stay alive until the transfer ends.
        curl_easy_setopt(m_curl, CURLOPT_POSTFIELDS, m_args->post_data.c_str());
    }
}

// Runs after every Run, even when no transfer was made; libcurl then reports zeros and no address.
void CHttpClient::getresinfo() {
    HTTPRES& r = *m_httpres;
    char* ip = nullptr;
    // The address text belongs to the handle, so it is copied into the result.
    if (curl_easy_getinfo(m_curl, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr)
        r.host = ip;
    curl_easy_getinfo(m_curl, CURLINFO_TOTAL_TIME, &r.httptime);
    long status = 0;
    curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &status);
    // 0 when no response arrived, replacing the struct's default of -1.
    r.err_code = static_cast<int32_t>(status);
    HTTPRESPLUS& p = r.resplus;
    curl_easy_getinfo(m_curl, CURLINFO_NAMELOOKUP_TIME, &p.namelookup_time);
    curl_easy_getinfo(m_curl, CURLINFO_CONNECT_TIME, &p.connect_time);
    curl_easy_getinfo(m_curl, CURLINFO_APPCONNECT_TIME, &p.appconnect_time);
    curl_easy_getinfo(m_curl, CURLINFO_PRETRANSFER_TIME, &p.pretransfer_time);
    curl_easy_getinfo(m_curl, CURLINFO_STARTTRANSFER_TIME, &p.starttransfer_time);
    curl_easy_getinfo(m_curl, CURLINFO_REDIRECT_TIME, &p.redirect_time);
    long redirects = 0;
    curl_easy_getinfo(m_curl, CURLINFO_REDIRECT_COUNT, &redirects);
    p.redirect_count = redirects;
    curl_off_t speed = 0;
    curl_off_t size = 0;
    curl_easy_getinfo(m_curl, CURLINFO_SPEED_DOWNLOAD_T, &speed);
    curl_easy_getinfo(m_curl, CURLINFO_SIZE_DOWNLOAD_T, &size);
    p.speed_download = static_cast<double>(speed);
    p.size_download = static_cast<double>(size);
    // err_msg is set only on failure, so an empty message means libcurl reported success.
    if (m_code != CURLE_OK)
        r.err_msg = curl_easy_strerror(static_cast<CURLcode>(m_code));
    if (m_code == CURLE_UNSUPPORTED_PROTOCOL) {
        FP_LOG(TRANS_LOG_ERROR, "%s refused url %s: http, https and ftp only, redirects included",
               "[boce]", m_args->url.c_str());
    }
    FP_LOG(TRANS_LOG_DEBUG, "%s  m_httpres domain: %s  host: %s", "[boce]", r.domain.c_str(),
           r.host.c_str());
    FP_LOG(TRANS_LOG_DEBUG, "%s  m_httpres httptime: %lf  err_code: %d", "[boce]", r.httptime,
           r.err_code);
    FP_LOG(TRANS_LOG_DEBUG, "%s  m_httpres->resplus.namelookup_time:%lf ", "[boce]",
           p.namelookup_time);
    FP_LOG(TRANS_LOG_DEBUG, "%s  m_httpres->resplus.connect_time: %lf", "[boce]", p.connect_time);
    FP_LOG(TRANS_LOG_DEBUG, "%s  m_httpres->resplus.appconnect_time: %lf", "[boce]",
           p.appconnect_time);
    FP_LOG(TRANS_LOG_DEBUG, "%s  m_httpres->resplus.pretransfer_time: %lf ", "[boce]",
           p.pretransfer_time);
    FP_LOG(TRANS_LOG_DEBUG, "%s  m_httpres->resplus.starttransfer_time: %lf", "[boce]",
           p.starttransfer_time);
    FP_LOG(TRANS_LOG_DEBUG, "%s  m_httpres->resplus.redirect_time:  %lf", "[boce]",
           p.redirect_time);
    FP_LOG(TRANS_LOG_DEBUG, "%s  m_httpres->resplus.speed_download: %lf", "[boce]",
           p.speed_download);
}

int32_t CHttpClient::Run() {
    setparams();
    // A refused pin never reaches the network; the client reports CURLE_SETOPT_OPTION_SYNTAX, and
    // getresinfo still runs to fill the result.
    m_code =
        m_pinRefused ? CURLE_SETOPT_OPTION_SYNTAX : static_cast<int32_t>(curl_easy_perform(m_curl));
    getresinfo();
    return m_code;
}

// args is taken by value, so looked-up addresses land in this copy and not in the task's list.
bool chttpclient_parse(std::vector<HTTPARGS> args, std::vector<HTTPRES>* res, const BoceEnv& env) {
    for (HTTPARGS& a : args) {
        if (env.stopped())
            return false;
        // A fresh handle per item means no connection or other handle state carries from one item
        // to the next.
        CHttpHandle handle;
        if (!handle.check()) {
            FP_LOG(TRANS_LOG_ERROR, "%s  CHttpHandle init error!!", "[boce]");
            return false;
        }
        handle.reset();
        CHttpClient client(handle.get(), &a, env);
        client.Run();
        // A result is appended for every transfer run, failed ones included, in item order.
        res->push_back(client.res());
    }
    // False as well when the stop came during the last transfer.
    return !env.stopped();
}

bool isNumericIpv4(const std::string& text) {
    struct in_addr addr;
    return inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

TypeParse_HTTP::TypeParse_HTTP(uint32_t taskId, json_object* data, const BoceEnv& env)
    : TypeParseBase(taskId, data, env) {}

void TypeParse_HTTP::data_to_vector() {
    // Null data counts as an empty list.
    size_t n = m_data != nullptr ? json_object_array_length(m_data) : 0;
    for (size_t i = 0; i < n; ++i) {
        json_object* item = json_object_array_get_idx(m_data, i);
        // Items without a string url are skipped and logged; host and boce_id are taken only when
        // they have the right JSON type.
        if (item == nullptr)
            continue;
        HTTPARGS args;
        json_object* v = nullptr;
        if (!json_object_object_get_ex(item, "url", &v) ||
            !json_object_is_type(v, json_type_string)) {
            FP_LOG(TRANS_LOG_ERROR, "%s get url from data error in data。 index: %d", "[boce]",
                   static_cast<int>(i));
            continue;
        }
        args.url = json_object_get_string(v);
        if (json_object_object_get_ex(item, "host", &v) &&
            json_object_is_type(v, json_type_string)) {
            // A pin that is not an address is refused by the transfer, which
            // reports the item as failed.
            args.host = json_object_get_string(v);
        }
        if (json_object_object_get_ex(item, "boce_id", &v) && json_object_is_type(v, json_type_int))
            args.boce_id = static_cast<uint32_t>(json_object_get_int64(v));
        m_args.push_back(args);
    }
}

void TypeParse_HTTP::hanld_to_string() {
    // The copy receives the looked-up addresses; the task's own list stays.
    m_completed = chttpclient_parse(m_args, &m_res, m_env);
    json_object* root = json_object_new_object();
    json_object* list = json_object_new_array();
    for (const HTTPRES& r : m_res) {
        json_object* o = json_object_new_object();
        json_object_object_add(o, "boce_id", json_object_new_int64(r.boce_id));
        json_object_object_add(o, "httptime", json_object_new_double(r.httptime));
        json_object_object_add(o, "err_msg", json_object_new_string(r.err_msg.c_str()));
        json_object_object_add(o, "err_code", json_object_new_int(r.err_code));
        json_object_object_add(o, "host", json_object_new_string(r.host.c_str()));
        json_object_object_add(o, "domain", json_object_new_string(r.domain.c_str()));
        // "type" appears only for https, as 1; other schemes leave it out.
        if (r.type == "https")
            json_object_object_add(o, "type", json_object_new_int(1));
        json_object_array_add(list, o);
    }
    json_object_object_add(root, "data", list);
    json_object_object_add(root, "task_id", json_object_new_int64(m_task_id));
    json_object_object_add(root, "type", json_object_new_string("http"));
    json_object_object_add(root, "mac", json_object_new_string(m_mac.c_str()));
    // The text belongs to root, so it is copied into m_res_str before root is released.
    m_res_str = json_object_to_json_string(root);
    FP_LOG(TRANS_LOG_DEBUG, "%s http res: %s ", "[boce]", m_res_str.c_str());
    // Releasing root frees the whole tree, the list and every item object included.
    json_object_put(root);
}

}  // namespace zel_dizu_boce
