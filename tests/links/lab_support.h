#pragma once
// The links' test lab: the support library's protocol-thread harness, and
// the owner of a link under test. Runs inside a network namespace of its own,
// so fixed ports are free and names come from the lab's hosts file. Test code
// only.

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "base/peer_stats_id.h"
#include "base/utils.h"
#include "net/link_base.h"
#include "support/protocol_thread_lab.h"

namespace zel_ru2d {
namespace lab {

// Owner and protocol handler of a link under test. Protocol thread only.
struct Owner : ILinkHandler, IDataHandler {
    struct Event {
        std::string what;
        uint16_t port;
        uint32_t tick;
    };
    bool autoReady = true;
    // The order in which the owner wants ports tried: every other port counts
    // as failed for findFailPort, so the link takes the front one next.
    std::deque<uint16_t> order;
    std::vector<Event> events;
    std::vector<std::string> data;
    uint32_t lastRemoteIp = 0;
    uint16_t lastRemotePort = 0;

    void note(const char* what, ILinkBase* link) {
        events.push_back(
            {what, link != nullptr ? link->getServerPort() : uint16_t(0), Utils::getTickCount()});
    }
    int count(const std::string& what) const {
        int n = 0;
        for (const Event& e : events)
            n += e.what == what;
        return n;
    }
    std::vector<std::string> sequence() const {
        std::vector<std::string> s;
        for (const Event& e : events)
            s.push_back(e.what + ":" + std::to_string(e.port));
        return s;
    }

    void onChannelClosed(ILinkBase* link) override { note("closed", link); }
    void onChannelConnected(ILinkBase* link) override {
        note("connected", link);
        if (autoReady)
            static_cast<LinkBase*>(link)->onReady();
    }
    void onChannelPing(ILinkBase* link) override { note("ping", link); }
    void onOpenTcpChannel(ILinkBase*, uint32_t) override {}
    void onThreeShakeHands(ILinkBase* link) override { note("state", link); }
    bool findFailPort(uint16_t port) override { return !order.empty() && port != order.front(); }
    void addFailPort(uint16_t port) override {
        events.push_back({"failed", port, Utils::getTickCount()});
        if (!order.empty() && order.front() == port)
            order.pop_front();
    }
    void handle(const char* d, uint32_t len, uint32_t, ILinkBase* link, uint32_t) override {
        data.emplace_back(d, len);
        lastRemoteIp = link->getRemoteIp();
        lastRemotePort = link->getRemotePort();
    }
};

}  // namespace lab
}  // namespace zel_ru2d
