// The dispatcher client's short-lived connection against scripted dispatchers
// on three loopback addresses (127.0.0.1-3), over the real socket engine. The
// test thread plays the protocol thread: it drives TransThread passes itself
// and calls the client between them. The last test runs a real protocol
// thread and a second thread that reports deletions and evictions, as the
// disk-write thread does.

#include "cache/distribution/distribution_link.h"

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "base/utils.h"
#include "cache/distribution/distribution_mgr.h"
#include "cache/distribution/distribution_protocol_handler.h"
#include "core/config_mgr.h"
#include "core/node/sdk_info.h"
#include "core/trans_thread.h"
#include "net/net_mod.h"
#include "net/short_link_helper.h"
#include "net/tcp_link.h"
#include "net/timer_pool.h"
#include "protocol/node/distribution_protocol.h"
#include "support/frame_server.h"
#include "support/messages.h"
#include "support/protocol_thread_lab.h"
#include "support/sockets.h"
#include "support/wait.h"

namespace zel_ru2d {
namespace {

using support::ScriptedFrameServer;
using Reply = ScriptedFrameServer::Reply;
using Request = ScriptedFrameServer::Request;

const std::string kRes = "0123456789abcdef0123456789abcdef01234567";

std::string frameOf(BaseMsg& msg) {
    msg.encode();
    const support::Bytes f = support::frame(msg);
    return std::string(f.begin(), f.end());
}

template <class Rsp>
std::string retCodeAnswer(uint32_t code) {
    Rsp rsp;
    rsp.retCode = code;
    rsp.msg = code == 0 ? "ok" : "no";
    return frameOf(rsp);
}

// The dispatcher's answer to each of the node's requests.
std::string answerTo(uint16_t cmd, uint32_t helloCode = 0) {
    switch (cmd) {
        case HelloDispatcherReq::kCommand:
            return retCodeAnswer<HelloDispatcherRsp>(helloCode);
        case DownloadUpdateReq::kCommand:
            return retCodeAnswer<DownloadUpdateRsp>(0);
        case DownloadUpdateReqV2::kCommand:
            return retCodeAnswer<DownloadUpdateRspV2>(0);
        case FileSyncReq::kCommand:
            return retCodeAnswer<FileSyncRsp>(0);
        case FileSyncReqV2::kCommand:
            return retCodeAnswer<FileSyncRspV2>(0);
        case DeleteFileUpdateReq::kCommand:
            return retCodeAnswer<DeleteFileUpdateRsp>(0);
        case ReportFileInfoReq::kCommand: {
            ReportFileInfoRsp rsp;
            return frameOf(rsp);
        }
    }
    return std::string();
}

Reply answerAll(const Request& r, size_t) {
    std::string a = answerTo(r.cmd);
    return a.empty() ? Reply::silence() : Reply::send(a);
}

uint32_t lo(int n) {
    return Utils::ipFromOctets(127, 0, 0, static_cast<uint8_t>(n));
}

class DistributionShortLink : public ::testing::Test {
protected:
    void SetUp() override {
        TimerPool::createInstance();
        ConfigMgr::create();
        SdkInfo::create();
        SdkInfo::instance()->setPeerid(0x554433221100ull);
        ASSERT_EQ(zelNetMod::NetModStart(), 0);
        m_trans = TransThread::create();
        for (int i = 0; i < 3; ++i) {
            m_servers[i].reset(new ScriptedFrameServer(answerAll, 0x7F000001u + i));
            ASSERT_TRUE(m_servers[i]->ok()) << "127.0.0." << i + 1;
        }
        m_mgr.reset(new DistributionMgr());
        m_mgr->setAddrListRequest([this] { ++m_listRequests; });
        m_mgr->init();
    }
    void TearDown() override {
        m_mgr.reset();
        for (auto& s : m_servers)
            s.reset();
        zelNetMod::NetModStop();
        TransThread::release();
        SdkInfo::release();
        ConfigMgr::release();
        TimerPool::releaseInstance();
    }

    TrackerSvrInfo entry(int server) {
        TrackerSvrInfo t;
        t.ip = lo(server + 1);
        // Twice: the link's own retry on "another port" reaches it again.
        t.ports = {m_servers[server]->port(), m_servers[server]->port()};
        return t;
    }
    std::vector<TrackerSvrInfo> allThree() { return {entry(0), entry(1), entry(2)}; }

    bool pumpUntil(const std::function<bool()>& cond, int ms = 10000) {
        return support::waitUntil(
            [&] {
                if (cond())
                    return true;
                m_trans->onThreadRun(Utils::getTickCount());
                return cond();
            },
            ms);
    }
    TcpLink* tcp() { return m_mgr->getLink()->getTcpLink(); }
    ShortLinkHelper* helper() { return m_mgr->getShortLinkHepler(); }
    bool closed() { return tcp()->getLinkStatus() == LINK_STATUS_CLOSED; }
    bool ready() { return tcp()->isLinkReady(); }
    ScriptedFrameServer& server(int i) { return *m_servers[i]; }
    bool used(int server) {
        NetAddr* a = m_mgr->getLink()->getIpMgr()->find(lo(server + 1));
        return a != nullptr && a->used;
    }

    TransThread* m_trans = nullptr;
    std::unique_ptr<ScriptedFrameServer> m_servers[3];
    std::unique_ptr<DistributionMgr> m_mgr;
    int m_listRequests = 0;
};

TEST_F(DistributionShortLink, QueuedMessagesGoOutInOrderAndTheLinkClosesAfterTheLastAnswer) {
    m_mgr->getLink()->onUpdateAddr(allThree());
    // The new list opens the link; messages sent meanwhile wait for it.
    ASSERT_TRUE(tcp()->isLinkOpening());
    m_mgr->sendHelloReq(5, 1);
    m_mgr->sendDownloadUpdateReq(kRes, 0, "ok");
    m_mgr->sendFileSyncReqV2(kRes, 1);
    EXPECT_FALSE(helper()->isMessageQueueEmpty());
    ASSERT_TRUE(pumpUntil([&] { return server(0).requests().size() == 3 && closed(); }));
    ASSERT_TRUE(pumpUntil([&] { return server(0).closedByClient() == 1; }));
    auto reqs = server(0).requests();
    EXPECT_EQ(reqs[0].cmd, HelloDispatcherReq::kCommand);
    EXPECT_EQ(reqs[1].cmd, DownloadUpdateReq::kCommand);
    EXPECT_EQ(reqs[2].cmd, FileSyncReqV2::kCommand);
    EXPECT_EQ(reqs[0].conn, reqs[2].conn);
    EXPECT_TRUE(helper()->isCanClose());
    EXPECT_EQ(server(1).accepted() + server(2).accepted(), 0);
    EXPECT_FALSE(used(0));

    // The next message opens a new connection to the same dispatcher.
    m_mgr->sendHelloReq(10, 2);
    ASSERT_TRUE(pumpUntil([&] { return server(0).requests().size() == 4 && closed(); }));
    EXPECT_EQ(server(0).accepted(), 2);
    EXPECT_NE(m_mgr->getLastStamp(), 0u);
}

// A frame or answer the client cannot use drops the connection and opens it
// again to the same dispatcher; the request stays counted.
TEST_F(DistributionShortLink, FaultyAnswersReconnectToTheSameAddress) {
    struct Case {
        const char* name;
        std::string answer;
    };
    std::string badEnd = answerTo(HelloDispatcherReq::kCommand);
    badEnd.back() = 0x04;
    ListRouterTaskUpdateReq unknownToNode;  // a command the node never receives
    GetFileInfoReq inventoryOrder;
    HelloDispatcherRsp shortHello;
    std::string cut = frameOf(shortHello);
    cut.erase(15, 4);  // the string's length field only: the body runs short
    cut[4] = static_cast<char>(cut.size());
    const std::vector<Case> cases = {
        {"hello refused", answerTo(HelloDispatcherReq::kCommand, 1)},
        {"command not in the table", frameOf(unknownToNode)},
        {"hello answer that does not decode", cut},
        {"frame without its end mark", badEnd},
        {"an order the node does not carry out yet", frameOf(inventoryOrder)},
    };
    bool fresh = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!fresh) {
            TearDown();
            SetUp();
        }
        fresh = false;
        bool first = true;
        server(0).setScript([&](const Request& r, size_t) {
            if (first) {
                first = false;
                return Reply::send(c.answer);
            }
            return answerAll(r, 0);
        });
        m_mgr->getLink()->onUpdateAddr(allThree());
        m_mgr->sendHelloReq(5, 1);
        ASSERT_TRUE(pumpUntil([&] { return server(0).accepted() == 2 && ready(); }));
        EXPECT_EQ(server(1).accepted() + server(2).accepted(), 0);
        EXPECT_FALSE(used(0));
        EXPECT_FALSE(helper()->isCanClose()) << "the hello stays outstanding";
        EXPECT_EQ(m_mgr->getLastStamp(), 0u);
        // A good exchange on the new connection counts one down: the lost
        // hello keeps the connection open.
        m_mgr->sendHelloReq(10, 2);
        ASSERT_TRUE(pumpUntil([&] { return m_mgr->getLastStamp() != 0; }));
        EXPECT_TRUE(ready());
        EXPECT_FALSE(helper()->isCanClose());
    }
}

TEST_F(DistributionShortLink, AFrameTheHandlerRefusesReopensWithoutMarkingTheAddress) {
    m_mgr->getLink()->onUpdateAddr(allThree());
    ASSERT_TRUE(pumpUntil([&] { return ready(); }));
    const std::string good = answerTo(HelloDispatcherReq::kCommand);
    std::string noEnd = good;
    noEnd.back() = 0x00;
    for (const std::string& f : {good.substr(0, 15), noEnd}) {
        m_mgr->getProtocolHandler()->handle(f.data(), static_cast<uint32_t>(f.size()), 0, tcp(), 1);
        // Closed and opened again on the same address, nothing counted.
        EXPECT_TRUE(tcp()->isLinkOpening());
        EXPECT_FALSE(used(0));
        EXPECT_EQ(m_mgr->getLastStamp(), 0u);
        ASSERT_TRUE(pumpUntil([&] { return ready(); }));
    }
    // The client may see its connection up before the server thread has
    // counted the accept.
    ASSERT_TRUE(pumpUntil([&] { return server(0).accepted() >= 3; }));
    EXPECT_EQ(server(0).accepted(), 3);
    // The list router task order is accepted unread and counts as handled.
    ListRouterTaskReq order;
    const std::string o = frameOf(order);
    m_mgr->getProtocolHandler()->handle(o.data(), static_cast<uint32_t>(o.size()), 0, tcp(), 77);
    EXPECT_EQ(m_mgr->getLastStamp(), 77u);
    EXPECT_TRUE(closed()) << "nothing outstanding";
    EXPECT_EQ(m_mgr->getProtocolHandler()->commands(),
              (std::vector<uint16_t>{9401, 9404, 9405, 9408, 9410, 9411, 9413, 9416, 9417, 9420,
                                     9422, 9424, 9425, 9427}));
}

TEST_F(DistributionShortLink, AFailedAddressIsMarkedAndTheNextOneTakesOver) {
    TrackerSvrInfo dead;
    dead.ip = lo(2);
    dead.ports = {support::deadTcpPort(), support::deadTcpPort()};
    m_servers[1].reset();
    m_mgr->getLink()->onUpdateAddr({dead, entry(2)});
    m_mgr->sendHelloReq(5, 1);
    ASSERT_TRUE(pumpUntil([&] { return server(2).accepted() == 1 && ready(); }));
    EXPECT_TRUE(used(1));
    // The failure dropped the queued hello: nothing is sent or outstanding.
    EXPECT_TRUE(helper()->isCanClose());
    EXPECT_TRUE(helper()->isMessageQueueEmpty());
    EXPECT_TRUE(server(2).requests().empty());
    EXPECT_EQ(m_listRequests, 0);
}

TEST_F(DistributionShortLink, WithEveryAddressUsedTheListIsRenewedThroughTheLoginClient) {
    m_mgr->getLink()->onUpdateAddr({entry(0), entry(1)});
    // A list while addresses are unused changes nothing.
    m_mgr->getLink()->onUpdateAddr({entry(2)});
    EXPECT_EQ(m_mgr->getLink()->getIpMgr()->size(), 2u);
    ASSERT_TRUE(pumpUntil([&] { return ready(); }));

    // Silence moves on twice: first to the second address, then nothing is left.
    uint32_t t = 100000;
    m_mgr->checkDistribution(5, t);
    m_mgr->checkDistribution(10, t + 20000);
    EXPECT_TRUE(used(0));
    ASSERT_TRUE(pumpUntil([&] { return server(1).accepted() == 1 && ready(); }));
    EXPECT_EQ(m_listRequests, 0);
    m_mgr->checkDistribution(15, t + 40000);
    EXPECT_EQ(m_listRequests, 1);
    EXPECT_TRUE(m_mgr->getLink()->getIpMgr()->empty());
    EXPECT_TRUE(closed());

    // The next list is taken and opened at once.
    m_mgr->getLink()->onUpdateAddr({entry(2)});
    m_mgr->sendHelloReq(20, 3);
    ASSERT_TRUE(pumpUntil([&] { return server(2).requests().size() == 1 && closed(); }));
    EXPECT_EQ(server(0).requests().size() + server(1).requests().size(), 0u);
}

TEST_F(DistributionShortLink, AnEntryWithoutPortsOrAddressIsSkipped) {
    TrackerSvrInfo noPorts = entry(0);
    noPorts.ports.clear();
    TrackerSvrInfo zero = entry(1);
    zero.ip = 0;
    m_mgr->getLink()->onUpdateAddr({noPorts, zero, entry(2)});
    EXPECT_EQ(m_mgr->getLink()->getIpMgr()->size(), 1u);
    ASSERT_TRUE(pumpUntil([&] { return server(2).accepted() == 1 && ready(); }));
    // An empty list changes nothing.
    m_mgr->getLink()->onUpdateAddr({});
    EXPECT_EQ(m_mgr->getLink()->getIpMgr()->size(), 1u);
}

// Name resolution (nothing in the node starts it): resolved addresses get
// the six dispatcher ports, and only an empty list takes them.
TEST_F(DistributionShortLink, ResolvedAddressesFillOnlyAnEmptyList) {
    DistributionLink* link = m_mgr->getLink();
    link->onDnsResolved(distributionDomain(), {});
    EXPECT_TRUE(link->getIpMgr()->empty());
    link->onDnsResolved(distributionDomain(), {lo(2), lo(3)});
    EXPECT_EQ(link->getIpMgr()->size(), 2u);
    EXPECT_EQ(link->getCurAddr().ip, lo(2));
    EXPECT_EQ(link->getCurAddr().tcpPorts, std::vector<uint16_t>(std::begin(DISTRIBUTION_PORTS_ARR),
                                                                 std::end(DISTRIBUTION_PORTS_ARR)));
    EXPECT_TRUE(tcp()->isLinkOpening());
    link->onDnsResolved(distributionDomain(), {lo(1)});
    EXPECT_EQ(link->getIpMgr()->size(), 2u);
    EXPECT_EQ(link->getIpMgr()->find(lo(1)), nullptr);
}

// The disk-write thread reports deletions and evictions while the protocol
// thread runs the client: the reports are handed over and leave complete
// and in order.
TEST(DistributionCrossThread, ReportsFromAnotherThreadAreHandedToTheProtocolThread) {
    support::ProtocolThreadLab lab;
    ConfigMgr::create();
    SdkInfo::create();
    SdkInfo::instance()->setPeerid(0x554433221100ull);
    ScriptedFrameServer srv(answerAll, 0x7F000001u);
    ASSERT_TRUE(srv.ok());
    std::unique_ptr<DistributionMgr> mgr;
    lab.run([&] {
        mgr.reset(new DistributionMgr());
        mgr->setPoster(
            [](std::function<void()> fn) { TransThread::instance()->post(std::move(fn)); });
        mgr->init();
        TrackerSvrInfo t;
        t.ip = lo(1);
        t.ports = {srv.port()};
        mgr->getLink()->onUpdateAddr({t});
    });
    constexpr int kRounds = 5;
    constexpr int kResults = 20;  // more than one 512-byte message holds
    {
        support::JoiningThread diskWriter([&] {
            for (int round = 0; round < kRounds; ++round) {
                std::vector<SingleDeleteFileRsp> results;
                for (int i = 0; i < kResults; ++i) {
                    std::string id = kRes;
                    id[39] = static_cast<char>('a' + i);
                    results.push_back({id, -i, ""});
                }
                mgr->sendDeleteFileUpdateReq(1000 + round, results);
                mgr->sendFileSyncReqV2(kRes, 3);
            }
        });
    }
    ASSERT_TRUE(support::waitUntil(
        [&] { return srv.requests(FileSyncReqV2::kCommand).size() == kRounds; }));
    ASSERT_TRUE(lab.waitUntil([&] { return mgr->getShortLinkHepler()->isCanClose(); }));
    std::vector<Request> reqs = srv.requests();
    int round = 0;
    int next = 0;
    for (const Request& r : reqs) {
        if (r.cmd == FileSyncReqV2::kCommand) {
            EXPECT_EQ(next, kResults) << "an eviction overtook a deletion report";
            ++round;
            next = 0;
            continue;
        }
        ASSERT_EQ(r.cmd, DeleteFileUpdateReq::kCommand);
        DeleteFileUpdateReq m;
        ASSERT_EQ(m.decode(reinterpret_cast<const unsigned char*>(r.frame.data()),
                           static_cast<int>(r.frame.size())),
                  0);
        EXPECT_EQ(m.taskId, static_cast<uint64_t>(1000 + round));
        for (const auto& e : m.results)
            EXPECT_EQ(e.result, -next++);
    }
    EXPECT_EQ(round, kRounds);
    lab.run([&] { mgr.reset(); });
    SdkInfo::release();
    ConfigMgr::release();
}

}  // namespace
}  // namespace zel_ru2d
