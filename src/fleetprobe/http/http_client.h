#pragma once
// One HTTP client bound to one URL: it resolves the URL's host through the
// program's resolver, keeps up to maxConns sessions (HttpSess) to the
// resolved addresses, queues requests as tasks keyed by a sid, sends each
// task on a free session, collects the response, follows a redirect to an
// "http://" or "https://" location, times tasks out and reports bodies and
// errors to its owner's IHttpDataHandler (optional).
//
// Sids come from one counter of the whole process, so they are unique across
// clients; the first is 1.
//
// Protocol thread only: the manager's tick, resolver results, session
// callbacks and the owner's calls. The owner's handler is called from inside
// them and must not delete its client there (HttpMgr::stop, HttpMgr::reset).

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>

#include "fleetprobe/http/http_records.h"
#include "net/dns_manager.h"

namespace zel_ru2d {
namespace fleetprobe {

class HttpSess;

class HttpClient : public IDnsResolveCallBack, public IHttpBase {
public:
    // Tasks beyond which a request is refused (so at most 101 are queued).
    static constexpr size_t kMaxTasks = 100;

    // An idle GET client with one connection and keep-alive off. handler
    // (null: nothing is reported) is not owned; resolver (not owned) must
    // outlive the client.
    HttpClient(IHttpDataHandler* handler, DnsManager* resolver);
    // Withdraws from the resolver, drops every task unreported and closes
    // every session.
    ~HttpClient() override;
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Stores the settings and parses the URL; false (reported as
    // onRspError(url, 0, 0)) when it is not "http://" or "https://".
    bool init(HttpRequestType type, const std::string& url, uint32_t maxConns, bool keepAlive);
    // A request to the client's URL with the caller's header fields; its sid,
    // or 0 when 101 tasks are queued.
    uint32_t request(const HttpHeaderMap& headers, uint32_t timeout);
    // A request for url's target on this client's sessions (url's host is not
    // used), for the bytes start to end (end 0: no range). A queued request
    // with the same target and range gives its sid; 0 when refused.
    uint32_t rangeRequest(const std::string& url,
                          uint64_t start,
                          uint64_t end,
                          uint32_t timeout,
                          uint32_t userData);
    // Appends body bytes to sid's task (dropped when there is none) and tries to send.
    void post(uint32_t sid, const std::string& body);

    // Once a second: tasks past their time-out go, unreported.
    void onTimeout(uint32_t count, uint32_t now);
    void onTaskTimer(uint32_t now);
    // Without keep-alive, with no task left, once any client of the process
    // has issued a request.
    bool isComplete(uint32_t now) const;
    bool isDownloadable() const;
    uint32_t getLinkNum() const { return static_cast<uint32_t>(m_sesss.size()); }

    // ---- IDnsResolveCallBack ----
    void onDnsResolved(const std::string& host, const std::deque<uint32_t>& ips) override;
    // ---- IHttpBase ----
    void onLinkReady() override;
    void onResponse(uint32_t sid,
                    AgentHttpRequest request,
                    AgentHttpResponse response,
                    const std::string& data) override;
    void onError(uint32_t sid, HttpErrorType type, int32_t code) override;

    // For checks.
    const std::map<uint32_t, AgentHttpTask>& tasks() const { return m_tasks; }
    const std::map<uint64_t, HttpSess*>& sessions() const { return m_sesss; }
    const std::string& url() const { return m_url; }
    bool keepAlive() const { return m_keepAlive; }
    // The last sid given out in the process (0: none yet).
    static uint32_t lastSid() { return m_sid; }
    // The head that goes out for a request (what sendRequest writes).
    static bool formatHead(const AgentHttpRequest& request, std::string& head);
    static uint64_t sessKey(uint32_t ip, uint16_t port) {
        return (static_cast<uint64_t>(ip) << 32) | port;
    }

private:
    bool initSess(const std::string& url);
    void createSess(const std::string& host, const std::deque<uint32_t>& ips);
    // The sid of a queued task with this target and range, or 0.
    uint32_t isExistRequest(const std::string& relative, uint64_t start, uint64_t end) const;
    void checkSendRequest();
    void sendRequest(uint32_t sid, AgentHttpTask& task);
    void fillReqHeader(AgentHttpRequest& request, const AgentHttpTask& task) const;
    void handleOkRsp(uint32_t sid,
                     const AgentHttpRequest& request,
                     const AgentHttpResponse& response);
    void handleErrorRsp(uint32_t sid, const AgentHttpResponse& response);
    bool handleRedirectRsp(uint32_t sid,
                           const AgentHttpRequest& request,
                           const AgentHttpResponse& response);
    static void resetTask(AgentHttpTask& task);
    void checkRemoveTimoutTask(uint32_t now);
    void resetHttpSess(uint32_t sid);
    void clearTasks();
    void clearSesss();
    void uint();
    // The fields of a task for log lines: "name:value|...", range, target.
    static std::string headsText(const AgentHttpTask& task);

    IHttpDataHandler* m_handler;
    DnsManager* m_resolver;
    HttpRequestType m_type = HTTP_REQUEST_GET;
    bool m_keepAlive = false;
    uint32_t m_maxConns = 1;
    std::string m_url;
    // Sessions to drop at the next resolver result (left behind by redirects).
    std::set<uint64_t> m_dropSessKeys;
    std::set<std::string> m_resolvedHosts;
    // Request templates by host, then by URL.
    std::map<std::string, std::map<std::string, AgentHttpRequest>> m_reqs;
    std::map<uint32_t, AgentHttpTask> m_tasks;
    std::map<uint64_t, HttpSess*> m_sesss;  // owned; key: ip << 32 | port

    static uint32_t m_sid;
};

}  // namespace fleetprobe
}  // namespace zel_ru2d
