#pragma once
// The registry of fleetprobe's HTTP clients: it owns every client under a
// numeric id (the first is 1), forwards requests by id, ticks the clients
// once a second and deletes the finished ones (without keep-alive, nothing
// queued). At most 11 clients exist at once.
//
// The transport manager makes it when the protocol thread starts (after the
// pause), ticks it from the 1000 ms timer and releases it when the thread
// stops. Nothing of fleetprobe's own makes a client at run time: the node
// report's HTTP form would, and is refused at creation.
//
// Protocol thread only, create and release included.

#include <cstdint>
#include <map>
#include <string>

#include "fleetprobe/http/http_records.h"

namespace zel_ru2d {

class DnsManager;

namespace fleetprobe {

class HttpClient;

class HttpMgr {
public:
    // Clients beyond which createHttpClient refuses (so at most 11 exist).
    static constexpr size_t kMaxClients = 10;

    // Makes the manager unless one exists. The resolver (not owned) serves
    // every client and must outlive the manager.
    static void create(DnsManager* resolver);
    // Null before create and after release.
    static HttpMgr* instance();
    // Deletes the manager and every client.
    static void release();

    virtual ~HttpMgr();

    // The new client's id, or 0 when 11 exist or the URL is refused.
    uint32_t createHttpClient(IHttpDataHandler* handler,
                              HttpRequestType type,
                              const std::string& url,
                              uint32_t maxConns,
                              bool keepAlive);
    // The client id in the upper 32 bits, its sid in the lower (0 when the
    // client refused); 0 when no client has the id.
    uint64_t request(uint32_t clientId, const HttpHeaderMap& headers, uint32_t timeout);
    uint64_t rangeRequest(uint32_t clientId,
                          const std::string& url,
                          uint64_t start,
                          uint64_t end,
                          uint32_t timeout,
                          uint32_t userData);
    // Body bytes for the request of a handle; nothing without its client.
    void post(uint64_t handle, const std::string& body);
    // Deletes the client.
    void stop(uint32_t clientId);
    // Once a second: each client's time-outs, then the finished ones go.
    void onTimeout(uint32_t count, uint32_t now);
    void onTaskTimer(uint32_t now);
    bool isDownloadable(uint32_t clientId) const;
    uint32_t getLinkNum(uint32_t clientId) const;
    // Deletes every client.
    void reset();

    // For checks: the client of an id, or null; the registry's size.
    HttpClient* client(uint32_t clientId) const;
    size_t clientCount() const { return m_clients.size(); }

private:
    explicit HttpMgr(DnsManager* resolver);
    HttpMgr(const HttpMgr&) = delete;
    HttpMgr& operator=(const HttpMgr&) = delete;

    DnsManager* m_resolver;
    std::map<uint32_t, HttpClient*> m_clients;  // owned
    uint32_t m_clientId = 0;

    static HttpMgr* m_instance;
};

}  // namespace fleetprobe
}  // namespace zel_ru2d
