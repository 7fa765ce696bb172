// Which address the billing link opens to, on the real protocol thread and
// socket engine; nothing needs to listen (each attempt is closed at once).
#include "fleetprobe/billing/billing_log_upload_link.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <string>
#include <vector>

#include "support/protocol_thread_lab.h"

namespace zel_ru2d {
namespace {

struct NoData : IDataHandler {
    void handle(const char*, uint32_t, uint32_t, ILinkBase*, uint32_t) override {}
};

uint32_t loopback(int n) {
    return inet_addr(("127.0.0." + std::to_string(n)).c_str());
}

// The addresses the link opens to over many openings (rand picks one
// candidate each time), each attempt closed without marking its address.
std::set<uint32_t> picks(BillingLogUploadLink& link) {
    std::set<uint32_t> seen;
    for (int i = 0; i < 300; ++i) {
        link.openChannel();
        seen.insert(link.getTcpLink()->getServerIp());
        link.getTcpLink()->close();
    }
    return seen;
}

TEST(BillingLink, OpensToOneOfTheFirstTenUnusedAddresses) {
    support::ProtocolThreadLab lab;
    NoData handler;
    std::vector<std::string> lookups;
    BillingResolver resolver;
    resolver.resolve = [&](const std::string& host, IDnsResolveCallBack*) {
        lookups.push_back(host);
    };
    lab.run([&] {
        BillingLogUploadLink link(nullptr, &handler, "billing.test.invalid", 1, resolver);
        std::deque<uint32_t> answer;
        for (int n = 1; n <= 15; ++n) {
            answer.push_back(loopback(n));
        }
        link.onDnsResolved("billing.test.invalid", answer);

        std::set<uint32_t> firstTen;
        for (int n = 1; n <= 10; ++n) {
            firstTen.insert(loopback(n));
        }
        EXPECT_EQ(picks(link), firstTen);

        // An idle close marks the address in use; the next openings choose among
        // the first ten of the others, so the eleventh comes in.
        link.openChannel();
        const uint32_t used = link.getTcpLink()->getServerIp();
        link.closeChannel();
        std::set<uint32_t> expected = firstTen;
        expected.erase(used);
        expected.insert(loopback(11));
        EXPECT_EQ(picks(link), expected);
        EXPECT_TRUE(lookups.empty());
    });
}

}  // namespace
}  // namespace zel_ru2d
