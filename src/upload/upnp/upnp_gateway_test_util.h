/*
 * One background thread polls both sockets every 20 ms and serves them in turn, so a slow
 * connection holds up every other request. Tests set the answers through setters guarded by a
 * mutex or atomics, and they read back what was recorded through requests() and requestsFor(). The
 * kernel picks the ports at construction, so tests read them from ssdpPort() and httpPort() and
 * build the location URL from hostPort().
 */
#pragma once
// A LAN gateway on loopback for the UPnP tests: an SSDP responder on a UDP
// port, an HTTP server for the device description and a SOAP endpoint that
// answers AddPortMapping, GetExternalIPAddress, GetSpecificPortMappingEntry
// and DeletePortMapping. It records every request. Each answer goes out in
// one write, as the worker reads it with one receive. Test code only.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zel_ru2d {
namespace test {

class FakeGateway {
public:
    struct Request {
        std::string text;
        std::string action;  // SOAP action name; "GET" for the description
    };

    // Both sockets bind loopback port 0, letting the kernel choose free ports, which portOf reads
    // back; the thread starts last, after every field it reads is set.
    FakeGateway() {
        m_udp = socket(AF_INET, SOCK_DGRAM, 0);
        m_tcp = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(m_tcp, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in a = loopback(0);
        bind(m_udp, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        bind(m_tcp, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        listen(m_tcp, 16);
        m_ssdpPort = portOf(m_udp);
        m_httpPort = portOf(m_tcp);
        m_thread = std::thread([this] { run(); });
    }
    // The thread sees the stop flag within one 20 ms poll, and the join comes before close so it
    // never polls a closed descriptor.
    ~FakeGateway() {
        m_stop.store(true);
        m_thread.join();
        close(m_udp);
        close(m_tcp);
    }

    uint16_t ssdpPort() const { return m_ssdpPort; }
    uint16_t httpPort() const { return m_httpPort; }
    std::string hostPort() const { return "127.0.0.1:" + std::to_string(m_httpPort); }
    static uint32_t loopbackIp() { return htonl(INADDR_LOOPBACK); }

    // SSDP answers used in turn for each search; the last one repeats. An
    // empty text sends nothing.
    void setSsdpAnswers(std::vector<std::string> answers) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ssdpAnswers = std::move(answers);
        m_ssdpNext = 0;
    }
    static std::string ssdpAnswer(const std::string& location) {
        return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: "
               "urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nUSN: uuid:1::x\r\n"
               "LOCATION: " +
               location + "\r\nSERVER: lab\r\n\r\n";
    }
    std::string locationUrl() const { return "http://" + hostPort() + "/desc.xml"; }

    // The description's XML.
    void setDescription(const std::string& xml) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_description = xml;
    }
    // Service block for a description.
    static std::string service(const std::string& name, const std::string& controlUrl) {
        return "<service><serviceType>urn:schemas-upnp-org:service:" + name +
               ":1</serviceType><serviceId>urn:upnp-org:serviceId:x</serviceId><controlURL>" +
               controlUrl + "</controlURL><eventSubURL>/evt</eventSubURL></service>";
    }
    static std::string description(const std::string& urlBase, const std::string& services) {
        return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">" +
               (urlBase.empty() ? std::string() : "<URLBase>" + urlBase + "</URLBase>") +
               "<device><friendlyName>Lab Gateway</friendlyName><modelName>lab</modelName>"
               "<deviceList><device><serviceList>" +
               services + "</serviceList></device></deviceList></device></root>";
    }

    // Status of the next AddPortMapping answers: refusals first, then 200.
    void refuseAddPortMapping(int times) { m_addRefusals.store(times); }
    // The NewLeaseDuration answered; empty: the element is left out.
    void setLease(const std::string& lease) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lease = lease;
    }
    // GetSpecificPortMappingEntry answered with 500.
    void setNoSuchEntry(bool on) { m_noSuchEntry.store(on); }

    std::vector<Request> requests() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }
    std::vector<Request> requestsFor(const std::string& action) const {
        std::vector<Request> out;
        for (const Request& r : requests())
            if (r.action == action)
                out.push_back(r);
        return out;
    }
    int searches() const { return m_searches.load(); }

    // The value of one argument element of a request.
    static std::string arg(const std::string& text, const std::string& name) {
        // Takes the first opening and closing tags; for the text <NewPort>80</NewPort> and the
        // name NewPort, a moves from 0 past the nine-character tag to 9 and b is 11, giving 80.
        size_t a = text.find("<" + name + ">");
        size_t b = text.find("</" + name + ">");
        if (a == std::string::npos || b == std::string::npos)
            return "<missing>";
        a += name.size() + 2;
        return text.substr(a, b - a);
    }

private:
    static sockaddr_in loopback(uint16_t port) {
        sockaddr_in a;
        memset(&a, 0, sizeof(a));
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        return a;
    }
    static uint16_t portOf(int fd) {
        sockaddr_in a;
        socklen_t len = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }

    void run() {
        while (!m_stop.load()) {
            // The 20 ms timeout lets the loop check m_stop even when no traffic arrives; a timeout
            // or an error simply loops again.
            pollfd fds[2] = {{m_udp, POLLIN, 0}, {m_tcp, POLLIN, 0}};
            if (poll(fds, 2, 20) <= 0)
                continue;
            if (fds[0].revents & POLLIN)
                onDatagram();
            if (fds[1].revents & POLLIN)
                onConnection();
        }
    }

    void onDatagram() {
        char buf[4096];
        sockaddr_in from;
        socklen_t len = sizeof(from);
        ssize_t n = recvfrom(m_udp, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0)
            return;
        // Every datagram counts as a search, whether or not an answer goes back.
        ++m_searches;
        std::string answer;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.push_back({std::string(buf, n), "M-SEARCH"});
            if (!m_ssdpAnswers.empty()) {
                // The index stops at the last answer, so with answers A and B the searches get A,
                // then B, then B again, while m_ssdpNext keeps counting past the end.
                answer = m_ssdpAnswers[std::min(m_ssdpNext, m_ssdpAnswers.size() - 1)];
                ++m_ssdpNext;
            }
        }
        if (!answer.empty())
            sendto(m_udp, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }

    // Reads one request (headers and Content-Length body) within a second.
    static std::string readRequest(int fd) {
        std::string got;
        char buf[4096];
        // 100 rounds of a 10 ms poll keep the wait near one second; a closed or failed socket ends
        // it early with whatever has arrived.
        for (int i = 0; i < 100; ++i) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 10) > 0) {
                ssize_t n = recv(fd, buf, sizeof(buf), 0);
                if (n <= 0)
                    break;
                got.append(buf, n);
            }
            size_t end = got.find("\r\n\r\n");
            if (end == std::string::npos)
                continue;
            size_t cl = got.find("Content-Length: ");
            // The digits after the sixteen-character header name give the body size, and stoul
            // stops at the carriage return; without the header, the request ends at the blank
            // line.
            size_t want = cl == std::string::npos ? 0 : std::stoul(got.substr(cl + 16));
            // The request is complete once the whole body behind the blank line's four bytes has
            // arrived: headers ending at 200 with Content-Length 50 need 254 bytes.
            if (got.size() >= end + 4 + want)
                break;
        }
        return got;
    }

    static std::string http(int status, const std::string& body) {
        // Any status other than 200 gets the reason text Error, and the body length is counted in
        // bytes of the string.
        return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") +
               "\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    }
    static std::string soapAnswer(const std::string& action, const std::string& elements) {
        return "<?xml version=\"1.0\"?><s:Envelope><s:Body><u:" + action +
               "Response xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">" + elements +
               "</u:" + action + "Response></s:Body></s:Envelope>";
    }

    void onConnection() {
        int fd = accept(m_tcp, nullptr, nullptr);
        if (fd < 0)
            return;
        std::string req = readRequest(fd);
        std::string action;
        // A request starting with GET is taken as the description fetch; anything else is treated
        // as SOAP.
        if (req.compare(0, 4, "GET ") == 0) {
            action = "GET";
        } else {
            // The action is the text between the first '#' and the next double quote, as in a
            // SOAPAction value ending in #AddPortMapping; with no '#', find from npos also gives
            // npos and the action stays empty.
            size_t h = req.find('#');
            size_t q = req.find('"', h);
            if (h != std::string::npos && q != std::string::npos)
                action = req.substr(h + 1, q - h - 1);
        }
        std::string answer;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The request is recorded before it is answered, under the same lock that guards the
            // configured answers.
            m_requests.push_back({req, action});
            if (action == "GET") {
                answer = http(200, m_description);
            } else if (action == "AddPortMapping") {
                // Each refusal used up lowers the count, so refuseAddPortMapping(2) gives two 500
                // answers and then 200s.
                if (m_addRefusals.load() > 0) {
                    --m_addRefusals;
                    answer = http(500, "<UPnPError><errorCode>718</errorCode></UPnPError>");
                } else {
                    answer = http(200, soapAnswer(action, ""));
                }
            } else if (action == "GetExternalIPAddress") {
                answer = http(200, soapAnswer(action,
                                              "<NewExternalIPAddress>203.0.113.7"
                                              "</NewExternalIPAddress>"));
            } else if (action == "GetSpecificPortMappingEntry") {
                // With setNoSuchEntry on, the answer is a 500; otherwise it is a 200 carrying the
                // configured lease, with no lease element when the lease is empty.
                answer = m_noSuchEntry.load()
                             ? http(500, "<UPnPError><errorCode>714</errorCode></UPnPError>")
                             : http(200, soapAnswer(action, m_lease.empty()
                                                                ? std::string()
                                                                : "<NewLeaseDuration>" + m_lease +
                                                                      "</NewLeaseDuration>"));
            } else if (action == "DeletePortMapping") {
                answer = http(200, soapAnswer(action, ""));
            } else {
                // Unknown or unparsed actions, the empty one included, get a 500 with an empty
                // body.
                answer = http(500, "");
            }
        }
        // MSG_NOSIGNAL keeps a client that has already closed from raising SIGPIPE in the test
        // process; the connection closes after this one answer.
        send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        close(fd);
    }

    int m_udp = -1;
    int m_tcp = -1;
    uint16_t m_ssdpPort = 0;
    uint16_t m_httpPort = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_searches{0};
    // Remaining AddPortMapping refusals, set from the test thread and lowered by the server
    // thread.
    std::atomic<int> m_addRefusals{0};
    std::atomic<bool> m_noSuchEntry{false};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_ssdpAnswers;
    // Grows with every answered search; only the clamp in onDatagram limits the index actually
    // used.
    size_t m_ssdpNext = 0;
    std::string m_description;
    std::string m_lease = "86000";
    std::vector<Request> m_requests;
    std::thread m_thread;
};

}  // namespace test
}  // namespace zel_ru2d
