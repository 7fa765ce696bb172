// The name resolver thread against the lab's hosts file and the lab's name
// server (tests/lab/dns_server.py, named by lab_resolv.conf), with its results
// handed on by the real protocol thread.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "lab_support.h"
#include "support/frames.h"
#include "support/sockets.h"
#include "support/source_dir.h"
#include "support/wait.h"

namespace zel_ru2d {
namespace {

using support::ProtocolThreadLab;

// Records what reaches it; protocol thread only.
struct Resolved : IDnsResolveCallBack {
    std::vector<std::deque<uint32_t>> results;
    std::thread::id protocolThread;
    int elsewhere = 0;  // results that arrived on another thread
    void onDnsResolved(const std::string&, const std::deque<uint32_t>& ips) override {
        results.push_back(ips);
        if (std::this_thread::get_id() != protocolThread)
            ++elsewhere;
    }
};

bool inTheLab() {
    std::ifstream hosts("/etc/hosts");
    std::stringstream text;
    text << hosts.rdbuf();
    return text.str().find("one.lab.test") != std::string::npos;
}

TEST(DnsManagerLab, ResolvesNamesLiteralsAndFailuresForEveryCallback) {
    if (!inTheLab())
        GTEST_SKIP() << "needs the lab's hosts file (run through ctest)";
    ProtocolThreadLab lab(true);
    Resolved twoA, twoB, one, literal, missing;
    lab.run([&] {
        for (Resolved* r : {&twoA, &twoB, &one, &literal, &missing})
            r->protocolThread = std::this_thread::get_id();
        lab.dns->addTaskHosts("two.lab.test", &twoA);
        lab.dns->addTaskHosts("two.lab.test", &twoB);
        lab.dns->addTaskHosts("one.lab.test", &one);
        lab.dns->addTaskHosts("10.9.8.7", &literal);
        lab.dns->addTaskHosts("missing.lab.test", &missing);
    });
    ASSERT_TRUE(lab.waitUntil([&] {
        for (Resolved* r : {&twoA, &twoB, &one, &literal, &missing})
            if (r->results.empty())
                return false;
        return true;
    }));
    const std::deque<uint32_t> two{Utils::ipFromOctets(10, 1, 2, 4),
                                   Utils::ipFromOctets(10, 1, 2, 5)};
    size_t before = 0;
    lab.run([&] {
        // The host was queued twice: the second request may be answered
        // separately (from the cache), so each client hears it once or twice.
        EXPECT_EQ(twoA.results, twoB.results);
        for (const auto& r : twoA.results)
            EXPECT_EQ(r, two);
        before = twoA.results.size();
        EXPECT_EQ(one.results[0], std::deque<uint32_t>{Utils::ipFromOctets(10, 1, 2, 3)});
        EXPECT_EQ(literal.results[0], std::deque<uint32_t>{Utils::ipFromOctets(10, 9, 8, 7)});
        EXPECT_TRUE(missing.results[0].empty());
        for (Resolved* r : {&twoA, &twoB, &one, &literal, &missing})
            EXPECT_EQ(r->elsewhere, 0);
        std::deque<uint32_t> cached;
        lab.dns->getHostIps("two.lab.test", cached);
        EXPECT_EQ(cached, two);
        lab.dns->getHostIps("missing.lab.test", cached);
        EXPECT_TRUE(cached.empty());
        // A later request by one client reaches both clients of the host.
        lab.dns->addTaskHosts("two.lab.test", nullptr);
    });
    ASSERT_TRUE(lab.waitUntil(
        [&] { return twoA.results.size() > before && twoB.results.size() > before; }));
}

// Rewrites the lab's hosts file through a private copy mounted over it.
class MovableHosts {
public:
    MovableHosts() {
        char name[] = "/tmp/lab-hosts-XXXXXX";
        int fd = mkstemp(name);
        close(fd);
        m_path = name;
        write("10.1.1.1");
        m_mounted = mount(m_path.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
    }
    ~MovableHosts() {
        if (m_mounted)
            umount("/etc/hosts");
        unlink(m_path.c_str());
    }
    void write(const char* address) {
        std::ofstream out(m_path, std::ios::trunc);
        out << "127.0.0.1 localhost\n" << address << " moving.lab.test\n";
    }
    bool mounted() const { return m_mounted; }

private:
    std::string m_path;
    bool m_mounted = false;
};

TEST(DnsManagerLab, FindsAServerThatMovedOnceTheCachedAnswerHasExpired) {
    if (!inTheLab())
        GTEST_SKIP() << "needs the lab's hosts file (run through ctest)";
    MovableHosts hosts;
    ASSERT_TRUE(hosts.mounted());
    Resolved client;
    {
        ProtocolThreadLab lab(true);
        lab.run([&] { lab.dns->addTaskHosts("moving.lab.test", &client); });
        ASSERT_TRUE(lab.waitUntil([&] { return client.results.size() == 1; }));
        hosts.write("10.1.1.2");
        // Within its lifetime the cached answer is handed out again.
        lab.run([&] { lab.dns->addTaskHosts("moving.lab.test", nullptr); });
        ASSERT_TRUE(lab.waitUntil([&] { return client.results.size() == 2; }));
        Utils::setTickOffset(Utils::getTickOffset() + (DnsManager::kCacheLifetimeSec + 1) * 1000u);
        lab.run([&] { lab.dns->addTaskHosts("moving.lab.test", nullptr); });
        ASSERT_TRUE(lab.waitUntil([&] { return client.results.size() == 3; }));
        lab.run([&] {
            EXPECT_EQ(client.results[0], std::deque<uint32_t>{Utils::ipFromOctets(10, 1, 1, 1)});
            EXPECT_EQ(client.results[1], std::deque<uint32_t>{Utils::ipFromOctets(10, 1, 1, 1)});
            EXPECT_EQ(client.results[2], std::deque<uint32_t>{Utils::ipFromOctets(10, 1, 1, 2)});
        });
    }
    Utils::setTickOffset(0);
}

TEST(DnsManagerLab, ResolvesAgainOnceEveryCachedAddressHasFailed) {
    if (!inTheLab())
        GTEST_SKIP() << "needs the lab's hosts file (run through ctest)";
    MovableHosts hosts;
    ASSERT_TRUE(hosts.mounted());
    Resolved client;
    ProtocolThreadLab lab(true);
    lab.run([&] {
        client.protocolThread = std::this_thread::get_id();
        lab.dns->addTaskHosts("moving.lab.test", &client);
    });
    ASSERT_TRUE(lab.waitUntil([&] { return client.results.size() == 1; }));
    hosts.write("10.1.1.2");
    lab.run([&] {
        // The client found the only address dead: nothing is left to hand
        // out, so the next request must ask the resolver again.
        lab.dns->eraseFrontHostIp("moving.lab.test");
        std::deque<uint32_t> left{1};
        lab.dns->getHostIps("moving.lab.test", left);
        EXPECT_TRUE(left.empty());
        lab.dns->addTaskHosts("moving.lab.test", nullptr);
    });
    ASSERT_TRUE(lab.waitUntil([&] { return client.results.size() == 2; }));
    lab.run([&] {
        const std::deque<uint32_t> moved{Utils::ipFromOctets(10, 1, 1, 2)};
        EXPECT_EQ(client.results[1], moved);
        std::deque<uint32_t> cached;
        lab.dns->getHostIps("moving.lab.test", cached);
        EXPECT_EQ(cached, moved);
        EXPECT_EQ(client.elsewhere, 0);
    });
}

// The DNS stand-in as a child process on the address lab_resolv.conf names,
// stopped by its pid. Its log lines ("query NAME type N: ...") tell which names
// reached it.
class NameServer {
public:
    NameServer() {
        char dirTemplate[] = "/tmp/dns_lab_XXXXXX";
        m_dir = mkdtemp(dirTemplate);
        m_log = m_dir + "/queries.log";
        m_ready = m_dir + "/ready";
        const std::string server = std::string(support::sourceDir()) + "/tests/lab/dns_server.py";
        m_pid = fork();
        if (m_pid == 0) {
            if (freopen(m_log.c_str(), "w", stdout) == nullptr)
                _exit(126);
            execlp("python3", "python3", server.c_str(), "--addr", "127.0.0.53", "--a",
                   "dns.lab.test=10.3.0.1,10.3.0.2", "--a", "one.lab.test=10.3.9.9", "--silent",
                   "quiet.lab.test", "--ready-file", m_ready.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~NameServer() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        std::remove(m_log.c_str());
        std::remove(m_ready.c_str());
        rmdir(m_dir.c_str());
    }
    bool ready() const {
        struct stat st;
        return support::waitUntil([&] { return stat(m_ready.c_str(), &st) == 0; }, 20000);
    }
    bool asked(const std::string& name) const {
        std::ifstream in(m_log);
        std::stringstream text;
        text << in.rdbuf();
        return text.str().find("query " + name + " type 1:") != std::string::npos;
    }

private:
    std::string m_dir;
    std::string m_log;
    std::string m_ready;
    pid_t m_pid = -1;
};

// A router resolves through the name servers of its resolv.conf: names the
// hosts file lacks come from there, in the server's order; an unknown name
// and a server that stays silent both end in a failure the clients hear of.
TEST(DnsManagerLab, ResolvesThroughTheNameServerOfResolvConf) {
    if (!inTheLab())
        GTEST_SKIP() << "needs the lab's hosts file (run through ctest)";
    NameServer server;
    ASSERT_TRUE(server.ready()) << "the DNS stand-in did not start";
    ProtocolThreadLab lab(true);
    Resolved found, gone, quiet, fromHosts;
    lab.run([&] {
        for (Resolved* r : {&found, &gone, &quiet, &fromHosts})
            r->protocolThread = std::this_thread::get_id();
        lab.dns->addTaskHosts("dns.lab.test", &found);
        lab.dns->addTaskHosts("gone.lab.test", &gone);
        lab.dns->addTaskHosts("quiet.lab.test", &quiet);
        lab.dns->addTaskHosts("one.lab.test", &fromHosts);
    });
    // The silent server costs the resolver its timeout (lab_resolv.conf: one
    // second, one attempt) before the failure is known.
    ASSERT_TRUE(lab.waitUntil([&] {
        for (Resolved* r : {&found, &gone, &quiet, &fromHosts})
            if (r->results.empty())
                return false;
        return true;
    }));
    lab.run([&] {
        EXPECT_EQ(found.results[0], (std::deque<uint32_t>{Utils::ipFromOctets(10, 3, 0, 1),
                                                          Utils::ipFromOctets(10, 3, 0, 2)}));
        EXPECT_TRUE(gone.results[0].empty());
        EXPECT_TRUE(quiet.results[0].empty());
        // The lab's hosts file is read before the name server.
        EXPECT_EQ(fromHosts.results[0], std::deque<uint32_t>{Utils::ipFromOctets(10, 1, 2, 3)});
        std::deque<uint32_t> cached;
        lab.dns->getHostIps("dns.lab.test", cached);
        EXPECT_EQ(cached.size(), 2u);
        lab.dns->getHostIps("gone.lab.test", cached);
        EXPECT_TRUE(cached.empty());
        for (Resolved* r : {&found, &gone, &quiet, &fromHosts})
            EXPECT_EQ(r->elsewhere, 0);
    });
    for (const char* name : {"dns.lab.test", "gone.lab.test", "quiet.lab.test"})
        EXPECT_TRUE(server.asked(name)) << name << " did not reach the name server";
}

}  // namespace
}  // namespace zel_ru2d
