/*
 * Runs UPnP gateway port mapping on its own worker thread. Callers post messages with addMsg; the
 * thread takes them in onThreadRun and hands each to runAction, which maps, deletes, renews,
 * checks the lease or lists the gateway's entries. The first mapping starts gateway discovery: an
 * SSDP search over UDP, a check that the answering host is on a directly connected subnet, then a
 * fetch of the device description to find a control URL on that host. Every later action is a SOAP
 * request over a fresh TCP socket to that URL, timed by fixed sleeps rather than readiness waits.
 * Results reach the owner through IUpnpOperatorOwner callbacks.
 */
#include "upload/upnp/upnp_port_map_operator.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/log_file.h"
#include "base/peer_stats_id.h"
#include "base/utils.h"
#include "upload/upload_services.h"
#include "upload/upnp/upnp_xml_parse.h"

// Where the SSDP search goes; a build may point it at a lab address.
#ifndef ZEL_UPNP_SSDP_ADDR
#define ZEL_UPNP_SSDP_ADDR "239.255.255.250"
#endif
#ifndef ZEL_UPNP_SSDP_PORT
#define ZEL_UPNP_SSDP_PORT 1900
#endif

// Every message from this file carries the "[upnp]" tag; level names a logging level in zel_ru2d.
#define ULOG(level, ...) ZEL_LOG(0, ::zel_ru2d::level, "[upnp]", __VA_ARGS__)

namespace zel_ru2d {

namespace {

using P = MappingPortXmlParse;

// A socket closed when it leaves scope.
class SocketHolder {
public:
    // Takes ownership of fd; a negative value means there is nothing to close.
    explicit SocketHolder(int fd) : m_fd(fd) {}
    ~SocketHolder() { reset(); }
    // Copying is removed so that two holders can never close the same descriptor.
    SocketHolder(const SocketHolder&) = delete;
    SocketHolder& operator=(const SocketHolder&) = delete;
    int get() const { return m_fd; }
    // Closes at most once and marks the holder empty, so the destructor does nothing after an
    // early reset.
    void reset() {
        if (m_fd >= 0) {
            close(m_fd);
        }
        m_fd = -1;
    }

private:
    int m_fd;
};

// Makes the socket non-blocking; -1 when its flags cannot be read.
int setNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) {
        return -1;
    }
    return fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// The search compares this text with a host parsed from a LOCATION URL, so a match depends on both
// using the same dotted form.
std::string dotted(uint32_t ip) {
    return Utils::ipToStringV2(ip);
}

}  // namespace

// m_leaseDuration holds all ones until a lease check reads a real value; the queue's callback
// wakes the thread on each post so onThreadRun runs for it.
UpnpPortMapOperator::UpnpPortMapOperator(IUpnpOperatorOwner* owner)
    : XThread("upnp", 0, false),
      m_gatewayFound(false),
      m_recvFailCount(0),
      m_localIp(0),
      m_localPort(0),
      m_mappingPort(0),
      m_leaseDuration(0xFFFFFFFFu),
      m_newLocalIp(0),
      m_newLocalPort(0),
      m_newMappingPort(0),
      m_owner(owner),
      m_msgQueue([this] { wakeUp(); }),
      m_ssdpIp(0),
      m_ssdpPort(ZEL_UPNP_SSDP_PORT) {
    in_addr addr;
    // s_addr is kept in network byte order, the form the search copies into sin_addr unchanged; if
    // the text does not parse, m_ssdpIp stays 0.
    if (inet_pton(AF_INET, ZEL_UPNP_SSDP_ADDR, &addr) == 1) {
        m_ssdpIp = addr.s_addr;
    }
}

UpnpPortMapOperator::~UpnpPortMapOperator() {
    // The thread uses the members below; it must end before they go.
    XThread::stopThread();
}

// ip must be in network byte order because it goes straight into s_addr; port is in host order
// because the search applies htons to it.
void UpnpPortMapOperator::setSsdpTarget(uint32_t ip, uint16_t port) {
    m_ssdpIp = ip;
    m_ssdpPort = port;
}

// Lists the IPv4 address and netmask of each interface that is up; an address without an IPv4 mask
// gets all ones, so only that exact address matches. If getifaddrs fails the list is empty and
// every address is then judged off the LAN.
std::vector<UpnpPortMapOperator::ConnectedSubnet> UpnpPortMapOperator::readConnectedSubnets() {
    std::vector<ConnectedSubnet> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return out;
    }
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET ||
            (i->ifa_flags & IFF_UP) == 0) {
            continue;
        }
        const uint32_t addr = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
        uint32_t mask = 0xFFFFFFFFu;
        if (i->ifa_netmask != nullptr && i->ifa_netmask->sa_family == AF_INET) {
            mask = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr;
        }
        out.push_back({addr, mask});
        // The far end of a point-to-point link (a PPPoE uplink) is as near
        // as a neighbour on a LAN.
        if ((i->ifa_flags & IFF_POINTOPOINT) != 0 && i->ifa_dstaddr != nullptr &&
            i->ifa_dstaddr->sa_family == AF_INET) {
            out.push_back({reinterpret_cast<const sockaddr_in*>(i->ifa_dstaddr)->sin_addr.s_addr,
                           0xFFFFFFFFu});
        }
    }
    freeifaddrs(list);
    return out;
}

bool UpnpPortMapOperator::isOnConnectedSubnet(uint32_t ip,
                                              const std::vector<ConnectedSubnet>& subnets) {
    for (const ConnectedSubnet& n : subnets) {
        if ((ip & n.mask) == (n.addr & n.mask)) {
            return true;
        }
    }
    return false;
}

// Interfaces are read fresh on every call, so an address change is seen by the next SSDP answer.
bool UpnpPortMapOperator::isLanAddress(uint32_t ip) {
    return isOnConnectedSubnet(ip, readConnectedSubnets());
}

// The short form sets m_useRecorded, so runAction fills in the mapping recorded when the message
// runs, not when it was posted.
void UpnpPortMapOperator::addMsg(UpnpHandlerIndex index) {
    m_msgQueue.post(UpnpOperatorMsg{index, 0, 0, 0, true});
}

// These values are used exactly as given; for a renew, a zero acts as a wildcard.
void UpnpPortMapOperator::addMsg(UpnpHandlerIndex index,
                                 unsigned int localIp,
                                 unsigned short localPort,
                                 unsigned short mappingPort) {
    m_msgQueue.post(UpnpOperatorMsg{index, localIp, localPort, mappingPort, false});
}

void UpnpPortMapOperator::onCreate() {
    ULOG(TRANS_LOG_DEBUG, "upnp thread created");
}

// Stopping removes the current mapping; the delete is sent with noAnswer, so SOAP_action skips its
// quit checks and the request still goes out.
void UpnpPortMapOperator::onStop() {
    deletePortmap();
    ULOG(TRANS_LOG_DEBUG, "exit upnp thread");
}

void UpnpPortMapOperator::onThreadRun(unsigned int) {
    // Drain the wake-ups before taking the queue: an action posted after the
    // swap leaves its own wake-up in the pipe, so the next wait returns for it.
    // Draining after the actions had run could swallow that wake-up.
    resetWakeUpEvent();
    std::deque<UpnpOperatorMsg> taken = m_msgQueue.takeAll();
    for (const UpnpOperatorMsg& msg : taken) {
        if (isQuit()) {
            break;  // queued actions are dropped at stop
        }
        runAction(msg);
    }
}

// Works on a copy so the recorded values can be substituted; LEASE_CHECK, LIST and DELETE ignore
// the ip and ports anyway.
void UpnpPortMapOperator::runAction(const UpnpOperatorMsg& queued) {
    UpnpOperatorMsg msg = queued;
    if (msg.m_useRecorded) {
        msg.m_localIp = m_localIp;
        msg.m_localPort = m_localPort;
        msg.m_mappingPort = m_mappingPort;
    }
    switch (msg.m_handlerIndex) {
        case UPNP_HANDLER_MAP:
            doPortMapping(msg.m_localIp, msg.m_localPort, msg.m_mappingPort);
            break;
        case UPNP_HANDLER_DELETE:
            deletePortmap();
            break;
        case UPNP_HANDLER_RENEW:
            doRenewPortMapping(msg.m_localIp, msg.m_localPort, msg.m_mappingPort);
            break;
        case UPNP_HANDLER_LEASE_CHECK:
            doGetSpecificPortMappingEntry();
            break;
        case UPNP_HANDLER_LIST:
            doGetGenericPortMappingEntry();
            break;
        default:
            ULOG(TRANS_LOG_ERROR, "onThreadRun error: unknow handlerIndex %u",
                 static_cast<unsigned>(msg.m_handlerIndex));
            break;
    }
}

void UpnpPortMapOperator::doPortMapping(uint32_t localIp,
                                        uint16_t localPort,
                                        uint16_t mappingPort) {
    // Posting the mapping that is already recorded sends nothing. The target is staged in the
    // m_new fields because failed tries replace the mapping port.
    if (localIp == m_localIp && localPort == m_localPort && mappingPort == m_mappingPort) {
        return;
    }
    m_newLocalIp = localIp;
    m_newLocalPort = localPort;
    m_newMappingPort = mappingPort;
    doSearchAndMapping();
}

bool UpnpPortMapOperator::doSearchAndMapping() {
    ULOG(TRANS_LOG_DEBUG,
         "doSearchAndMapping start: newLocalIp %u newLocalPort %u newMappingPort %u", m_newLocalIp,
         m_newLocalPort, m_newMappingPort);
    // Discovery runs until it succeeds once; nothing here sets m_gatewayFound back to false, so
    // later request failures never start a new search.
    if (!m_gatewayFound) {
        m_gatewayFound = checkIsSupportPortMapping();
        if (!m_gatewayFound) {
            upload::statInc(PS_UPNP_NOT_SUPPORT_CNT);
            ULOG(TRANS_LOG_ERROR, "router not support upnp mapping");
            return false;
        }
    }
    upload::statInc(PS_UPNP_SUPPORT_CNT);
    ULOG(TRANS_LOG_DEBUG, "router support upnp mapping");
    // The old mapping is removed first and its recorded values cleared, so if every try below
    // fails nothing stays recorded.
    deletePortmap();

    bool ok = false;
    bool quit = false;
    for (int i = 0; i < kMappingTries; ++i) {
        if (isQuit()) {
            quit = true;
            break;
        }
        if (sendAddPortMapping(m_newLocalIp, m_newLocalPort, m_newMappingPort)) {
            m_localIp = m_newLocalIp;
            m_localPort = m_newLocalPort;
            m_mappingPort = m_newMappingPort;
            // The external address comes from this query's answer; its result is not checked and
            // m_externalIp is left unchanged if it fails.
            InvokeCommand("GetExternalIPAddress", "", false);
            upload::statInc(PS_UPNP_SUCC_CNT);
            ok = true;
            if (m_owner != nullptr) {
                m_owner->upnpResultSearchAndMapping(true, m_localPort, m_mappingPort);
            }
            break;
        }
        // Worked example: rand() % 10000 lies in 0..9999, so the next port is between 6000 and
        // 15999; the local port is kept. A port is drawn even after the last failure, so the
        // closing log shows one that was never tried.
        m_newMappingPort = static_cast<uint16_t>(6000 + rand() % 10000);
        ULOG(TRANS_LOG_ERROR, "%uth addPortmap fail try another port %u", static_cast<unsigned>(i),
             static_cast<unsigned>(m_newMappingPort));
        // The owner hears of failure once, after the last try, and never mid-loop.
        if (i == kMappingTries - 1) {
            upload::statInc(PS_UPNP_FAILED_CNT);
            if (m_owner != nullptr) {
                m_owner->upnpResultSearchAndMapping(false, 0, 0);
            }
        }
    }
    // On quit neither the owner callback nor the closing log runs.
    if (quit) {
        return false;
    }
    ULOG(TRANS_LOG_ERROR,
         "doSearchAndMapping end: newLocalIp %u newLocalPort %u newMappingPort %u ret %s "
         "localIp %u localPort %u mappingPort %u externalIp %s",
         m_newLocalIp, m_newLocalPort, m_newMappingPort, ok ? "success" : "failed", m_localIp,
         m_localPort, m_mappingPort, m_externalIp.c_str());
    return ok;
}

bool UpnpPortMapOperator::sendAddPortMapping(uint32_t localIp,
                                             uint16_t localPort,
                                             uint16_t mappingPort) {
    return InvokeCommand("AddPortMapping",
                         upnp_wire::addPortMappingArgs(mappingPort, localPort, dotted(localIp)),
                         false);
}

bool UpnpPortMapOperator::deletePortmap() {
    // Zero means nothing is recorded, which counts as already deleted.
    if (m_mappingPort == 0) {
        return true;
    }
    // Sent with noAnswer, so ret only says the request was handed to the socket. The recorded
    // values are cleared whatever ret is, so a failed delete is not retried.
    bool ret = InvokeCommand("DeletePortMapping", upnp_wire::portProtocolArgs(m_mappingPort), true);
    ULOG(TRANS_LOG_DEBUG, "deletePortmap port %u type %s ret %u",
         static_cast<unsigned>(m_mappingPort), "UDP", ret ? 1u : 0u);
    m_localIp = 0;
    m_localPort = 0;
    m_mappingPort = 0;
    return ret;
}

void UpnpPortMapOperator::doRenewPortMapping(uint32_t localIp,
                                             uint16_t localPort,
                                             uint16_t mappingPort) {
    // Without a recorded mapping there is nothing to renew.
    if (m_localIp == 0 || m_localPort == 0 || m_mappingPort == 0) {
        return;
    }
    // A zero field matches anything, a non-zero one must equal the recorded value; for example
    // mapping port 7000 against a recorded 8000 drops the request.
    if ((localIp != 0 && localIp != m_localIp) || (localPort != 0 && localPort != m_localPort) ||
        (mappingPort != 0 && mappingPort != m_mappingPort)) {
        return;
    }
    // Renewing re-sends AddPortMapping with the recorded values; the result is not reported to the
    // owner.
    sendAddPortMapping(m_localIp, m_localPort, m_mappingPort);
}

void UpnpPortMapOperator::doGetSpecificPortMappingEntry() {
    if (m_mappingPort == 0) {
        return;
    }
    // True only when the answer carries NewLeaseDuration, which SOAP_recvHandler stores in
    // m_leaseDuration.
    bool ret = InvokeCommand("GetSpecificPortMappingEntry",
                             upnp_wire::portProtocolArgs(m_mappingPort), false);
    ULOG(TRANS_LOG_DEBUG, "GetSpecificPortMappingEntry port %u type %s ret %u",
         static_cast<unsigned>(m_mappingPort), "UDP", ret ? 1u : 0u);
    if (m_owner != nullptr) {
        m_owner->upnpResultSpecificPortMapping(ret);
    }
}

// Each accepted index appends one entry through SOAP_recvHandler. The walk stops at the first
// failure, on quit, or at the cap; a gateway holding three entries accepts 0, 1 and 2, rejects 3,
// and leaves index at 3 with three entries stored.
void UpnpPortMapOperator::doGetGenericPortMappingEntry() {
    m_mappingEntries.clear();
    // The index advances with each accepted entry; a gateway that accepts
    // every index still ends the walk at the cap.
    unsigned index = 0;
    while (index < kMaxListEntries && !isQuit() &&
           InvokeCommand("GetGenericPortMappingEntry", upnp_wire::genericEntryArgs(index), false)) {
        ++index;
    }
    ULOG(TRANS_LOG_DEBUG, "getGenericPortMappingEntry NewPortMappingIndex %u ret %d", index, 0);
    if (m_owner != nullptr) {
        // The callback carries false in every case; the entries themselves stay in
        // m_mappingEntries.
        m_owner->upnpResultGenericPortMapping(false);
    }
}

// Makes up to kSearchAttempts rounds, each sending one search, sleeping kSsdpWaitMs and reading at
// most one datagram without blocking; the first answer that passes every check ends the search.
bool UpnpPortMapOperator::checkIsSupportPortMapping() {
    SocketHolder sock(socket(AF_INET, SOCK_DGRAM, 0));
    if (sock.get() < 0) {
        return false;
    }
    // A failure here is only logged; recvfrom below passes MSG_DONTWAIT, so the read does not
    // block either way.
    int flags = fcntl(sock.get(), F_GETFL, 0);
    if (flags < 0) {
        ULOG(TRANS_LOG_DEBUG, "set NONBLOCK failed");
    } else {
        int status = fcntl(sock.get(), F_SETFL, flags | O_NONBLOCK);
        ULOG(TRANS_LOG_DEBUG, "%s set NONBLOCK  status %u", __FUNCTION__,
             static_cast<unsigned>(status));
    }
    int on = 1;
    // Broadcast is enabled so that setSsdpTarget may aim the search at a broadcast address; the
    // result is ignored.
    setsockopt(sock.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));

    sockaddr_in target;
    memset(&target, 0, sizeof(target));
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = m_ssdpIp;
    target.sin_port = htons(m_ssdpPort);
    const std::string search = upnp_wire::ssdpSearch();
    std::vector<char> buf(kRecvBufferSize);

    for (int attempt = 0; attempt < kSearchAttempts; ++attempt) {
        if (isQuit()) {
            return false;
        }
        // Setting m_serviceType keeps GetDescription's emptiness check from failing;
        // GetDescription replaces it with a real service type.
        m_serviceType = upnp_wire::kSearchTarget;
        ULOG(TRANS_LOG_DEBUG, "[upnp] SSDP_sendRequest: %s", search.c_str());
        sendto(sock.get(), search.data(), search.size(), 0,
               reinterpret_cast<const sockaddr*>(&target), sizeof(target));
        Utils::selectSleep(kSsdpWaitMs);
        if (isQuit()) {
            return false;
        }
        // The buffer is zeroed and the read limited to one byte less than its size, so the
        // datagram always ends in a NUL; answer stops at the first NUL.
        memset(buf.data(), 0, buf.size());
        sockaddr_in from;
        socklen_t fromLen = sizeof(from);
        memset(&from, 0, sizeof(from));
        ssize_t len = recvfrom(sock.get(), buf.data(), buf.size() - 1, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &fromLen);
        unsigned errorCode = len < 0 ? static_cast<unsigned>(errno) : 0u;
        ULOG(TRANS_LOG_DEBUG, "checking whether support upnp, recv, len %d, errorCode %u",
             static_cast<int>(len), errorCode);
        if (len < 1) {
            // m_recvFailCount persists across searches, so this extra line appears on failures 0,
            // 50, 100 and so on.
            if (m_recvFailCount % 50 == 0) {
                ULOG(TRANS_LOG_DEBUG,
                     "checking whether support upnp, error when recving, len %d, errorCode %u",
                     static_cast<int>(len), errorCode);
            }
            ++m_recvFailCount;
            continue;
        }
        std::string answer(buf.data());
        ULOG(TRANS_LOG_DEBUG, "SSDP_recv: %s", answer.c_str());
        // Only a device on a directly connected subnet may name the gateway;
        // anything further away could steer the node's requests to an
        // outside host.
        if (fromLen < sizeof(sockaddr_in) || from.sin_family != AF_INET ||
            !isLanAddress(from.sin_addr.s_addr)) {
            ULOG(TRANS_LOG_ERROR, "checking whether support upnp, answer from %s is not on the LAN",
                 Utils::ipToString(Utils::ipFromInAddr(from.sin_addr)).c_str());
            continue;
        }
        std::string rest;
        if (!P::parseHTTPResponse(answer, rest)) {
            // One malformed answer does not end the search: another device
            // may still answer properly.
            ULOG(TRANS_LOG_DEBUG,
                 "checking whether support upnp, error accour when parsing http response");
            continue;
        }
        // The body returned by parseHTTPResponse must contain the search target, or the answer
        // belongs to some other kind of device.
        if (rest.find(upnp_wire::kSearchTarget) == std::string::npos) {
            ULOG(TRANS_LOG_DEBUG, "checking whether support upnp, could not find name");
            continue;
        }
        std::string location;
        unsigned pos = 0;
        // Walks the raw answer line by line; pos is moved past each CRLF by the added 2. The walk
        // stops at the first empty line or when no line is left, and the header name is matched
        // without case, 9 being the length of "LOCATION:".
        for (;;) {
            std::string line = P::Tokenize(answer, "\r\n", pos);
            if (line.empty() || pos == P::kNoPos) {
                ULOG(TRANS_LOG_DEBUG,
                     "checking whether support upnp, error accour when fetching line data");
                break;
            }
            pos += 2;
            if (strncasecmp(line.c_str(), "LOCATION:", 9) == 0) {
                location = P::Trim(line.substr(9));
                break;
            }
        }
        if (location.empty()) {
            continue;
        }
        // The description is fetched only from the host that answered.
        std::string path, hostPort;
        int port = 0;
        std::string host = P::NGetAddressFromUrl(location, path, hostPort, port);
        std::string sender = dotted(Utils::ipFromInAddr(from.sin_addr));
        if (host != sender) {
            ULOG(TRANS_LOG_ERROR,
                 "checking whether support upnp, location %s does not name the answering host %s",
                 location.c_str(), sender.c_str());
            continue;
        }
        m_location = location;
        // The UDP socket is closed before the description fetch, and GetDescription's result is
        // final: a failed fetch does not go on to later attempts.
        sock.reset();
        return GetDescription();
    }
    return false;
}

// Fetches the description from m_location, then takes the control URL of the first service type in
// names, tried in order, that has a controlURL inside its service block.
bool UpnpPortMapOperator::GetDescription() {
    if (m_serviceType.empty() && m_location.empty()) {
        ULOG(TRANS_LOG_DEBUG, "failed to get description info, empty name and description");
        return false;
    }
    std::string path, hostPort;
    int port = 0;
    std::string host = P::NGetAddressFromUrl(m_location, path, hostPort, port);
    ULOG(TRANS_LOG_DEBUG, "NGetAddressFromUrl ext ip:%s", host.c_str());
    if (host.empty()) {
        ULOG(TRANS_LOG_DEBUG, "failed to get description info, empty addr");
        return false;
    }
    std::string answer;
    // A single request over a fresh connection; only what arrives within the answer wait is read.
    if (!SOAP_action(host, port, upnp_wire::descriptionRequest(path, hostPort), answer, false)) {
        ULOG(TRANS_LOG_DEBUG, "failed to get description info, soap action error");
        return false;
    }
    std::string text;
    if (!P::parseHTTPResponse(answer, text)) {
        ULOG(TRANS_LOG_DEBUG, "failed to get description info, error when parsing http response");
        return false;
    }
    m_friendlyName = P::getProperty(text, "friendlyName");
    m_modelName = P::getProperty(text, "modelName");
    m_urlBase = P::getProperty(text, "URLBase");
    // Without URLBase the base is the host and port that served the description; the trailing
    // slash lets a relative control path join with exactly one slash.
    if (m_urlBase.empty()) {
        m_urlBase = "http://" + hostPort + "/";
    }
    if (m_urlBase.back() != '/') {
        m_urlBase += "/";
    }
    m_controlURL.clear();
    const char* names[] = {upnp_wire::kWanIpService, upnp_wire::kWanPppService};
    for (const char* name : names) {
        // m_serviceType keeps the last name tried, and InvokeCommand puts it in every later
        // request; on success it is the one whose control URL was taken.
        m_serviceType = upnp_wire::serviceType(name);
        size_t at = text.find("<serviceType>" + m_serviceType + "</serviceType>");
        if (at == std::string::npos) {
            continue;
        }
        // 27 is the 13 characters of "<serviceType>" plus the 14 of "</serviceType>"; text is cut
        // here, so the next name is searched only in what follows.
        text = text.substr(at + m_serviceType.size() + 27);  // after the closing tag
        size_t end = text.find("</service>");
        if (end == std::string::npos) {
            continue;
        }
        std::string service = text.substr(0, end);
        std::string control = P::getProperty(service, "controlURL");
        if (control.empty()) {
            continue;
        }
        m_controlURL = control[0] == '/' ? m_urlBase + control.substr(1) : control;
        break;
    }
    if (m_controlURL.empty()) {
        ULOG(TRANS_LOG_DEBUG, "failed to get description info, empty control url");
        return false;
    }
    // SOAP actions go to the gateway that answered the search and nowhere else.
    std::string controlPath, controlHostPort;
    int controlPort = 0;
    std::string controlHost =
        P::NGetAddressFromUrl(m_controlURL, controlPath, controlHostPort, controlPort);
    // host is the gateway's: the search accepted only a location naming the
    // device that answered.
    if (controlHost != host) {
        ULOG(TRANS_LOG_ERROR, "failed to get description info, control url %s is not on %s",
             m_controlURL.c_str(), host.c_str());
        m_controlURL.clear();
        return false;
    }
    return true;
}

// m_controlURL is parsed on every call, so before discovery succeeds the host is empty and every
// action fails at once.
bool UpnpPortMapOperator::InvokeCommand(const std::string& action,
                                        const std::string& arguments,
                                        bool noAnswer) {
    std::string path, hostPort;
    int port = 0;
    std::string host = P::NGetAddressFromUrl(m_controlURL, path, hostPort, port);
    if (host.empty()) {
        return false;
    }
    std::string request = upnp_wire::soapRequest(path, hostPort, m_serviceType, action, arguments);
    std::string answer;
    if (!SOAP_action(host, port, request, answer, noAnswer)) {
        ULOG(TRANS_LOG_DEBUG, "invokeCommand %s failed, soap action failed", action.c_str());
        return false;
    }
    if (noAnswer) {
        return true;
    }
    return SOAP_recvHandler(action, answer);
}

// Only the named actions read values from the answer; any other action, such as AddPortMapping,
// succeeds whenever parseHTTPResponse accepts the answer.
bool UpnpPortMapOperator::SOAP_recvHandler(const std::string& action, const std::string& answer) {
    ULOG(TRANS_LOG_DEBUG, "SOAP_recvHandler %s", action.c_str());
    std::string rest;
    if (!P::parseHTTPResponse(answer, rest)) {
        ULOG(TRANS_LOG_ERROR, "SOAP_recvHandler %s failed, parse http response failed",
             action.c_str());
        return false;
    }
    if (action == "GetExternalIPAddress") {
        // A missing property leaves m_externalIp empty and still returns true.
        m_externalIp = P::getProperty(rest, "NewExternalIPAddress");
        return true;
    }
    if (action == "GetGenericPortMappingEntry") {
        if (!P::getProperty(rest, "UPnPError").empty()) {
            ULOG(TRANS_LOG_ERROR, "SOAP_recvHandler %s failed, UPnPError", action.c_str());
            return false;
        }
        MappingResult entry;
        entry.m_remoteHost = P::getProperty(rest, "NewRemoteHost");
        entry.m_externalPort = P::getProperty(rest, "NewExternalPort");
        entry.m_protocol = P::getProperty(rest, "NewProtocol");
        entry.m_internalPort = P::getProperty(rest, "NewInternalPort");
        entry.m_internalClient = P::getProperty(rest, "NewInternalClient");
        entry.m_enabled = P::getProperty(rest, "NewEnabled");
        entry.m_description = P::getProperty(rest, "NewPortMappingDescription");
        entry.m_leaseDuration = P::getProperty(rest, "NewLeaseDuration");
        m_mappingEntries.push_back(entry);
        return true;
    }
    if (action == "GetSpecificPortMappingEntry") {
        std::string lease = P::getProperty(rest, "NewLeaseDuration");
        if (lease.empty()) {
            ULOG(TRANS_LOG_ERROR, "SOAP_recvHandler %s failed to get NewLeaseDuration",
                 action.c_str());
            return false;
        }
        // The text is read as a 64-bit number and narrowed to 32 bits.
        m_leaseDuration = static_cast<uint32_t>(Utils::strToUint64(lease));
        return true;
    }
    return true;
}

// Opens one TCP connection per request; with noAnswer it returns true once send has been called,
// without reading anything.
bool UpnpPortMapOperator::SOAP_action(const std::string& host,
                                      int port,
                                      const std::string& request,
                                      std::string& answer,
                                      bool noAnswer) {
    in_addr addr;
    // The host must be a literal IPv4 address and the port must lie in 1..65535.
    if (port <= 0 || port > 65535 || inet_pton(AF_INET, host.c_str(), &addr) != 1) {
        return false;  // names are not looked up
    }
    SocketHolder sock(socket(AF_INET, SOCK_STREAM, 0));
    if (sock.get() < 0) {
        return false;
    }
    if (setNonBlocking(sock.get()) < 0) {
        ULOG(TRANS_LOG_DEBUG, "set NONBLOCK failed");
    }
    sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_addr = addr;
    to.sin_port = htons(static_cast<uint16_t>(port));
    // The connect result is not checked on the non-blocking socket; the fixed kConnectWaitMs sleep
    // gives it time to complete.
    connect(sock.get(), reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    Utils::selectSleep(kConnectWaitMs);

    // No quit check without an answer: the delete at stop must still go out.
    if (!noAnswer && isQuit()) {
        return false;
    }
    ULOG(TRANS_LOG_DEBUG, "[upnp] SOAP_action: %s", request.c_str());
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; the send result is not checked.
    send(sock.get(), request.data(), request.size(), MSG_NOSIGNAL);
    if (noAnswer) {
        return true;
    }
    Utils::selectSleep(kAnswerWaitMs);
    if (isQuit()) {
        return false;
    }
    std::vector<char> buf(kRecvBufferSize, 0);
    // One non-blocking read takes what has arrived after the wait, at most kRecvBufferSize - 1
    // bytes, so the buffer still ends in a NUL.
    ssize_t len = recv(sock.get(), buf.data(), buf.size() - 1, MSG_DONTWAIT);
    ULOG(TRANS_LOG_DEBUG, "[upnp] SOAP_recv: %s", len > 0 ? buf.data() : "");
    if (len <= 0) {
        return false;
    }
    // assign copies up to the first NUL, so any bytes after an embedded NUL are dropped.
    answer.assign(buf.data());
    return true;
}

}  // namespace zel_ru2d
