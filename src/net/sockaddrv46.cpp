/*
 * Keeps one peer address as both a sockaddr_in and a sockaddr_in6, and hands socket calls the form
 * matching m_ipStack; every setter re-reads that stack from the ipstackdetect singleton through
 * initsockaddrs. An IPv4 value fills the IPv4 form, and deriveV6 derives the IPv6 form from it. A
 * sockaddr_union input copies its own family and fills the other form from it.
 */
#include "net/sockaddrv46.h"

#include <string.h>

#include "net/ipstackdetect.h"

namespace zel_ru2d {

namespace {
// The loopback address in the byte-defined form: 127.0.0.1.
const uint32_t kLoopback = 127u | (1u << 24);
}  // namespace

sockaddrv46::sockaddrv46() : m_ipStack(IPSTACK_IPV4) {
    initsockaddrs();
}

void sockaddrv46::initsockaddrs() {
    ipstackdetect* d = ipstackdetect::instance();
    // Before the transport manager creates the detector, the only stack the
    // detection can report is assumed.
    m_ipStack = d ? d->getipstack() : IPSTACK_IPV4;
    // Zeroing first leaves address 0 and port 0 in both forms, the wildcard state every setter
    // starts from.
    memset(&m_v4Addr, 0, sizeof m_v4Addr);
    memset(&m_v6Addr, 0, sizeof m_v6Addr);
    m_v4Addr.sin_family = AF_INET;
    m_v6Addr.sin6_family = AF_INET6;
    m_v6Addr.sin6_addr = in6addr_any;
    m_v6Addr.sin6_scope_id = d ? d->getsin6scopeid() : 0;
}

void sockaddrv46::deriveV6(uint32_t ip) {
    uint8_t* a = m_v6Addr.sin6_addr.s6_addr;
    if (m_ipStack != IPSTACK_IPV6) {
        memset(a, 0, 10);
        a[10] = 0xff;
        a[11] = 0xff;
        in_addr v4 = Utils::ipToInAddr(ip);
        memcpy(a + 12, &v4.s_addr, 4);
    } else if (ip == kLoopback) {
        m_v6Addr.sin6_addr = in6addr_loopback;
    } else {
        ipstackdetect* d = ipstackdetect::instance();
        if (d) {
            // The detector writes all 16 bytes; without a detector, the fixed 12-byte prefix below
            // is followed by the four address bytes.
            d->ipv4syncv6_addr(ip, a);
        } else {
            static const uint8_t kWellKnown[12] = {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
            memcpy(a, kWellKnown, 12);
            in_addr v4 = Utils::ipToInAddr(ip);
            memcpy(a + 12, &v4.s_addr, 4);
        }
    }
}

void sockaddrv46::setsockaddrsv46(uint32_t ip, uint16_t port) {
    initsockaddrs();
    if (ip != 0) {
        m_v4Addr.sin_addr = Utils::ipToInAddr(ip);
        deriveV6(ip);
    }
    if (port != 0) {
        m_v4Addr.sin_port = htons(port);
        m_v6Addr.sin6_port = htons(port);
    }
}

void sockaddrv46::setsockaddrsv46(const sockaddr_union& source) {
    initsockaddrs();
    if (source.sa.sa_family == AF_INET) {
        m_v4Addr = source.in4;
        deriveV6(Utils::ipFromInAddr(source.in4.sin_addr));
        m_v6Addr.sin6_port = source.in4.sin_port;
    } else if (source.sa.sa_family == AF_INET6) {
        m_v6Addr = source.in6;
        // The IPv4 form takes the last four address bytes whatever comes before them, so
        // 64:ff9b::c000:201 gives 192.0.2.1.
        memcpy(&m_v4Addr.sin_addr.s_addr, source.in6.sin6_addr.s6_addr + 12, 4);
        m_v4Addr.sin_port = source.in6.sin6_port;
    }
}

sockaddr* sockaddrv46::getsockaddr() {
    return m_ipStack == IPSTACK_IPV6 ? reinterpret_cast<sockaddr*>(&m_v6Addr)
                                     : reinterpret_cast<sockaddr*>(&m_v4Addr);
}

const sockaddr* sockaddrv46::getsockaddr() const {
    return m_ipStack == IPSTACK_IPV6 ? reinterpret_cast<const sockaddr*>(&m_v6Addr)
                                     : reinterpret_cast<const sockaddr*>(&m_v4Addr);
}

uint32_t sockaddrv46::getsockaddrlen() const {
    return m_ipStack == IPSTACK_IPV6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

uint16_t sockaddrv46::getsockport() const {
    return m_ipStack == IPSTACK_IPV6 ? m_v6Addr.sin6_port : m_v4Addr.sin_port;
}

uint32_t sockaddrv46::getsockaddrv4() const {
    return Utils::ipFromInAddr(m_v4Addr.sin_addr);
}

uint16_t sockaddrv46::getsockportv4() const {
    return m_v4Addr.sin_port;
}

std::string sockaddrv46::getstackname() const {
    return Utils::parseipstackname(m_ipStack);
}

std::string sockaddrv46::getsockaddrname() const {
    if (m_ipStack == IPSTACK_IPV6)
        return Utils::ipToString(m_v6Addr.sin6_addr);
    return Utils::ipToString(getsockaddrv4());
}

// Only this object's m_ipStack picks the form to compare; the other object's stack is not
// consulted.
bool sockaddrv46::operator!=(const sockaddrv46& other) const {
    if (m_ipStack == IPSTACK_IPV6) {
        return m_v6Addr.sin6_family != other.m_v6Addr.sin6_family ||
               memcmp(m_v6Addr.sin6_addr.s6_addr, other.m_v6Addr.sin6_addr.s6_addr, 16) != 0;
    }
    return m_v4Addr.sin_family != other.m_v4Addr.sin_family ||
           m_v4Addr.sin_addr.s_addr != other.m_v4Addr.sin_addr.s_addr;
}

}  // namespace zel_ru2d
