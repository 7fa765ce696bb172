#pragma once
// The tracker client's connection: the tracker list from the login service
// (each entry with its TCP ports) and the TCP link "TrackerTcpLink" to the
// first entry not marked used. A failed or silent tracker is marked and the
// next one tried; with every entry marked the list is emptied and the login
// client asked for a new one.
//
// Protocol thread only, except getCurAddr (any thread: the statistics'
// command thread pings the tracker it names; guarded by m_curAddrLock).

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/server_ip_mgr.h"
#include "base/thread_checker.h"
#include "core/node/login_mgr.h"
#include "core/server_link_handler.h"
#include "net/dns_manager.h"

namespace zel_ru2d {

class TcpLink;
class TrackerMgr;

// The tracker's own TCP ports, for a list made from a resolved name.
extern const uint16_t TRACKER_PORTS_ARR[6];

class TrackerLink : public ServerLinkHandler, public IDnsResolveCallBack, public ITrackerAddrUser {
public:
    // Neither the owner nor the handler is owned.
    TrackerLink(TrackerMgr* mgr, IDataHandler* handler);
    ~TrackerLink() override;

    // Opens toward the first unused tracker unless a connection is being
    // opened or is up; with none left, empties the list and asks for one.
    void openChannel();
    // Closes the connection; markUsed moves the next open to the next tracker.
    void closeChannel(bool markUsed);
    TcpLink* getTcpLink() const { return m_tcpLink.get(); }
    // A copy of the tracker last opened toward. Any thread.
    NetAddr getCurAddr() const EXCLUDES(m_curAddrLock);
    bool isListEmpty() const { return m_ipMgr->empty(); }

    // ---- ITrackerAddrUser (the login client) ----
    bool isNeedGetTrackerAddr() override;
    void onUpdateAddr(const std::vector<TrackerSvrInfo>& list) override;

    // ---- ILinkHandler ----
    void onChannelClosed(ILinkBase* link) override;
    void onChannelConnected(ILinkBase* link) override;

    // ---- IDnsResolveCallBack ----
    // A resolved tracker name: each address with the tracker's own ports.
    void onDnsResolved(const std::string& host, const std::deque<uint32_t>& ips) override;

private:
    void setCurAddr(const NetAddr& addr);

    ThreadChecker m_threadChecker{ThreadChecker::Binding::OnFirstUse};
    TrackerMgr* m_mgr;
    std::unique_ptr<ServerIPMgr> m_ipMgr;
    std::unique_ptr<TcpLink> m_tcpLink;

    mutable Mutex m_curAddrLock;
    // Written on the protocol thread only.
    NetAddr m_curAddr GUARDED_BY(m_curAddrLock);
};

}  // namespace zel_ru2d
