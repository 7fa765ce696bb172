#pragma once
// One substream: an admitted range request of one peer, served by one upload
// worker. It cuts the range into numbered 1024-byte packets, reads each from
// the file cache and sends it as a PeerPacketData, two new packets per send
// pass; the peer's acknowledgements name the packets to send again. It is
// complete once every packet went out, nothing waits to be resent and the
// resend time (key 137) has passed since the last new packet. Its end always
// leaves a transfer line for the statistics.
//
// Owned by its SubscriberInfo; used on the owning worker's thread only. It
// holds the cache block its packets come from, so it must go before the file
// cache does (the workers stop before the cache goes).

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "cache/file_local_cache_mgr.h"
#include "protocol/node/msgs_fwd.h"
#include "upload/upload_services.h"

namespace zel_ru2d {

class FileLocalMgr;
class PooledText;

class SubStreamSubscribeInfo {
public:
    static constexpr uint32_t kPacketSize = 1024;
    static constexpr uint32_t kFirstSendsPerPass = 2;
    // Bucket bounds of the interval and read-time distributions (ms).
    static constexpr size_t kBuckets = 10;
    static const uint32_t kThresholdArray[kBuckets];

    SubStreamSubscribeInfo(FileLocalMgr* fileLocalMgr, const UploadServices* services);
    // Writes the transfer line.
    ~SubStreamSubscribeInfo();
    SubStreamSubscribeInfo(const SubStreamSubscribeInfo&) = delete;
    SubStreamSubscribeInfo& operator=(const SubStreamSubscribeInfo&) = delete;

    // Takes the request: serves the range with the greatest first byte.
    int updateSubscribeInfo(const PeerRangeReq& req);
    // Up to two first-time packets; 1 once every packet went out once. The
    // pass form takes its tick, route and statistics from the worker's pass;
    // the plain form reads the clock itself and counts on its own.
    int checkSendData(SendPass& pass);
    int checkSendData();
    // Asks for the bytes of the next first-time packets of a send pass to be
    // fetched into the processor's caches, where the held block has them.
    void prefetchNext() const;
    void sendData(uint64_t packetId, bool isResend, SendPass* pass = nullptr);
    // Sends the smallest waiting indices, at most max (at least one).
    void checkResendPackets(SendPass& pass);
    void checkResendPackets(uint32_t max);
    // Acknowledged gaps, as the peer's 16-bit packet indices. Each becomes the
    // most recent packet already sent with that index modulo 65536; indices of
    // packets not sent yet are ignored, so the set stays within the range.
    void addResendPackets(const std::set<uint16_t>& ids);
    bool isSendComplete(uint32_t now);

    void statFirstPacket(uint32_t ms);
    void statRangeDownSpeed(uint32_t ms);
    // Counts value in the bucket of the first bound of kThresholdArray at
    // or above it: counted every packet, so the counts are an array beside
    // the substream's other fields, not map nodes.
    static void logDistribute(uint64_t (&dis)[kBuckets], uint32_t value);
    // The summary line (completion and cancellation).
    void checkPrintLog();
    // The transfer line.
    void uniLog();
    std::string summaryText() const;
    std::string transferLine(uint64_t seq) const;

    uint64_t getPeerId() const { return m_peerId; }
    double getCurStreamNum() const { return m_curStreamNum; }
    uint32_t getRequestId() const { return m_requestId; }
    // A packet's length; 0 past the last packet.
    uint32_t getPacketSize(uint64_t i) const;
    uint64_t getLastSendPacketId() const { return m_nextPacketId > 0 ? m_nextPacketId - 1 : 0; }
    bool isNormalSendState() const { return m_nextPacketId < m_packetNum; }

    // For tests and the logs.
    uint64_t packetNum() const { return m_packetNum; }
    uint64_t nextPacketId() const { return m_nextPacketId; }
    uint64_t rangeStart() const { return m_rangeStart; }
    uint64_t rangeEnd() const { return m_rangeEnd; }
    const std::set<uint64_t>& resendPackets() const { return m_resendPackets; }
    uint32_t speed() const { return m_speed; }
    uint32_t sendCnt() const { return m_sendCnt; }
    uint32_t resendCnt() const { return m_resendCnt; }
    uint64_t dataSize() const { return m_dataSize; }
    // Reads that failed since the substream began.
    uint64_t readFailures() const { return m_readFailures; }

private:
    // A packet could not be read: one line per second at most, with the
    // failures since the last line.
    void logReadFailure(uint64_t i, long long got, uint64_t length);
    // A distribution as the summary writes it: "bound:count," for every
    // bucket counted at least once, in the order of the bounds.
    static void writeDistribution(PooledText& text, const uint64_t (&dis)[kBuckets]);
    // Hands the pass's packet counts to the statistics in one go: four
    // workers counting every packet under the store's one lock would queue
    // on it.
    void flushStats();
    // Moves what was counted into the pass's figures.
    void passStats(SendPass& pass);

    FileLocalMgr* m_fileLocalMgr;
    const UploadServices* m_services;
    // The cache block the first-time packets are read from: looked up once
    // per block, not once per packet (see FileLocalCacheMgr::BlockHold).
    FileLocalCacheMgr::BlockHold m_hold;
    uint64_t m_peerId = 0;
    std::string m_resId;
    std::string m_filename;
    uint64_t m_nextPacketId = 0;
    uint32_t m_lastSendStamp = 0;
    uint32_t m_startStamp = 0;
    uint8_t m_sendFinished = 0;
    uint32_t m_requestId = 0;
    uint32_t m_taskId = 0;
    uint64_t m_rangeStart = 0;
    uint64_t m_rangeEnd = 0;
    uint64_t m_packetNum = 0;
    double m_curStreamNum = 0;
    uint64_t m_dataSize = 0;
    uint32_t m_speed = 0;
    std::map<uint64_t, uint64_t> m_ranges;
    // Full packet numbers below m_packetNum (the peer may name packets not
    // sent once yet).
    std::set<uint64_t> m_resendPackets;
    uint32_t m_sendCnt = 0;
    uint32_t m_resendCnt = 0;
    uint32_t m_finishStamp = 0;
    uint32_t m_firstPktTime = 0;
    // Packets per bucket of kThresholdArray; a bucket with a count of 0 was
    // never counted (the summary's 32-bit counts wrap, these do not).
    uint64_t m_intervalDis[kBuckets] = {};
    uint64_t m_readUseDis[kBuckets] = {};
    uint64_t m_readFailures = 0;
    // Failed reads not yet in a line, and when the last line was written.
    uint32_t m_readFailUnlogged = 0;
    bool m_readFailLogged = false;
    uint32_t m_readFailLogStamp = 0;
    // Counted since the last flush:
    uint64_t m_statSent = 0;
    uint64_t m_statResent = 0;
    uint64_t m_statBytes = 0;
    uint64_t m_statSendTime = 0;
};

}  // namespace zel_ru2d
