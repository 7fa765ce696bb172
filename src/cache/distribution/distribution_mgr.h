#pragma once
// The node's client of the dispatcher, the server that tells the node which
// video files to fetch, which to delete, and asks for its inventory. It owns
// the dispatcher link, the protocol handler that receives the dispatcher's
// frames and the short-link bookkeeping, and every message to the dispatcher
// leaves through sendMsg(): sent at once on a ready connection, else queued
// and the connection opened. A hello goes out every tracker-ping period; when
// the dispatcher stays silent past its limit the link moves to the next
// address.
//
// Protocol thread only, except sendDeleteFileUpdateReq, sendFileSyncReqV2 and
// sendInventory, which the disk-write thread calls too: once a poster is set they hand their
// work to the protocol thread and never touch the manager's state themselves.
// The work handed over refers to the manager, so the protocol thread must not
// run again once the manager is deleted (the node deletes its managers after
// the protocol thread has stopped, which drops what is still queued).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/thread_checker.h"
#include "protocol/node/distribution_records.h"

namespace zel_ru2d {

class BaseMsg;
class DistributionLink;
class DistributionProtocolHandler;
class DnsManager;
class ShortLinkHelper;

// What the dispatcher messages report of the node that other managers know.
// A source left unset reads 0.
struct DistributionNodeInfo {
    // The node's public IPv4 address in network order (0 until known).
    std::function<uint32_t()> publicIp;
    // The NAT type detected by NAT detection, 0 to 9.
    std::function<uint8_t()> natType;
    // UPnP mapping: 0 no result yet, 1 mapped and verified, 2 failed; and
    // the NAT type measured through the mapping, reported instead when 1.
    std::function<uint8_t()> upnpResult;
    std::function<uint8_t()> upnpNatType;
};

class DistributionMgr {
public:
    // Setting 104 (seconds) read as 0 gives this hello period.
    static constexpr uint32_t kDefaultHelloPeriod = 5;
    // The silence check runs on every n-th second.
    static constexpr uint32_t kSilenceCheckEvery = 5;
    // Added to setting 104 × 1000 for the silence limit.
    static constexpr uint32_t kSilenceSlackMs = 15000;
    // Every sender reports success this way.
    static constexpr int kSent = 1;

    // Runs fn on the protocol thread (any thread may call it).
    using Poster = std::function<void(std::function<void()>)>;

    DistributionMgr();
    virtual ~DistributionMgr();

    DistributionMgr(const DistributionMgr&) = delete;
    DistributionMgr& operator=(const DistributionMgr&) = delete;

    // ---- wiring (before the protocol thread runs) ----
    void setNodeInfo(DistributionNodeInfo info) { m_nodeInfo = std::move(info); }
    // How the cross-thread senders reach the protocol thread; unset: they
    // run on the calling thread (single-threaded use and tests).
    void setPoster(Poster poster) { m_poster = std::move(poster); }
    // What the link calls when every address is used (the login client's
    // list query); unset: nothing is asked.
    void setAddrListRequest(std::function<void()> request);
    // The resolver for startDNS (not owned; null: none).
    void setDnsManager(DnsManager* dns);

    // ---- life cycle and timers ----
    // Computes the constant sequence from the peer id; after the identity.
    void init();
    void onTaskTimer(uint32_t nowTick);
    void onTimeout(uint32_t seconds, uint32_t nowTick);
    void checkDistribution(uint32_t seconds, uint32_t nowTick);
    // A dispatcher frame was handled: the silence timer restarts.
    void onDistributionRecv(uint32_t tick);

    // The connection's requests are forgotten (it closed, or is left for
    // silence): the queue and the outstanding count empty, and inventory
    // orders still walking no longer hold it.
    void resetShortLink();

    DistributionLink* getLink() const { return m_link.get(); }
    DistributionProtocolHandler* getProtocolHandler() const { return m_handler.get(); }
    ShortLinkHelper* getShortLinkHepler() const { return m_shortLinkHelper.get(); }
    uint32_t getSeq() const { return m_seq; }
    uint32_t getLastStamp() const { return m_lastStamp; }

    // Encodes and sends on the ready link, or queues and opens the link.
    // Every message sent counts one outstanding request. A message that did
    // not fit its buffer whole is dropped (false), never sent incomplete.
    bool sendMsg(BaseMsg& msg);
    // The link connected: the queued messages go out, oldest first.
    void onLinkReady();

    // ---- senders: each returns kSent ----
    int sendHelloReq(uint32_t seconds, uint32_t nowTick);
    int sendDownloadUpdateReq(const std::string& resId, int ret, const std::string& msg);
    int sendDownloadUpdateReqV2(uint64_t taskId,
                                const std::string& resId,
                                int ret,
                                const std::string& msg);
    int sendDownloadUpdateReq(const std::vector<SingleDownUpdateReq>& files);
    int sendReportFileInfoReq(const std::vector<SingleReportFileInfoReq>& files);
    // An inventory order arrived: its walk runs off this thread, and until
    // its batches are queued it holds the connection that carried it open
    // (one outstanding count), and its own count-down waits for them.
    // Returns the hold, which names the connection it was taken on.
    uint32_t holdForInventory();
    // Any thread (the disk-write thread after the inventory walk): one
    // ReportFileInfoReq per batch, in order, from the protocol thread; then
    // the order lets go of its connection and is counted down, so with
    // nothing else outstanding the connection closes once all batches but
    // the last are answered. Each call answers one holdForInventory, whose
    // hold it passes back; a hold of a connection since reset lets go of
    // nothing.
    int sendInventory(std::vector<std::vector<SingleReportFileInfoReq>> batches, uint32_t hold);
    // Any thread (eviction on the disk-write thread, peer admission here).
    int sendFileSyncReqV2(const std::string& resId, int reason);
    int sendFileSyncReq(const std::string& resId, int reason);
    int sendFileSyncReq(const std::vector<std::string>& resIds, int reason);
    int sendDeleteFileRsp(const std::vector<SingleDeleteFileRsp>& results);
    // Any thread (the disk-write thread after a deferred delete order).
    int sendDeleteFileUpdateReq(uint64_t taskId, const std::vector<SingleDeleteFileRsp>& results);
    int sendDownloadFileRsp(uint8_t reqId);
    int sendDownloadFileRspV2(uint64_t taskId);

    // The values the hello and the V2 reports carry.
    std::string wanIpText() const;
    uint8_t reportedNatType() const;

private:
    // Sends `items` in as few messages as keep every element: the whole list
    // first; a message that does not fit is split in halves, in order. An
    // element that does not fit a message alone is dropped with a log line.
    // Each message carries the sequence number, the fields fill(msg) sets and
    // its slice of the items in `list`; logSent(msg) follows each one sent.
    // An empty list goes out as one message. Returns the number sent.
    template <class Msg, class T, class Fill, class LogSent>
    int sendSplit(const std::vector<T>& items,
                  std::vector<T> Msg::*list,
                  Fill fill,
                  LogSent logSent);

    void doSendFileSyncReqV2(const std::string& resId, int reason);
    void doSendDeleteFileUpdateReq(uint64_t taskId,
                                   const std::vector<SingleDeleteFileRsp>& results);
    void doSendInventory(const std::vector<std::vector<SingleReportFileInfoReq>>& batches,
                         uint32_t hold);

    // Binds to the protocol thread on its first checked call.
    ThreadChecker m_threadChecker{ThreadChecker::Binding::OnFirstUse};

    uint32_t m_lastStamp = 0;
    uint32_t m_seq = 0;
    // Declared in construction order; destroyed link first.
    std::unique_ptr<ShortLinkHelper> m_shortLinkHelper;
    std::unique_ptr<DistributionProtocolHandler> m_handler;
    std::unique_ptr<DistributionLink> m_link;

    DistributionNodeInfo m_nodeInfo;
    Poster m_poster;
    // Inventory orders whose walk holds the current connection's count.
    uint32_t m_inventoryHolds = 0;
    // Counts the connection resets: a hold taken before one is void.
    uint32_t m_linkGeneration = 0;
};

}  // namespace zel_ru2d
