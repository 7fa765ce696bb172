/*
 * Implements the registry behind a single static instance. createHttpClient builds an HttpClient,
 * keeps it only if init accepts the URL, and files it under the next id. The per-id calls look the
 * client up and forward to it. request and rangeRequest pack the client id into the upper 32 bits
 * of a handle and the client's sid into the lower; post splits a handle back apart. stop, reset,
 * the tick and the destructor all delete clients, so a pointer returned by client() is good only
 * until one of them runs.
 */
#include "fleetprobe/http/http_mgr.h"

#include "fleetprobe/core/log_file.h"
#include "fleetprobe/http/http_client.h"

namespace zel_ru2d {
namespace fleetprobe {

namespace {
const char kTag[] = "[httpMgr]";
}  // namespace

HttpMgr* HttpMgr::m_instance = nullptr;

void HttpMgr::create(DnsManager* resolver) {
    // A second create while a manager exists is ignored, so the first resolver stays in use.
    if (m_instance == nullptr) {
        m_instance = new HttpMgr(resolver);
    }
}

HttpMgr* HttpMgr::instance() {
    return m_instance;
}

void HttpMgr::release() {
    // With no manager this does nothing, since deleting null has no effect.
    delete m_instance;
    m_instance = nullptr;
}

HttpMgr::HttpMgr(DnsManager* resolver) : m_resolver(resolver) {}

HttpMgr::~HttpMgr() {
    reset();
}

uint32_t HttpMgr::createHttpClient(IHttpDataHandler* handler,
                                   HttpRequestType type,
                                   const std::string& url,
                                   uint32_t maxConns,
                                   bool keepAlive) {
    // The size is checked before the new client is added, so ten existing clients still let an
    // eleventh in; only the twelfth attempt is refused.
    if (m_clients.size() > kMaxClients) {
        FP_LOG(TRANS_LOG_ERROR, "%s HttpMgr createHttpClient failed, clientSize %zu", kTag,
               m_clients.size());
        return 0;
    }
    HttpClient* client = new HttpClient(handler, m_resolver);
    // A client whose URL is refused is deleted at once and takes no id, so ids are only used up by
    // clients that are kept.
    if (!client->init(type, url, maxConns, keepAlive)) {
        delete client;
        return 0;
    }
    // The counter only grows, so a stopped client's id is never given out again.
    uint32_t id = ++m_clientId;
    m_clients[id] = client;
    FP_LOG(TRANS_LOG_INFO, "%s HttpMgr %s %d client size %zu, cur ptr %p url %s clientId %u", kTag,
           __FUNCTION__, __LINE__, m_clients.size(), static_cast<void*>(client), url.c_str(), id);
    return id;
}

HttpClient* HttpMgr::client(uint32_t clientId) const {
    auto it = m_clients.find(clientId);
    return it == m_clients.end() ? nullptr : it->second;
}

uint64_t HttpMgr::request(uint32_t clientId, const HttpHeaderMap& headers, uint32_t timeout) {
    HttpClient* c = client(clientId);
    if (c == nullptr) {
        return 0;
    }
    uint32_t sid = c->request(headers, timeout);
    FP_LOG(TRANS_LOG_DEBUG, "%s HttpMgr request clientSize %zu, clientPtr %p clientId %u sid %u",
           kTag, m_clients.size(), static_cast<void*>(c), clientId, sid);
    // A refused request keeps its client id in the upper half; client 2 with sid 7 gives
    // 0x0000000200000007, and client 2 refusing gives 0x0000000200000000.
    return (static_cast<uint64_t>(clientId) << 32) | sid;
}

uint64_t HttpMgr::rangeRequest(uint32_t clientId,
                               const std::string& url,
                               uint64_t start,
                               uint64_t end,
                               uint32_t timeout,
                               uint32_t userData) {
    HttpClient* c = client(clientId);
    if (c == nullptr) {
        return 0;
    }
    uint32_t sid = c->rangeRequest(url, start, end, timeout, userData);
    return (static_cast<uint64_t>(clientId) << 32) | sid;
}

void HttpMgr::post(uint64_t handle, const std::string& body) {
    // The upper half selects the client and the lower half is the sid; a handle whose client is
    // gone is dropped without a trace.
    HttpClient* c = client(static_cast<uint32_t>(handle >> 32));
    if (c != nullptr) {
        c->post(static_cast<uint32_t>(handle & 0xffffffffu), body);
    }
}

void HttpMgr::stop(uint32_t clientId) {
    auto it = m_clients.find(clientId);
    if (it == m_clients.end()) {
        return;
    }
    delete it->second;
    m_clients.erase(it);
    FP_LOG(TRANS_LOG_INFO, "%s HttpMgr stop client %u clientSize %zu,", kTag, clientId,
           m_clients.size());
}

void HttpMgr::onTimeout(uint32_t count, uint32_t now) {
    for (auto it = m_clients.begin(); it != m_clients.end();) {
        HttpClient* c = it->second;
        c->onTimeout(count, now);
        // Completion is checked after this tick's time-outs, so a client whose last task just
        // expired is deleted in the same tick.
        if (!c->isComplete(now)) {
            ++it;
            continue;
        }
        uint32_t id = it->first;
        // The entry is erased before the client is deleted, and erase's returned iterator keeps
        // the loop valid while entries are removed.
        it = m_clients.erase(it);
        FP_LOG(TRANS_LOG_INFO, "%s HttpMgr onTimeout clientId %u clientSize %zu,", kTag, id,
               m_clients.size());
        delete c;
    }
}

void HttpMgr::onTaskTimer(uint32_t now) {
    for (auto& entry : m_clients) {
        entry.second->onTaskTimer(now);
    }
}

bool HttpMgr::isDownloadable(uint32_t clientId) const {
    HttpClient* c = client(clientId);
    return c != nullptr && c->isDownloadable();
}

uint32_t HttpMgr::getLinkNum(uint32_t clientId) const {
    HttpClient* c = client(clientId);
    return c == nullptr ? 0 : c->getLinkNum();
}

void HttpMgr::reset() {
    // Every client is deleted and then the map is cleared; the destructor runs this, so release
    // frees all clients.
    for (auto& entry : m_clients) {
        delete entry.second;
    }
    m_clients.clear();
    FP_LOG(TRANS_LOG_INFO, "%s HttpMgr reset, clear all client ", kTag);
}

}  // namespace fleetprobe
}  // namespace zel_ru2d
