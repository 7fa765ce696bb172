/*
 * Drives HTTP GET and POST requests for one URL over a pool of HttpSess connections. init parses
 * the URL into a request template filed under its host in m_reqs and asks the resolver for that
 * host; onDnsResolved then opens sessions, one per address and port, up to m_maxConns in total.
 * Requests, posts, resolver results, the task timer and link-ready callbacks lead to
 * checkSendRequest, which offers each queued task to the sessions in turn. Tasks live in m_tasks
 * keyed by a sid from a counter shared by all clients; sessions report back through onResponse and
 * onError, which pass data or errors to the handler and erase finished tasks. A 3xx with Location
 * marks the answering session for deletion at the next resolver result and resets the task so it
 * is sent again.
 */
#include "fleetprobe/http/http_client.h"

#include <climits>

#include "base/utils.h"
#include "fleetprobe/core/log_file.h"
#include "fleetprobe/http/http_sess.h"
#include "fleetprobe/http/http_url.h"

namespace zel_ru2d {
namespace fleetprobe {

namespace {

const char kTag[] = "[httpClient]";
const char kUserAgent[] =
    "Mozilla/5.0 (Windows NT 10.0; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/59.0.3071.115 Safari/537.36";

const char* yesNo(bool flag) {
    return flag ? "yes" : "no";
}

std::string hostPort(uint32_t ip, uint16_t port) {
    return Utils::ipToStringV2(ip) + ":" + std::to_string(port);
}

}  // namespace

// Static, so sids rise across every HttpClient in the process; pre-increment makes the first sid
// 1.
uint32_t HttpClient::m_sid = 0;

// Either pointer may be null, and every use here checks it; neither is deleted by this class.
HttpClient::HttpClient(IHttpDataHandler* handler, DnsManager* resolver)
    : m_handler(handler), m_resolver(resolver) {}

// Unregisters from the resolver first, so it no longer holds this pointer, then frees tasks and
// sessions.
HttpClient::~HttpClient() {
    if (m_resolver != nullptr) {
        m_resolver->removeHandler(this);
    }
    uint();
}

void HttpClient::uint() {
    clearTasks();
    clearSesss();
    FP_LOG(TRANS_LOG_INFO, "%s HttpClient %s %d ptr %p url %s", kTag, __FUNCTION__, __LINE__,
           static_cast<void*>(this), m_url.c_str());
}

void HttpClient::clearTasks() {
    m_tasks.clear();
}

void HttpClient::clearSesss() {
    for (auto& entry : m_sesss) {
        // Each HttpSess was created with new in createSess and belongs to this client, so clearing
        // deletes it.
        delete entry.second;
    }
    m_sesss.clear();
}

bool HttpClient::init(HttpRequestType type,
                      const std::string& url,
                      uint32_t maxConns,
                      bool keepAlive) {
    m_type = type;
    m_url = url;
    m_maxConns = maxConns;
    m_keepAlive = keepAlive;
    // The fields are stored before parsing, so a failed init still leaves the new URL and limits
    // in place.
    if (!initSess(url)) {
        return false;
    }
    FP_LOG(TRANS_LOG_INFO,
           "%s HttpClient init ptr %p type %d url %s maxConns %u now %u keepAlive %s", kTag,
           static_cast<void*>(this), static_cast<int>(type), url.c_str(), maxConns,
           Utils::getTickCount(), yesNo(keepAlive));
    return true;
}

bool HttpClient::initSess(const std::string& url) {
    AgentHttpRequest request;
    // A bad URL is reported to the handler as HTTP_ERROR_URL and also returns false;
    // handleRedirectRsp relies on the false to keep the answering session.
    if (!parseHttpUrl(url, request)) {
        FP_LOG(TRANS_LOG_ERROR, "%s HttpClient %s %d url %s parse failed", kTag, __FUNCTION__,
               __LINE__, url.c_str());
        if (m_handler != nullptr) {
            m_handler->onRspError(url, HTTP_ERROR_URL, 0);
        }
        return false;
    }
    request.m_type = m_type;
    // m_ip 0 marks the template as unbound; createSess writes each address into it before making a
    // session from it.
    request.m_ip = 0;
    // Filed by host and then by full URL, so a redirect to another URL on the same host adds a
    // second template there, and the same URL again overwrites its entry.
    std::map<std::string, AgentHttpRequest>& byUrl = m_reqs[request.m_host];
    byUrl[url] = request;
    if (m_resolver != nullptr) {
        m_resolver->addTaskHosts(request.m_host, this);
    }
    FP_LOG(TRANS_LOG_INFO, "%s HttpClient %s %d initSess host %s port %u size %zu", kTag,
           __FUNCTION__, __LINE__, request.m_host.c_str(), request.m_port, byUrl.size());
    return true;
}

void HttpClient::onDnsResolved(const std::string& host, const std::deque<uint32_t>& ips) {
    // Results for hosts this client never asked for are ignored.
    if (m_reqs.find(host) == m_reqs.end()) {
        return;
    }
    // An empty address list reports HTTP_ERROR_DNS with an empty URL and changes no session.
    if (ips.empty()) {
        if (m_handler != nullptr) {
            m_handler->onRspError(std::string(), HTTP_ERROR_DNS, 0);
        }
        return;
    }
    // A GET client acts only on the first result for each host; a POST client acts on every
    // result.
    if (m_type == HTTP_REQUEST_GET && m_resolvedHosts.count(host) != 0) {
        return;
    }
    FP_LOG(TRANS_LOG_INFO, "%s HttpClient onDnsResolved host %s, ipsize %zu", kTag, host.c_str(),
           ips.size());
    // Sessions that answered with a redirect are deleted only here, once a host has addresses; the
    // key is decoded for the log as address in the upper 32 bits and port in the low 16.
    for (uint64_t key : m_dropSessKeys) {
        auto it = m_sesss.find(key);
        if (it == m_sesss.end()) {
            continue;
        }
        FP_LOG(TRANS_LOG_INFO, "%s HttpClient onDnsResolved del sess ip %s", kTag,
               hostPort(static_cast<uint32_t>(key >> 32), static_cast<uint16_t>(key & 0xffff))
                   .c_str());
        delete it->second;
        m_sesss.erase(it);
    }
    m_dropSessKeys.clear();
    m_resolvedHosts.insert(host);
    createSess(host, ips);
    checkSendRequest();
}

void HttpClient::createSess(const std::string& host, const std::deque<uint32_t>& ips) {
    auto hostIt = m_reqs.find(host);
    if (hostIt == m_reqs.end()) {
        return;
    }
    for (auto& entry : hostIt->second) {
        AgentHttpRequest& tmpl = entry.second;
        for (uint32_t ip : ips) {
            // m_maxConns caps the sessions across all hosts and URLs together; with 0 no session
            // is ever made.
            if (m_sesss.size() >= m_maxConns) {
                break;
            }
            uint64_t key = sessKey(ip, tmpl.m_port);
            // One session per address and port, so a second URL on the same host and port gets no
            // session of its own.
            if (m_sesss.count(key) != 0) {
                continue;
            }
            // The template's m_ip is overwritten on each pass and, after the loop, holds the last
            // address a session was made for.
            tmpl.m_ip = ip;
            m_sesss[key] = new HttpSess(this, tmpl, m_keepAlive);
            FP_LOG(TRANS_LOG_INFO, "%s HttpClient %s %d ip %s port %u url %s now %u", kTag,
                   __FUNCTION__, __LINE__, Utils::ipToStringV2(ip).c_str(), tmpl.m_port,
                   tmpl.m_url.c_str(), Utils::getTickCount());
        }
    }
    FP_LOG(TRANS_LOG_INFO, "%s HttpClient %s %d host %s reqs %zu sesss size %zu", kTag,
           __FUNCTION__, __LINE__, host.c_str(), hostIt->second.size(), m_sesss.size());
}

// Builds log text only: headers joined as name:value with '|', the range if there is one, then the
// relative target.
std::string HttpClient::headsText(const AgentHttpTask& task) {
    std::string text;
    for (const auto& field : task.m_headers) {
        if (!text.empty()) {
            text += "|";
        }
        text += field.first + ":" + field.second;
    }
    if (task.m_range) {
        text += " range[" + std::to_string(task.m_rangeStart) + ", " +
                std::to_string(task.m_rangeEnd) + "] ";
    }
    text += "relative:" + task.m_relative;
    return text;
}

uint32_t HttpClient::request(const HttpHeaderMap& headers, uint32_t timeout) {
    uint32_t now = Utils::getTickCount();
    // The check is strictly greater, so the queue can reach kMaxTasks + 1 tasks; a refusal returns
    // 0, while issued sids start at 1.
    if (m_tasks.size() > kMaxTasks) {
        FP_LOG(TRANS_LOG_INFO, "%s HttpClient request failed url %s now %u size %zu", kTag,
               m_url.c_str(), now, m_tasks.size());
        return 0;
    }
    uint32_t sid = ++m_sid;
    // operator[] creates the task with default fields; m_relative stays empty, so fillReqHeader
    // keeps the session's own target for it.
    AgentHttpTask& task = m_tasks[sid];
    task.m_createTick = now;
    task.m_activeTick = now;
    task.m_timeout = timeout;
    task.m_headers = headers;
    // A task is a substream when the client URL contains "substream=" anywhere; such tasks hand
    // pieces on as they arrive, never time out and are not erased on completion.
    task.m_substream = m_url.find("substream=") != std::string::npos ? 1 : 0;
    FP_LOG(TRANS_LOG_DEBUG,
           "%s HttpClient request sid %u heads %s taskSize %zu timeout %u now %u url %s", kTag, sid,
           headsText(task).c_str(), m_tasks.size(), timeout, now, m_url.c_str());
    checkSendRequest();
    return sid;
}

uint32_t HttpClient::rangeRequest(const std::string& url,
                                  uint64_t start,
                                  uint64_t end,
                                  uint32_t timeout,
                                  uint32_t userData) {
    uint32_t now = Utils::getTickCount();
    if (m_tasks.size() > kMaxTasks) {
        FP_LOG(TRANS_LOG_INFO, "%s HttpClient rangeRequest failed url %s now %u size %zu", kTag,
               url.c_str(), now, m_tasks.size());
        return 0;
    }
    std::string target;
    if (!httpUrlTarget(url, target)) {
        FP_LOG(TRANS_LOG_ERROR, "%s HttpClient rangeRequest url %s invalid", kTag, url.c_str());
        return 0;
    }
    // A queued task with the same target and range is reused: its sid comes back and no second
    // task is made, even if the timeout or userData differ.
    uint32_t existing = isExistRequest(target, start, end);
    if (existing != 0) {
        return existing;
    }
    uint32_t sid = ++m_sid;
    AgentHttpTask& task = m_tasks[sid];
    // end 0 means no Range header; with end set, checkSendRequest drops the task when start >=
    // end.
    task.m_range = end != 0 ? 1 : 0;
    task.m_createTick = now;
    task.m_activeTick = now;
    task.m_timeout = timeout;
    task.m_rangeStart = start;
    task.m_rangeEnd = end;
    task.m_relative = target;
    task.m_url = url;
    task.m_substream = url.find("substream=") != std::string::npos ? 1 : 0;
    task.m_userData = userData;
    FP_LOG(TRANS_LOG_DEBUG,
           "%s HttpClient rangeRequest sid %u range [%llu, %llu] taskSize %zu timeout %u now %u "
           "url %s",
           kTag, sid, static_cast<unsigned long long>(start), static_cast<unsigned long long>(end),
           m_tasks.size(), timeout, now, url.c_str());
    checkSendRequest();
    return sid;
}

uint32_t HttpClient::isExistRequest(const std::string& relative,
                                    uint64_t start,
                                    uint64_t end) const {
    for (const auto& entry : m_tasks) {
        const AgentHttpTask& task = entry.second;
        if (task.m_relative == relative && task.m_rangeStart == start && task.m_rangeEnd == end) {
            return entry.first;
        }
    }
    return 0;
}

// Body pieces accumulate until sendRequest posts them; an unknown sid still triggers a send pass.
void HttpClient::post(uint32_t sid, const std::string& body) {
    auto it = m_tasks.find(sid);
    if (it != m_tasks.end()) {
        it->second.m_body += body;
    }
    checkSendRequest();
}

void HttpClient::checkSendRequest() {
    if (m_sesss.empty() || m_tasks.empty()) {
        return;
    }
    for (auto it = m_tasks.begin(); it != m_tasks.end();) {
        AgentHttpTask& task = it->second;
        // A range with start at or past end, such as [100, 100], is erased without any handler
        // call.
        if (task.m_range && task.m_rangeStart >= task.m_rangeEnd) {
            FP_LOG(TRANS_LOG_DEBUG, "%s erase invalid task sid %u", kTag, it->first);
            it = m_tasks.erase(it);
            continue;
        }
        // Every task is offered on each pass, and sendRequest stops at the first session that
        // takes it.
        sendRequest(it->first, task);
        ++it;
    }
}

void HttpClient::fillReqHeader(AgentHttpRequest& request, const AgentHttpTask& task) const {
    request.m_headers = task.m_headers;
    // A plain request of a GET client keeps the session's own target.
    if (m_type == HTTP_REQUEST_GET && !task.m_relative.empty()) {
        request.m_relative = task.m_relative;
        request.m_url = task.m_url;
    }
    // HTTP ranges include both ends, so start 0 and end 99 ask for 100 bytes; range requests
    // always get Connection: Keep-Alive.
    if (task.m_range) {
        request.m_headers["Range"] =
            "bytes=" + std::to_string(task.m_rangeStart) + "-" + std::to_string(task.m_rangeEnd);
        request.m_headers["Connection"] = "Keep-Alive";
    }
}

bool HttpClient::formatHead(const AgentHttpRequest& request, std::string& head) {
    if (request.m_type == HTTP_REQUEST_GET) {
        head = "GET ";
    } else if (request.m_type == HTTP_REQUEST_POST) {
        head = "POST ";
    } else {
        return false;
    }
    head += request.m_relative + " HTTP/1.1\r\n";
    // Works on a copy, so the caller's request gains neither Host nor the defaults.
    HttpHeaderMap fields = request.m_headers;
    std::string host = request.m_host;
    // Port 80 is left out of Host and any other port is appended, as in host:8080.
    if (request.m_port != 80) {
        host += ":" + std::to_string(request.m_port);
    }
    // Host replaces any caller field of that name, while emplace keeps a caller's own Accept,
    // Accept-Language or User-Agent.
    fields["Host"] = host;
    fields.emplace("Accept", "*/*");
    fields.emplace("Accept-Language", "zh-CN");
    fields.emplace("User-Agent", kUserAgent);
    for (const auto& field : fields) {
        head += field.first + ": " + field.second + "\r\n";
    }
    head += "\r\n";
    return true;
}

void HttpClient::sendRequest(uint32_t sid, AgentHttpTask& task) {
    uint32_t now = Utils::getTickCount();
    for (auto& entry : m_sesss) {
        HttpSess* sess = entry.second;
        // A session that answered with a redirect goes at the next resolver
        // result: it takes no request meanwhile.
        if (m_dropSessKeys.count(entry.first) != 0 && sess->m_sid != sid) {
            continue;
        }
        // Records whether the session carried this sid before isEnable, so a failure below frees
        // only sessions taken by this call.
        bool wasBound = sess->m_sid == sid;
        if (!sess->isEnable(sid, task.m_headSent != 0)) {
            continue;
        }
        // Stored back on the session, whose request now holds this task's headers and, for range
        // tasks, its target.
        AgentHttpRequest copy = sess->m_request;
        fillReqHeader(copy, task);
        sess->m_request = copy;
        if (!task.m_headSent) {
            std::string head;
            if (!formatHead(copy, head)) {
                FP_LOG(TRANS_LOG_ERROR, "%s HttpClient %s %d format failed sid %u url %s ", kTag,
                       __FUNCTION__, __LINE__, sid, copy.m_url.c_str());
                if (!wasBound) {
                    sess->m_sid = 0;  // nothing went out: the session stays free
                }
                continue;
            }
            if (!sess->post(head)) {
                if (!wasBound) {
                    sess->m_sid = 0;
                }
                continue;
            }
            // m_headSent keeps the head from going out again on later passes; only resetTask
            // clears it.
            task.m_headSent = 1;
            task.m_sendTick = now;
            task.m_activeTick = now;
            FP_LOG(TRANS_LOG_DEBUG,
                   "%s HttpClient sendRequest sid %u ip %s post headInfo %s url %s now %u", kTag,
                   sid, hostPort(copy.m_ip, copy.m_port).c_str(), head.c_str(), copy.m_url.c_str(),
                   now);
        }
        // Body that fails to post stays in m_body for the next pass; posted pieces go to
        // m_sentBody so resetTask can resend them.
        if (!task.m_body.empty() && sess->post(task.m_body)) {
            FP_LOG(TRANS_LOG_DEBUG,
                   "%s HttpClient sendRequest sid %u ip %s post bodyLen %zu url %s now %u", kTag,
                   sid, hostPort(copy.m_ip, copy.m_port).c_str(), task.m_body.size(),
                   copy.m_url.c_str(), now);
            task.m_sentBody.push_back(task.m_body);
            task.m_body.clear();
        }
        // Stops at the first accepting session even when its body post failed.
        return;
    }
}

void HttpClient::onResponse(uint32_t sid,
                            AgentHttpRequest request,
                            AgentHttpResponse response,
                            const std::string& data) {
    uint32_t now = Utils::getTickCount();
    auto it = m_tasks.find(sid);
    // Data for an erased or unknown sid is logged and dropped.
    if (it == m_tasks.end()) {
        FP_LOG(TRANS_LOG_DEBUG,
               "%s HttpClient onResponse error sid %u from ip %s, relative:%s, dsize:%d", kTag, sid,
               hostPort(request.m_ip, request.m_port).c_str(), request.m_relative.c_str(),
               static_cast<int>(data.size()));
        return;
    }
    AgentHttpTask& task = it->second;
    task.m_activeTick = now;
    // Every callback's data is appended; for substream tasks handleOkRsp empties the buffer each
    // time it passes data on.
    task.m_buff += data;
    bool complete = response.isComplete();
    FP_LOG(TRANS_LOG_DEBUG,
           "%s HttpClient onResponse sid %u ip %s rsp code %d data size %zu contentLen %lld "
           "recvLen %lld buffLen %zu chunk %s stamp (%u %u %u) url %s",
           kTag, sid, hostPort(request.m_ip, request.m_port).c_str(), response.m_code, data.size(),
           static_cast<long long>(response.m_contentLen),
           static_cast<long long>(response.m_recvLen), task.m_buff.size(),
           yesNo(response.m_chunked != 0), task.m_createTick, task.m_sendTick, now,
           request.m_url.c_str());
    int32_t code = response.m_code;
    // A 3xx waits for the whole response, then either follows Location, with the task reset for a
    // fresh send, or ends the task without telling the handler.
    if (code >= 300 && code <= 399) {
        if (!complete) {
            return;
        }
        bool followed = handleRedirectRsp(sid, request, response);
        // The handler can be called inside handleRedirectRsp, through initSess on an unparsable
        // Location, so the task is looked up again.
        it = m_tasks.find(sid);
        if (it == m_tasks.end()) {
            return;
        }
        if (followed) {
            resetTask(it->second);
        } else {
            m_tasks.erase(it);
        }
        return;
    }
    if (code >= 200 && code <= 299) {
        // Read before handleOkRsp, whose handler call may change or erase the task.
        bool substream = task.m_substream != 0;
        handleOkRsp(sid, request, response);
        // Substream tasks stay after a complete response; other tasks are erased once complete.
        if (!complete || substream) {
            return;
        }
        m_tasks.erase(sid);
        return;
    }
    // Other codes also wait for the whole response, then report HTTP_ERROR_STATUS and erase the
    // task.
    if (!complete) {
        return;
    }
    handleErrorRsp(sid, response);
    m_tasks.erase(sid);
}

void HttpClient::handleOkRsp(uint32_t sid,
                             const AgentHttpRequest& request,
                             const AgentHttpResponse& response) {
    auto it = m_tasks.find(sid);
    if (it == m_tasks.end()) {
        return;
    }
    AgentHttpTask& task = it->second;
    uint32_t now = Utils::getTickCount();
    FP_LOG(TRANS_LOG_DEBUG,
           "%s HttpClient handleOkRsp sid %u ip %s code %d bufSize %zu spent %u %u url %s", kTag,
           sid, hostPort(request.m_ip, request.m_port).c_str(), response.m_code, task.m_buff.size(),
           now - task.m_createTick, now - task.m_sendTick, request.m_url.c_str());
    int64_t total = -1;
    // total is the size that ParseContentRange reads from the header; it stays -1 when the header
    // is absent, does not parse or is above INT64_MAX.
    if (const std::string* range = response.header("Content-Range")) {
        uint64_t first = 0;
        uint64_t last = 0;
        uint64_t size = 0;
        if (Utils::ParseContentRange(*range, first, last, size) &&
            size <= static_cast<uint64_t>(INT64_MAX)) {
            total = static_cast<int64_t>(size);
        }
    }
    // Without a handler, substream data is discarded so the buffer does not grow, while other data
    // stays in the task.
    if (m_handler == nullptr) {
        if (task.m_substream) {
            task.m_buff.clear();
        }
        return;
    }
    if (task.m_substream) {
        if (task.m_buff.empty()) {
            return;
        }
        // The handler may queue or post: the pieces leave the task first.
        std::string piece;
        piece.swap(task.m_buff);
        // Each substream piece goes out as it comes, with total -1 and offset 0.
        m_handler->onRspData(task.m_relative, -1, 0, piece, piece.size(), task.m_userData);
        return;
    }
    if (!response.isComplete()) {
        return;
    }
    // The handler gets a copy, so it may change or erase the task through the client without
    // touching the data it was given.
    AgentHttpTask done = task;
    m_handler->onRspData(done.m_relative, total, done.m_rangeStart, done.m_buff, done.m_buff.size(),
                         done.m_userData);
}

void HttpClient::handleErrorRsp(uint32_t sid, const AgentHttpResponse& response) {
    auto it = m_tasks.find(sid);
    if (it == m_tasks.end()) {
        return;
    }
    uint32_t now = Utils::getTickCount();
    // Copied out before the handler call, which may change m_tasks.
    std::string relative = it->second.m_relative;
    FP_LOG(TRANS_LOG_DEBUG,
           "%s HttpClient handleErrorRsp sid %u code %d spent %u %u url %s request error and erase",
           kTag, sid, response.m_code, now - it->second.m_createTick, now - it->second.m_sendTick,
           it->second.m_url.c_str());
    if (m_handler != nullptr) {
        m_handler->onRspError(relative, HTTP_ERROR_STATUS, response.m_code);
    }
}

bool HttpClient::handleRedirectRsp(uint32_t sid,
                                   const AgentHttpRequest& request,
                                   const AgentHttpResponse& response) {
    const std::string* location = response.header("Location");
    if (location == nullptr) {
        return false;
    }
    std::string target = *location;
    uint64_t key = sessKey(request.m_ip, request.m_port);
    // added tells whether this call inserted the key, so a key already marked by an earlier
    // redirect stays marked when this one fails.
    bool added = m_dropSessKeys.insert(key).second;
    // initSess files the Location URL under its host and asks the resolver, and the new sessions
    // are made in onDnsResolved.
    if (!initSess(target)) {
        // No new host comes to replace the session: it stays in service.
        if (added) {
            m_dropSessKeys.erase(key);
        }
        return false;
    }
    FP_LOG(TRANS_LOG_INFO,
           "%s HttpClient handleRedirectRsp sid %u code %d ip %s location %s --> %s", kTag, sid,
           response.m_code, hostPort(request.m_ip, request.m_port).c_str(), request.m_url.c_str(),
           target.c_str());
    return true;
}

// Joins the sent and unsent body in order (sent "ab", "c" plus pending "d" gives "abcd") and
// clears the buffer and head flag, so the task goes out whole again.
void HttpClient::resetTask(AgentHttpTask& task) {
    std::string body;
    for (const std::string& piece : task.m_sentBody) {
        body += piece;
    }
    body += task.m_body;
    task.m_body.swap(body);
    task.m_sentBody.clear();
    task.m_buff.clear();
    task.m_headSent = 0;
}

void HttpClient::onTimeout(uint32_t, uint32_t now) {
    checkRemoveTimoutTask(now);
}

void HttpClient::onTaskTimer(uint32_t) {
    checkSendRequest();
}

void HttpClient::checkRemoveTimoutTask(uint32_t now) {
    for (auto it = m_tasks.begin(); it != m_tasks.end();) {
        const AgentHttpTask& task = it->second;
        // Unsigned difference: now 5 after an activeTick of 0xFFFFFFFE gives 7.
        uint32_t elapsed = now - task.m_activeTick;
        // A tick at or after now (taken before the task was touched) is not
        // late; the difference stays right across the tick's wrap.
        if (task.m_substream || task.m_activeTick == 0 || static_cast<int32_t>(elapsed) <= 0 ||
            elapsed <= task.m_timeout) {
            ++it;
            continue;
        }
        // A late task is erased first and then its sessions are reopened; the handler is not told.
        uint32_t sid = it->first;
        FP_LOG(TRANS_LOG_ERROR,
               "%s HttpClient checkRemoveTimoutTask sid %u url %s request timeout %u %u now %u",
               kTag, sid, task.m_url.c_str(), task.m_timeout, elapsed, now);
        it = m_tasks.erase(it);
        resetHttpSess(sid);
    }
}

void HttpClient::resetHttpSess(uint32_t sid) {
    for (auto& entry : m_sesss) {
        // Every session carrying the sid is reopened, not only the first.
        if (entry.second->m_sid == sid) {
            FP_LOG(TRANS_LOG_NOTICE, "%s HttpClient::resetHttpSess %u", kTag, sid);
            entry.second->reOpen();
        }
    }
}

void HttpClient::onError(uint32_t sid, HttpErrorType type, int32_t code) {
    auto it = m_tasks.find(sid);
    if (it == m_tasks.end()) {
        FP_LOG(TRANS_LOG_INFO, "%s HttpClient %s %d sid %u not found", kTag, __FUNCTION__, __LINE__,
               sid);
        return;
    }
    std::string relative = it->second.m_relative;
    FP_LOG(TRANS_LOG_DEBUG, "%s HttpClient onError code %u sid %u taskInfo %s reset", kTag,
           static_cast<unsigned>(type), sid, headsText(it->second).c_str());
    // The session gave the request up and no session takes a sent head
    // again: the request is over.
    m_tasks.erase(it);
    // The task is already gone when the handler runs, so the handler may issue new requests
    // freely.
    if (m_handler != nullptr) {
        m_handler->onRspError(relative, type, code);
    }
}

void HttpClient::onLinkReady() {
    FP_LOG(TRANS_LOG_NOTICE, "%s HttpClient::onLinkReady", kTag);
    checkSendRequest();
}

bool HttpClient::isComplete(uint32_t) const {
    // True only for a client without keep-alive that has no tasks, once any HttpClient has issued
    // a sid; the argument is unused.
    return !m_keepAlive && m_tasks.empty() && m_sid != 0;
}

bool HttpClient::isDownloadable() const {
    // True when any session reports itself downloadable; false when there are no sessions.
    for (const auto& entry : m_sesss) {
        if (entry.second->isDownloadable()) {
            return true;
        }
    }
    return false;
}

}  // namespace fleetprobe
}  // namespace zel_ru2d
