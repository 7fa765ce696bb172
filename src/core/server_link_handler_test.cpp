// Filling a link's server list: which entries are kept and which port list
// their ports land in.

#include "core/server_link_handler.h"

#include <gtest/gtest.h>

#include <vector>

namespace zel_ru2d {
namespace {

// An entry with no ports is left out; each kept entry has its ports, in order, in the list the
// kind names, and the other list stays empty. Both kinds are run on the same input.
TEST(ServerList, KeepsEntriesWithPortsInTheListTheLinkUses) {
    const std::vector<SvrInfoFields> handed = {
        {0x0100000a, {3478, 3479}},
        {0x0200000a, {}},  // no port to open towards: left out
        {0x0300000a, {5000}},
    };
    struct Case {
        ServerPorts kind;
        bool tcp;
    };
    for (const Case& c : {Case{ServerPorts::kTcp, true}, Case{ServerPorts::kUdp, false}}) {
        SCOPED_TRACE(c.tcp ? "tcp" : "udp");
        ServerIPMgr list;
        addServers(list, handed, c.kind, "[test]");
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(list.find(0x0200000a), nullptr);
        NetAddr* first = list.find(0x0100000a);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(c.tcp ? first->tcpPorts : first->udpPorts, (std::vector<uint16_t>{3478, 3479}));
        EXPECT_TRUE((c.tcp ? first->udpPorts : first->tcpPorts).empty());
    }
}

// Every resolved address gets the same TCP ports and no UDP ones; getUnused yields the first
// address given, and the list still holds both afterwards.
TEST(ServerList, ResolvedAddressesTakeTheGivenTcpPortsInOrder) {
    ServerIPMgr list;
    addResolvedServers(list, "svc.example", {0x0100000a, 0x0200000a}, {80, 443}, "[test]");
    NetAddr addr;
    ASSERT_TRUE(list.getUnused(addr));
    EXPECT_EQ(addr.ip, 0x0100000au);
    EXPECT_EQ(addr.tcpPorts, (std::vector<uint16_t>{80, 443}));
    EXPECT_TRUE(addr.udpPorts.empty());
    EXPECT_EQ(list.size(), 2u);
}

}  // namespace
}  // namespace zel_ru2d
