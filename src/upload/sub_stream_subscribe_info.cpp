/*
 * Serves one peer's range request as a substream of fixed-size packets, read from the local file
 * cache and sent by the worker that owns it. updateSubscribeInfo sets the range. Each send pass
 * then calls checkSendData for in-order first-time packets and checkResendPackets for ids that
 * acknowledgements queued through addResendPackets. Counters collect per substream and move into
 * the SendPass (passStats) or straight to statistics (flushStats). isSendComplete decides when the
 * worker may delete the substream, and the destructor writes its transfer line.
 */
#include "upload/sub_stream_subscribe_info.h"

#include "base/log_file.h"
#include "base/mem_object_pool.h"
#include "base/peer_stats_id.h"
#include "base/pooled_text.h"
#include "base/str_stream.h"
#include "cache/file_local_mgr.h"
#include "core/server_config.h"
#include "protocol/node/peer_msgs.h"
#include "stats/store/transfer_log_field.h"
#include "upload/upload_services.h"

namespace zel_ru2d {

// A value goes to the first bucket whose threshold is at least the value; the last threshold is
// the largest 32-bit value, so every value finds a bucket.
const uint32_t SubStreamSubscribeInfo::kThresholdArray[kBuckets] = {
    10, 20, 40, 80, 100, 200, 400, 800, 1000, 4294967295u};

namespace {

using ull = unsigned long long;

}  // namespace

SubStreamSubscribeInfo::SubStreamSubscribeInfo(FileLocalMgr* fileLocalMgr,
                                               const UploadServices* services)
    : m_fileLocalMgr(fileLocalMgr), m_services(services) {
    // Both stamps start at creation, so the first packet's interval measures the wait from
    // creation to the first send.
    m_startStamp = m_services->now();
    m_lastSendStamp = m_startStamp;
}

SubStreamSubscribeInfo::~SubStreamSubscribeInfo() {
    // Counters not yet moved into a pass are flushed first; then every deleted substream, finished
    // or not, writes its transfer line.
    flushStats();
    uniLog();
}

int SubStreamSubscribeInfo::updateSubscribeInfo(const PeerRangeReq& req) {
    m_peerId = req.srcPeerId;
    // The held cache block belongs to the old resource, so it is released before the resource
    // changes.
    if (m_resId != req.m_resId)
        m_hold.release();
    m_resId = req.m_resId;
    m_requestId = req.m_requestId;
    m_taskId = req.m_taskId;
    m_ranges = req.m_ranges;
    m_filename = req.m_filename;
    // Only the last range's bounds survive the loop: a request with several ranges is served for
    // its last one.
    for (const auto& range : m_ranges) {
        m_rangeStart = range.first;
        m_rangeEnd = range.second;
    }
    // ceil((end - start + 1) / 1024) without overflowing at the top of the
    // 64-bit range; admission refuses reversed ranges.
    m_packetNum = m_rangeEnd >= m_rangeStart ? (m_rangeEnd - m_rangeStart) / kPacketSize + 1 : 0;
    // Example: range 0..8191 gives 8191 / 1024 + 1 = 8 packets; 0..1023 gives 1.
    m_curStreamNum = 1.0;
    return 0;
}

// Example: range 0..2999 has 3 packets, sizes 1024, 1024 and 3000 - 2048 = 952; an index past the
// last gives 0.
uint32_t SubStreamSubscribeInfo::getPacketSize(uint64_t i) const {
    if (i >= m_packetNum)
        return 0;
    if (i + 1 < m_packetNum)
        return kPacketSize;
    return static_cast<uint32_t>(m_rangeEnd + 1 - m_rangeStart - i * kPacketSize);
}

// A pass of its own for callers without a worker batch: its counters reach statistics when it
// ends.
int SubStreamSubscribeInfo::checkSendData() {
    SendPass pass;
    pass.now = m_services->now();
    int done = checkSendData(pass);
    pass.flushStats();
    return done;
}

// Asks the hold to prefetch one pass's worth of packets, starting at the next first-time packet's
// offset.
void SubStreamSubscribeInfo::prefetchNext() const {
    if (m_nextPacketId < m_packetNum)
        m_hold.prefetch(static_cast<long long>(m_rangeStart + m_nextPacketId * kPacketSize),
                        static_cast<long long>(kFirstSendsPerPass * kPacketSize));
}

int SubStreamSubscribeInfo::checkSendData(SendPass& pass) {
    // The pass's one tick stands for every packet of the pass: they leave
    // together in the pass's batch anyway.
    const uint32_t now = pass.now;
    // At most kFirstSendsPerPass new packets per call; the rest wait for later passes.
    for (uint32_t n = 0; n < kFirstSendsPerPass && m_nextPacketId < m_packetNum; ++n) {
        sendData(m_nextPacketId, false, &pass);
        // The check keeps a clock that reads earlier than the last send from wrapping into a huge
        // interval. Example: created at 990, pass at 1000: the first packet records 10, the next
        // in the same pass 0.
        uint32_t interval = m_lastSendStamp < now ? now - m_lastSendStamp : 0;
        logDistribute(m_intervalDis, interval);
        m_statSendTime += interval;
        if (m_nextPacketId == 0) {
            m_firstPktTime = interval;
            statFirstPacket(interval);
        }
        m_lastSendStamp = now;
        // The position advances whether or not the packet could be read: a
        // packet that failed is left to the peer's acknowledgements.
        ++m_nextPacketId;
    }
    // m_sendFinished keeps the finish stamp and the speed statistic to the first pass that reaches
    // the end.
    if (m_nextPacketId == m_packetNum && m_sendFinished == 0) {
        m_finishStamp = now;
        statRangeDownSpeed(m_finishStamp >= m_startStamp ? m_finishStamp - m_startStamp : 0);
        m_sendFinished = 1;
    }
    passStats(pass);
    // A return of 1 means every first-time packet went out; resends may still be queued.
    return m_nextPacketId >= m_packetNum ? 1 : 0;
}

// Zeroing here keeps flushStats in the destructor from counting the same packets again.
void SubStreamSubscribeInfo::passStats(SendPass& pass) {
    pass.statSent += m_statSent;
    pass.statResent += m_statResent;
    pass.statBytes += m_statBytes;
    pass.statSendTime += m_statSendTime;
    m_statSent = 0;
    m_statResent = 0;
    m_statBytes = 0;
    m_statSendTime = 0;
}

void SubStreamSubscribeInfo::sendData(uint64_t i, bool isResend, SendPass* pass) {
    uint64_t offset = m_rangeStart + i * kPacketSize;
    uint64_t length = kPacketSize;
    if (i + 1 == m_packetNum)
        length = m_rangeEnd + 1 - m_rangeStart - i * kPacketSize;
    // A length above one packet is counted as a failed send and logged, and nothing is sent.
    if (length > kPacketSize) {
        upload::statInc(PS_UP_UDP_PACKET_FAIL_SEND);
        ZEL_LOG(0, TRANS_LOG_ERROR, "[p2pData]",
                "sendData from %llu to %llu fileName %s taskId %u requestId %u m_packetNum %llu, "
                "m_rangeStart %llu, m_rangeEnd %llu, packetId %u, datalen %llu is biger than "
                "packet size %u, ",
                static_cast<ull>(upload::myPeerId()), static_cast<ull>(m_peerId), m_resId.c_str(),
                m_taskId, m_requestId, static_cast<ull>(m_packetNum),
                static_cast<ull>(m_rangeStart), static_cast<ull>(m_rangeEnd),
                static_cast<unsigned>(i), static_cast<ull>(length), kPacketSize);
        return;
    }
    // One data packet per worker thread, reused from packet to packet: its
    // strings and frame buffer keep their room, so a packet costs no heap
    // allocation.
    thread_local PeerPacketData packet;
    // The packet is reused across substreams, so every header field is set again for each send.
    packet.seq = 0;
    packet.peerId = upload::myPeerId();
    packet.taskId = m_taskId;
    packet.requestId = m_requestId;
    packet.fileName = m_resId;
    packet.offset = offset;
    packet.m_flags = isResend ? 1 : 0;
    packet.checkSum = 0;
    packet.isResend = false;
    // Within a send pass the frame is written straight into the next
    // datagram of the worker's send batch, and the payload read from the
    // cache straight behind its header: the payload's one copy. Where the
    // batch has no room for it, the payload is read into the packet, which
    // the send path encodes and copies on.
    uint32_t room = 0;
    // A slot exists only inside a pass; room receives the space left in it.
    unsigned char* slot =
        pass != nullptr ? reinterpret_cast<unsigned char*>(pass->slot(*m_services, m_peerId, room))
                        : nullptr;
    PeerPacketData::Around around;
    if (slot != nullptr)
        around = packet.encodeAround(slot, room, static_cast<uint32_t>(length));
    char* payload;
    // A frame length of 0 means the frame was not written in place, so the payload goes into the
    // packet's own buffer.
    if (around.frameLength != 0) {
        payload = reinterpret_cast<char*>(slot + around.payloadAt);
    } else {
        packet.data.resize(static_cast<size_t>(length));
        payload = &packet.data[0];
    }
    unsigned int readUse = 0;
    // First-time packets go through the range in order and keep their
    // block; a resend elsewhere in the range reads without moving it.
    FileLocalCacheMgr::BlockHold* hold =
        !isResend || m_hold.covers(static_cast<long long>(offset)) ? &m_hold : nullptr;
    // Without a file manager the result is negative and handled as a failed read.
    long long r = m_fileLocalMgr != nullptr
                      ? m_fileLocalMgr->readData(m_resId, payload, static_cast<long long>(length),
                                                 static_cast<long long>(offset), readUse, hold)
                      : -20007;
    logDistribute(m_readUseDis, readUse);
    if (r < 0)
        upload::errorCode(static_cast<int32_t>(r));
    // A short or failed read leaves m_dataSize and the send counters unchanged; the packet is not
    // sent.
    if (r != static_cast<long long>(length)) {
        // A datagram written in place but not committed is not sent.
        upload::statInc(PS_UP_UDP_PACKET_FAIL_SEND);
        logReadFailure(i, r, length);
        return;
    }
    m_dataSize += length;
    if (around.frameLength != 0) {
        // When the batch refuses the slot, the payload is copied into the packet and sent through
        // the pass's ordinary path.
        if (!pass->commitSlot(*m_services, m_peerId, around.frameLength)) {
            // The batch would not take it now: the ordinary way, as if
            // read into the packet.
            packet.data.assign(payload, static_cast<size_t>(length));
            pass->send(*m_services, m_peerId, packet);
        }
    } else if (pass != nullptr) {
        pass->send(*m_services, m_peerId, packet);
    } else {
        m_services->send(m_peerId, packet);
    }
    ++m_sendCnt;
    if (isResend)
        ++m_resendCnt;
    ++m_statSent;
    if (isResend)
        ++m_statResent;
    m_statBytes += length;
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[p2pData]",
            "sendData from %llu to %llu fileName %s taskId %u requestId %u isResend %d dataSize %d "
            "checkSum %u packetId %u offset %llu m_flags %hu lastSendStamp %u",
            static_cast<ull>(packet.peerId), static_cast<ull>(m_peerId), m_resId.c_str(), m_taskId,
            m_requestId, isResend ? 1 : 0, static_cast<int>(length), packet.checkSum,
            static_cast<unsigned>(i), static_cast<ull>(offset),
            static_cast<unsigned short>(packet.m_flags), m_lastSendStamp);
    // The info-level line is written only for the first and the last packet of the range.
    if (i == 0 || i + 1 == m_packetNum) {
        ZEL_LOG(0, TRANS_LOG_INFO, "[p2pData]",
                "sendData from %llu to %llu fileName %s taskId %u requestId %u isResend %d "
                "dataSize %d checkSum %u packetId %u offset %llu m_flags %hu lastSendStamp %u",
                static_cast<ull>(packet.peerId), static_cast<ull>(m_peerId), m_resId.c_str(),
                m_taskId, m_requestId, isResend ? 1 : 0, static_cast<int>(length), packet.checkSum,
                static_cast<unsigned>(i), static_cast<ull>(offset),
                static_cast<unsigned short>(packet.m_flags), m_lastSendStamp);
    }
}

void SubStreamSubscribeInfo::logReadFailure(uint64_t i, long long got, uint64_t length) {
    ++m_readFailures;
    ++m_readFailUnlogged;
    // What cannot be read now is rarely readable for the next packet: a file
    // that shrank under a running substream would write a line per packet.
    const uint32_t now = m_services->now();
    // Unsigned subtraction keeps the one-second limit right across a clock wrap. The next line
    // reports, in m_readFailUnlogged, the failures since the last line.
    if (m_readFailLogged && now - m_readFailLogStamp < 1000)
        return;
    ZEL_LOG(0, TRANS_LOG_ERROR, "[p2pData]",
            "sendData from %llu to %llu fileName %s taskId %u requestId %u m_packetNum %llu, "
            "m_rangeStart %llu, m_rangeEnd %llu, packetId %u, readLen %lld is not equal with "
            "dataLen %lld, failed reads %u",
            static_cast<ull>(upload::myPeerId()), static_cast<ull>(m_peerId), m_resId.c_str(),
            m_taskId, m_requestId, static_cast<ull>(m_packetNum), static_cast<ull>(m_rangeStart),
            static_cast<ull>(m_rangeEnd), static_cast<unsigned>(i), got,
            static_cast<long long>(length), m_readFailUnlogged);
    m_readFailLogged = true;
    m_readFailLogStamp = now;
    m_readFailUnlogged = 0;
}

// Nothing to add: no statistics calls. Normal sends are the sent count minus resends.
void SubStreamSubscribeInfo::flushStats() {
    if (m_statSent == 0 && m_statSendTime == 0)
        return;
    upload::statInc(PS_UP_UDP_PACKET_TOTAL_SEND, m_statSent);
    upload::statInc(PS_UP_UDP_PACKET_RESEND, m_statResent);
    upload::statInc(PS_UP_UDP_PACKET_NOMAL_SEND, m_statSent - m_statResent);
    upload::statInc(PS_UP_UDP_PACKET_DATA_SIZE, m_statBytes);
    upload::statInc(PS_UP_UDP_PACKET_SEND_TOTAL_TIME, m_statSendTime);
    m_statSent = 0;
    m_statResent = 0;
    m_statBytes = 0;
    m_statSendTime = 0;
}

// A resend pass of its own, capped at max packets.
void SubStreamSubscribeInfo::checkResendPackets(uint32_t max) {
    SendPass pass;
    pass.now = m_services->now();
    pass.maxResend = max;
    checkResendPackets(pass);
    pass.flushStats();
}

void SubStreamSubscribeInfo::checkResendPackets(SendPass& pass) {
    const uint32_t max = pass.maxResend;
    uint32_t taken = 0;
    // The set is ordered, so the lowest packet ids go first.
    while (!m_resendPackets.empty()) {
        uint64_t p = *m_resendPackets.begin();
        ZEL_LOG(0, TRANS_LOG_DEBUG, "[p2pData]",
                "checkResendPackets send to %llu fileName %s requestId %u packetId %u",
                static_cast<ull>(m_peerId), m_resId.c_str(), m_requestId, static_cast<unsigned>(p));
        if (p >= m_packetNum) {
            upload::errorCode(-20300);
            ZEL_LOG(0, TRANS_LOG_DEBUG, "[p2pData]",
                    "checkResendPackets error packetId %u is bigger than packetNum %u",
                    static_cast<unsigned>(p), static_cast<unsigned>(m_packetNum - 1));
        } else {
            sendData(p, true, &pass);
        }
        // Each taken id is erased whether it was sent or rejected, so a failed resend is not tried
        // again until an acknowledgement names it anew.
        m_resendPackets.erase(p);
        // taken is already 1 at the first check, so a max of 0 still sends one packet.
        if (++taken >= max)
            break;
    }
    passStats(pass);
}

void SubStreamSubscribeInfo::addResendPackets(const std::set<uint16_t>& ids) {
    // A 16-bit index names the packet of that index nearest below the send
    // position (past 65535 packets the index wraps); in the first window it
    // may also name a packet not sent once yet, which then goes out as a
    // resend. Only an index that names no packet of the range is dropped.
    const uint64_t lastSent = m_nextPacketId > 0 ? m_nextPacketId - 1 : 0;
    for (uint16_t id : ids) {
        // Example: last sent 70000 and index 5 give 65541. Index 8192 first gives 73728, which is
        // past the last sent, so it becomes 8192. In the first window, last sent 10 and index 20
        // give 20, sent as a resend if the range has it.
        uint64_t p = (lastSent & ~static_cast<uint64_t>(0xFFFF)) | id;
        if (p > lastSent && p >= 0x10000)
            p -= 0x10000;
        if (p >= m_packetNum) {
            upload::errorCode(-20300);
            continue;
        }
        m_resendPackets.insert(p);
    }
}

bool SubStreamSubscribeInfo::isSendComplete(uint32_t now) {
    // A substream with first-time packets or resends still due is never complete.
    if (m_nextPacketId != m_packetNum || !m_resendPackets.empty())
        return false;
    uint32_t resendTime = upload::serverKey(ServerConfig::KEY_UPLINK_RESEND_TIME);
    // Complete only strictly after the last send plus the resend time. Example: last send 1100 and
    // resend time 500 give false at 1600 (diff 0) and true at 1601. A diff above 2147483646 is
    // taken as a time before the deadline across a wrap.
    uint32_t diff = now - (m_lastSendStamp + resendTime);
    if (diff < 1 || diff > 2147483646u)
        return false;
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[p2p]",
            "sendComplete, peerId %llu requestId %u, nextPacketId %u packetNum %u now %u "
            "lastSendStamp %u time %u",
            static_cast<ull>(m_peerId), m_requestId, static_cast<unsigned>(m_nextPacketId),
            static_cast<unsigned>(m_packetNum), now, m_lastSendStamp, resendTime);
    return true;
}

void SubStreamSubscribeInfo::statFirstPacket(uint32_t ms) {
    upload::statInc(PS_FIRST_PACKET_CNT);
    upload::statInc(PS_FIRST_PACKET_TIME, ms);
    // Example: 7 ms counts in the up-to-10 bucket, 5 ms in the below-6 bucket.
    uint32_t bucket = ms <= 5     ? PS_FIRST_PACKET_LT_6
                      : ms <= 10  ? PS_FIRST_PACKET_LE_10
                      : ms <= 20  ? PS_FIRST_PACKET_LE_20
                      : ms <= 50  ? PS_FIRST_PACKET_LE_50
                      : ms <= 100 ? PS_FIRST_PACKET_LE_100
                                  : PS_FIRST_PACKET_GT_100;
    upload::statInc(bucket);
}

void SubStreamSubscribeInfo::statRangeDownSpeed(uint32_t ms) {
    // A zero duration is skipped, which avoids dividing by zero and leaves m_speed as it was.
    if (ms == 0)
        return;
    uint64_t bytes = m_rangeEnd - m_rangeStart;
    // Bytes per millisecond scaled to KiB/s, using end - start without the +1. Example: range
    // 0..1048575 over 1000 ms gives 1048575 * 1000 / 1024000 = 1023.
    m_speed = static_cast<uint32_t>(bytes * 1000 / (static_cast<uint64_t>(ms) * 1024));
    upload::statInc(PS_RANGE_SPEED_CNT);
    upload::statInc(PS_RANGE_SPEED_TOTAL, static_cast<uint64_t>(m_speed) * 8);
    uint32_t bucket = m_speed <= 50   ? PS_RANGE_SPEED_LE_50
                      : m_speed <= 70 ? PS_RANGE_SPEED_LE_70
                      : m_speed <= 90 ? PS_RANGE_SPEED_LE_90
                                      : PS_RANGE_SPEED_GT_90;
    upload::statInc(bucket);
}

void SubStreamSubscribeInfo::logDistribute(uint64_t (&dis)[kBuckets], uint32_t value) {
    size_t b = 0;
    // Example: 15 lands in bucket 1 (threshold 20), 0 in bucket 0, 5000 in the last bucket.
    while (b + 1 < kBuckets && value > kThresholdArray[b])
        ++b;
    ++dis[b];
}

void SubStreamSubscribeInfo::writeDistribution(PooledText& text, const uint64_t (&dis)[kBuckets]) {
    // Writes "threshold:count," only for buckets with a count; each count is cut to 32 bits.
    for (size_t b = 0; b < kBuckets; ++b) {
        if (dis[b] != 0)
            *text << kThresholdArray[b] << ":" << static_cast<uint32_t>(dis[b]) << ",";
    }
}

// sendUse stays 0 until the last first-time packet set the finish stamp.
std::string SubStreamSubscribeInfo::summaryText() const {
    PooledText text;
    *text << "peerId:" << static_cast<ull>(m_peerId) << " requestId:" << m_requestId
          << " taskId:" << m_taskId << " pktCnt:" << static_cast<ull>(m_packetNum)
          << " sendCnt:" << m_sendCnt << " resendCnt:" << m_resendCnt
          << " startStamp:" << m_startStamp << " finishStamp:" << m_finishStamp
          << " sendUse:" << (m_finishStamp != 0 ? m_finishStamp - m_startStamp : 0u)
          << " firstPkt: " << m_firstPktTime << " intervalDis:[";
    writeDistribution(text, m_intervalDis);
    *text << "]"
          << " readUseDis:[";
    writeDistribution(text, m_readUseDis);
    *text << "]";
    return std::string((*text).str());
}

// Writes the "rangeReq summary" line with the summary text.
void SubStreamSubscribeInfo::checkPrintLog() {
    std::string text = summaryText();
    mediaLog(0, TRANS_LOG_INFO, "%s [%s-%d] [wind] rangeReq summary %s ",
             logLevelWord(TRANS_LOG_INFO), __FUNCTION__, __LINE__, text.c_str());
}

std::string SubStreamSubscribeInfo::transferLine(uint64_t seq) const {
    uint32_t rtt = 0;
    uint32_t loss = 0;
    // A missing or failing net-info callback counts an error code and writes rtt and loss as 0.
    if (!m_services->peerNetInfo || !m_services->peerNetInfo(m_peerId, rtt, loss)) {
        upload::errorCode(-20400);
        rtt = 0;
        loss = 0;
    }
    // Without a NAT-type callback the field is 0.
    uint32_t nat = m_services->natType ? m_services->natType() : 0;
    // The name is the peer's own text: escaped, it stays one field.
    const std::string name = escapeLogField(m_filename);
    StrStream text(2048);
    // Comma-separated, one field per value, in a fixed order; the escaped name keeps its commas
    // from adding fields.
    text << m_resId << "," << name << "," << static_cast<ull>(m_dataSize) << ","
         << static_cast<ull>(m_rangeStart) << "," << static_cast<ull>(m_rangeEnd) << "," << m_speed
         << "," << 1 << "," << upload::myIsp() << "," << nat << "," << static_cast<ull>(seq) << ","
         << upload::myProvince() << "," << static_cast<ull>(m_peerId) << "," << rtt << "," << loss;
    return std::string(text.str());
}

void SubStreamSubscribeInfo::uniLog() {
    // The transfer line takes its sequence number from the services at the moment of logging.
    std::string line = transferLine(m_services->seq());
    ZEL_LOG(
        0, TRANS_LOG_DEBUG, "[p2p]",
        "uniLog resId %s fileName %s dataSize %llu rangeStart %llu rangeEnd %llu speed %u type up",
        m_resId.c_str(), escapeLogField(m_filename).c_str(), static_cast<ull>(m_dataSize),
        static_cast<ull>(m_rangeStart), static_cast<ull>(m_rangeEnd), m_speed);
    upload::uniLogAdd(line);
}

}  // namespace zel_ru2d
