// The statistics link and its reply handler against scripted statistics
// servers on loopback, over the real socket engine and protocol thread: the
// report, its reply and acknowledgement and the close; what a misbehaving
// address does to the address list; resolution.

#include "fleetprobe/routerstat/router_stat_link.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fleetprobe/protocol/node_report_msgs.h"
#include "fleetprobe/routerstat/router_stats_mgr.h"
#include "net/tcp_link.h"
#include "support/frame_server.h"
#include "support/frames.h"
#include "support/protocol_thread_lab.h"
#include "support/wait.h"

namespace zel_ru2d {
namespace fleetprobe {
namespace {

namespace fs = std::filesystem;
using support::ScriptedFrameServer;
using Reply = ScriptedFrameServer::Reply;
using Request = ScriptedFrameServer::Request;

const uint32_t kFirst = 0x7F000001u;   // 127.0.0.1
const uint32_t kSecond = 0x7F000002u;  // 127.0.0.2
const uint32_t kSilent = 0x7F000003u;  // 127.0.0.3: nothing listens

std::string replyFrame(uint32_t mark, std::vector<uint8_t> items, uint32_t echo) {
    CNodeReportRsp rsp;
    rsp.m_mark = mark;
    rsp.m_items = std::move(items);
    rsp.m_echoValue = echo;
    rsp.m_manufacture = 12;
    EXPECT_EQ(rsp.encode(), 0);
    return std::string(reinterpret_cast<const char*>(rsp.frame()), rsp.frameLength());
}

CNodeReportReq decodeRequest(const Request& r) {
    CNodeReportReq req;
    EXPECT_EQ(req.decode(reinterpret_cast<const unsigned char*>(r.frame.data()),
                         static_cast<int>(r.frame.size())),
              0);
    return req;
}

// A server that answers every report (a request with a figures text) and
// stays silent on acknowledgements.
Reply answerReports(const Request& r, size_t) {
    if (r.cmd == CNodeReportReq::kCommand && !decodeRequest(r).m_routerInfo.empty()) {
        return Reply::send(replyFrame(1, {4, 17}, 99));
    }
    return Reply::silence();
}

class StatLinkLab : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/router_stat_link_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_root = tmpl;
    }
    void TearDown() override {
        if (m_mgr != nullptr) {
            m_lab.run([&] {
                delete m_mgr;
                m_mgr = nullptr;
            });
        }
        fs::remove_all(m_root);
    }

    void make(uint16_t port) { make(std::vector<uint16_t>{port}); }
    void make(std::vector<uint16_t> ports) {
        RouterStatsSources s;
        s.box.root = m_root;
        s.box.logPath = [this] { return m_root; };
        s.box.nicSpeed = [](const std::string&) { return 99; };
        s.box.wanHost = [] { return 0u; };
        s.box.lanHost = [] { return 0u; };
        s.host = "stat.test.invalid";
        s.ports = std::move(ports);
        // The resolver's answer comes at once, as a cached one would.
        s.resolve = [this](const std::string& host, IDnsResolveCallBack* cb) {
            ++m_resolves;
            std::deque<uint32_t> ips;
            for (uint32_t ip : m_answer)
                ips.push_back(htonl(ip));
            cb->onDnsResolved(host, ips);
        };
        m_lab.run([&] { m_mgr = new RouterStatsMgr(s); });
    }
    void report() {
        m_lab.run([&] { m_mgr->sendRouterStatsReq(); });
    }
    // Runs the manager's once-a-second link check on the protocol thread
    // until cond holds.
    bool tickUntil(const std::function<bool()>& cond, int timeoutMs = 15000) {
        return m_lab.waitUntil(
            [&] {
                m_mgr->getLink()->checkSendBuf();
                return cond();
            },
            timeoutMs);
    }
    bool usedMark(uint32_t hostIp) {
        bool used = false;
        m_lab.run([&] {
            NetAddr* a = m_mgr->getLink()->addressList().find(htonl(hostIp));
            used = a != nullptr && a->used;
        });
        return used;
    }

    support::ProtocolThreadLab m_lab;
    std::string m_root;
    RouterStatsMgr* m_mgr = nullptr;
    std::vector<uint32_t> m_answer;
    std::atomic<int> m_resolves{0};
};

// The whole conversation on one short connection: report (seq 0) -> reply ->
// acknowledgement (seq 1, the mode's mark, the echo value) -> close. The
// next report opens a new connection to the same address.
TEST_F(StatLinkLab, ReplyIsAcknowledgedAtOnceAndTheConnectionClosed) {
    ScriptedFrameServer server(ScriptedFrameServer::Transport::Tcp, answerReports);
    ASSERT_TRUE(server.ok());
    m_answer = {kFirst};
    make(server.port());
    report();
    ASSERT_TRUE(tickUntil([&] { return server.requests().size() >= 2; }));
    std::vector<Request> got = server.requests();
    CNodeReportReq first = decodeRequest(got[0]);
    EXPECT_EQ(first.seq, 0u);
    EXPECT_NE(first.m_routerInfo.find("\"cpu_corenum\":"), std::string::npos);
    CNodeReportReq ack = decodeRequest(got[1]);
    EXPECT_EQ(ack.seq, 1u);
    EXPECT_EQ(ack.m_mark, 1u);
    EXPECT_EQ(ack.m_echoValue, 99u);
    EXPECT_EQ(ack.m_routerInfo, "");
    EXPECT_EQ(got[1].conn, got[0].conn);
    ASSERT_TRUE(support::waitUntil([&] { return server.closedByClient() == 1; }));
    std::set<uint8_t> set;
    m_lab.run([&] { set = m_mgr->reportSet(); });
    EXPECT_EQ(set, (std::set<uint8_t>{4, 17}));

    report();
    ASSERT_TRUE(tickUntil([&] { return server.requests().size() >= 4; }));
    EXPECT_EQ(server.accepted(), 2);
    EXPECT_FALSE(usedMark(kFirst));
    CNodeReportReq second = decodeRequest(server.requests()[2]);
    EXPECT_EQ(second.m_echoValue, 99u);
    EXPECT_EQ(m_resolves.load(), 1);
}

// Whatever comes back that is not a usable reply (bytes that cannot be cut
// into a frame, a frame of another command, a reply that does not decode)
// writes the address off and opens the next one at once; nothing is
// acknowledged there. The next report goes out
// on that connection and is answered.
TEST_F(StatLinkLab, AMisbehavingAddressIsWrittenOffAndTheNextOneUsed) {
    std::string undecodable = support::frame(CNodeReportRsp::kCommand,
                                             std::string("\0\0\0\1\0", 5) + std::string(12, '\0') +
                                                 std::string("\0\0\0\1\0", 5) +
                                                 std::string("\0\0\0\3\0\0\0\1\0\0\0\2", 12));
    std::string badEnd = support::frame(CNodeReportRsp::kCommand, "abc");
    badEnd.back() = '\x04';
    struct Case {
        const char* what;
        Reply reply;
    } cases[] = {
        {"a frame that says it is 15 bytes long", Reply::send(support::frameHead(15))},
        {"a frame without its end mark", Reply::send(badEnd)},
        {"command 10001", Reply::send(support::frame(CNodeReportReq::kCommand, ""))},
        {"an undecodable reply", Reply::send(undecodable)},
        {"bytes that are no frame, then the close", Reply::send("HTTP/1.1 400 Bad\r\n\r\n")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reply bad = c.reply;
        ScriptedFrameServer first(ScriptedFrameServer::Transport::Tcp,
                                  [bad](const Request&, size_t) { return bad; });
        ASSERT_TRUE(first.ok());
        ScriptedFrameServer second(answerReports, kSecond, first.port());
        ASSERT_TRUE(second.ok());
        m_answer = {kFirst, kSecond};
        make(first.port());
        report();
        // The second address is connected without a frame waiting.
        ASSERT_TRUE(tickUntil([&] { return second.connected(); }));
        EXPECT_TRUE(usedMark(kFirst));
        EXPECT_EQ(first.requests().size(), 1u);
        EXPECT_EQ(second.requests().size(), 0u);
        report();
        ASSERT_TRUE(tickUntil([&] { return second.requests().size() >= 2; }));
        EXPECT_EQ(decodeRequest(second.requests()[1]).m_mark, 1u);
        EXPECT_EQ(second.accepted(), 1);
        EXPECT_EQ(first.requests().size(), 1u);  // nothing acknowledged there
        m_lab.run([&] {
            delete m_mgr;
            m_mgr = nullptr;
        });
    }
}

// A server that ends the connection without replying costs that report
// only: the TCP link reopens on another port of the same address while one
// is left (and then gives up), the report is not resent, the address keeps
// its mark, no other address is opened, and the next report goes to the
// same address and is answered.
TEST_F(StatLinkLab, ACloseWithoutReplyLosesTheReportButKeepsTheAddress) {
    struct Case {
        const char* what;
        int ports;  // listening ports of the first address
    } cases[] = {
        {"another port answers: the link reconnects and stays up", 2},
        {"no other port: the link gives up", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The first report to reach any port is met by the close; the rest
        // are answered.
        auto reports = std::make_shared<std::atomic<int>>(0);
        auto script = [reports](const Request& r, size_t i) {
            if (r.cmd == CNodeReportReq::kCommand && !decodeRequest(r).m_routerInfo.empty() &&
                reports->fetch_add(1) == 0) {
                return Reply::close();
            }
            return answerReports(r, i);
        };
        std::vector<std::unique_ptr<ScriptedFrameServer>> first;
        for (int i = 0; i < c.ports; ++i) {
            first.emplace_back(
                new ScriptedFrameServer(ScriptedFrameServer::Transport::Tcp, script));
            ASSERT_TRUE(first.back()->ok());
        }
        ScriptedFrameServer second(answerReports, kSecond, first[0]->port());
        ASSERT_TRUE(second.ok());
        auto all = [&first] {
            std::vector<Request> got;
            for (auto& s : first) {
                for (const Request& r : s->requests())
                    got.push_back(r);
            }
            return got;
        };
        auto accepted = [&first] {
            int n = 0;
            for (auto& s : first)
                n += s->accepted();
            return n;
        };
        std::vector<uint16_t> ports;
        for (auto& s : first)
            ports.push_back(s->port());
        m_answer = {kFirst, kSecond};
        m_resolves = 0;
        make(ports);
        report();
        ASSERT_TRUE(tickUntil([&] {
            TcpLink* tcp = m_mgr->getLink()->getTcpLink();
            if (all().size() != 1) {
                return false;
            }
            if (c.ports == 2) {
                return accepted() == 2 && tcp->isLinkReady();
            }
            return !tcp->isLinkOpening() && !tcp->isLinkOpened() && !tcp->isLinkReady();
        }));
        EXPECT_FALSE(usedMark(kFirst));
        bool waiting = true;
        m_lab.run([&] { waiting = m_mgr->getLink()->hasPendingFrame(); });
        EXPECT_FALSE(waiting);

        report();
        ASSERT_TRUE(tickUntil([&] { return all().size() >= 3; }));
        std::vector<Request> got = all();
        ASSERT_EQ(got.size(), 3u);
        std::sort(got.begin(), got.end(), [](const Request& a, const Request& b) {
            return decodeRequest(a).seq < decodeRequest(b).seq;
        });
        const Request& lost = got[0];
        const Request& next = got[1];
        const Request& ack = got[2];
        EXPECT_EQ(decodeRequest(lost).seq, 0u);
        // The second report, not the first again; then its acknowledgement
        // on the same connection.
        EXPECT_EQ(decodeRequest(next).seq, 1u);
        EXPECT_FALSE(decodeRequest(next).m_routerInfo.empty());
        EXPECT_EQ(decodeRequest(ack).seq, 2u);
        EXPECT_EQ(decodeRequest(ack).m_echoValue, 99u);
        EXPECT_EQ(ack.conn, next.conn);
        // Two connections in all: with another port the second report went
        // out on the reconnection; with none, on a new connection.
        EXPECT_EQ(accepted(), 2);
        EXPECT_EQ(second.accepted(), 0);
        EXPECT_FALSE(usedMark(kFirst));
        EXPECT_EQ(m_resolves.load(), 1);
        m_lab.run([&] {
            delete m_mgr;
            m_mgr = nullptr;
        });
    }
}

// An address where the connection fails on every port is written off like
// one that answered badly, so the waiting report goes to the next address
// instead of to the dead one every second.
TEST_F(StatLinkLab, AnUnreachableAddressIsWrittenOffAndTheWaitingReportGoesToTheNext) {
    ScriptedFrameServer second(answerReports, kSecond);
    ASSERT_TRUE(second.ok());
    m_answer = {kSilent, kSecond};
    make(second.port());
    report();
    ASSERT_TRUE(tickUntil([&] { return second.requests().size() >= 2; }));
    EXPECT_TRUE(usedMark(kSilent));
    EXPECT_FALSE(usedMark(kSecond));
    EXPECT_EQ(decodeRequest(second.requests()[0]).seq, 0u);
}

// With every address written off the list is emptied and the name asked for
// again; an empty answer leaves the link closed and is asked again while a
// report waits.
TEST_F(StatLinkLab, EveryAddressWrittenOffOrAnEmptyAnswerAsksTheResolverAgain) {
    ScriptedFrameServer server(ScriptedFrameServer::Transport::Tcp, answerReports);
    ASSERT_TRUE(server.ok());
    m_answer = {};
    make(server.port());
    report();
    ASSERT_TRUE(tickUntil([&] { return m_resolves.load() >= 3; }));
    bool closed = false;
    m_lab.run([&] {
        TcpLink* tcp = m_mgr->getLink()->getTcpLink();
        closed = !tcp->isLinkOpening() && !tcp->isLinkOpened() && !tcp->isLinkReady();
    });
    EXPECT_TRUE(closed);

    // One address that refuses: tried, written off, the name asked again.
    int asked = 0;
    m_lab.run([&] {
        m_answer = {kSilent};
        asked = m_resolves.load();
    });
    ASSERT_TRUE(tickUntil([&] { return m_resolves.load() >= asked + 2; }));
    m_lab.run([&] { m_answer = {kFirst}; });
    ASSERT_TRUE(tickUntil([&] { return server.requests().size() >= 2; }));
    EXPECT_EQ(server.accepted(), 1);
}

}  // namespace
}  // namespace fleetprobe
}  // namespace zel_ru2d
