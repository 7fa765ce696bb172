#include "base/iface_list.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/utils.h"

namespace zel_ru2d {

const char* const IfaceList::IFNAME_ARR[4] = {"wlan0", "br-lan", "eth", "ens"};
const char* const IfaceList::WAN_IFNAME_ARR[4] = {"wlan0", "pppoe-wan", "eth", "ens"};

namespace {
bool beginsWith(const std::string& name, const std::string& prefix) {
    return name.compare(0, prefix.size(), prefix) == 0;
}
}  // namespace

bool IfaceList::read(std::vector<IfaceEntry>& out) {
    out.clear();
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return false;
    }
    struct ifreq reqs[kMaxEntries];
    memset(reqs, 0, sizeof(reqs));
    struct ifconf conf;
    memset(&conf, 0, sizeof(conf));
    conf.ifc_len = sizeof(reqs);
    conf.ifc_req = reqs;
    if (ioctl(fd, SIOCGIFCONF, &conf) < 0) {
        close(fd);
        return false;
    }
    close(fd);
    int n = conf.ifc_len / static_cast<int>(sizeof(struct ifreq));
    for (int i = 0; i < n && i < kMaxEntries; ++i) {
        char name[IFNAMSIZ + 1];
        memcpy(name, reqs[i].ifr_name, IFNAMSIZ);
        name[IFNAMSIZ] = '\0';
        uint32_t ip = 0;
        if (reqs[i].ifr_addr.sa_family == AF_INET) {
            struct sockaddr_in sin;
            memcpy(&sin, &reqs[i].ifr_addr, sizeof(sin));
            ip = Utils::ipFromInAddr(sin.sin_addr);
        }
        out.push_back(IfaceEntry{name, ip});
    }
    return true;
}

uint32_t IfaceList::hostByName(const std::vector<IfaceEntry>& list, const std::string& name) {
    for (const auto& e : list) {
        if (beginsWith(e.name, name)) {
            return e.ip;
        }
    }
    return 0;
}

uint32_t IfaceList::hostByPrefixes(const std::vector<IfaceEntry>& list,
                                   const char* const* prefixes,
                                   size_t count,
                                   bool fallbackToFirst) {
    for (size_t p = 0; p < count; ++p) {
        for (const auto& e : list) {
            if (beginsWith(e.name, prefixes[p])) {
                if (e.ip != 0) {
                    return e.ip;
                }
                break;  // the first match has no address: try the next prefix
            }
        }
    }
    if (fallbackToFirst && !list.empty()) {
        return list.front().ip;
    }
    return 0;
}

std::string IfaceList::nameByPrefixes(const std::vector<IfaceEntry>& list,
                                      const char* const* prefixes,
                                      size_t count) {
    for (size_t p = 0; p < count; ++p) {
        for (const auto& e : list) {
            if (beginsWith(e.name, prefixes[p])) {
                return e.name;
            }
        }
    }
    return std::string();
}

}  // namespace zel_ru2d
