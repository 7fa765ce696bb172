#pragma once
// One peer address in its IPv4 and IPv6 forms side by side; the host's IP
// stack (ipstackdetect) decides which form the socket calls get. IPv4
// values are the project's byte-defined form (first octet in bits 0-7), ports
// are host order unless a getter says otherwise.
// Owned by one connection or one packet; not shared between threads in use.

#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>

#include <string>

#include "base/utils.h"

namespace zel_ru2d {

union sockaddr_union {
    sockaddr sa;
    sockaddr_in in4;
    sockaddr_in6 in6;
};

class sockaddrv46 {
public:
    sockaddrv46();
    virtual ~sockaddrv46() = default;

    // Both forms to the wildcard address and port 0, for the current stack.
    void initsockaddrs();
    void setsockaddrsv46(uint32_t ip, uint16_t port);
    void setsockaddrsv46(const sockaddr_union& source);

    sockaddr* getsockaddr();
    const sockaddr* getsockaddr() const;
    uint32_t getsockaddrlen() const;
    uint16_t getsockport() const;    // network order
    uint32_t getsockaddrv4() const;  // IPv4 address of the IPv4 form
    uint16_t getsockportv4() const;  // network order
    std::string getstackname() const;
    std::string getsockaddrname() const;
    // Compares the addresses of the selected form; ports are not compared.
    bool operator!=(const sockaddrv46& other) const;

    EIPStack m_ipStack;
    sockaddr_in m_v4Addr;
    sockaddr_in6 m_v6Addr;

private:
    void deriveV6(uint32_t ip);
};

}  // namespace zel_ru2d
