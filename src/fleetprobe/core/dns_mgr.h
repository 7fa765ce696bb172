#pragma once
// fleetprobe's name resolver: the shared resolver thread "DNSThread" (a
// 31-host queue, one blocking IPv4 lookup at a time, results handed back on
// the protocol thread to each IDnsResolveCallBack registered for the host)
// with its answers kept for the whole run: a host resolved once is answered
// from the cache until the process ends; a failure is not cached, so the
// next request looks the host up again.
//
// The transport manager makes it (through the runtime) and starts it before
// the network and protocol threads; everyone reaches it through
// TransMgr::instance()->getDnsMgr(). Threads as the shared resolver's.

#include "net/dns_manager.h"

namespace zel_ru2d {
namespace fleetprobe {

class DnsMgr : public DnsManager {
public:
    DnsMgr() : DnsManager(CacheLifetime::WholeRun) {}
};

}  // namespace fleetprobe
}  // namespace zel_ru2d
