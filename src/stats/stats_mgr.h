#pragma once
// The node's statistics store. Every thread counts its work here: 64-bit
// counters named by their byte offset in the statistics block, ten sliding
// windows, the error-code histogram of the current minute and the transfer
// lines waiting for their report. The periodic reports read and clear it.
// It is also the socket engine's counter sink.
// Any thread; everything below is guarded by m_mutex (recursive: a report that
// runs under it bumps counters itself).

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>

#include "base/average_calculator.h"
#include "net/net_services.h"

namespace zel_ru2d {

// Offsets of the statistics block. Callers pass these numbers; a counter's
// position in the block is its offset / 8. The window offsets name sliding
// windows instead of counters.
enum PeerStatsId : uint32_t {
    PS_PUNCH_SUC_CNT = 0,
    PS_PUNCH_FAIL_CNT = 8,
    PS_PUNCH_REJECT_CNT = 16,
    PS_PUNCH_FORCE_KICK_CNT = 24,
    PS_PUNCH_TIME = 32,
    PS_PUNCH_TIME_CNT = 40,
    PS_PUNCH_NAT_IP_CHANGE_CNT = 48,  // counts from start-up, never cleared
    PS_UPNP_SUPPORT_CNT = 56,
    PS_UPNP_NOT_SUPPORT_CNT = 64,
    PS_UPNP_SUCC_CNT = 72,
    PS_UPNP_FAILED_CNT = 80,
    PS_UPNP_TERN_FULL_CONE = 88,
    PS_UPNP_RESET_CNT = 96,
    PS_UPNP_RENEW_CNT = 104,
    PS_UPNP_OK_CNT = 112,
    PS_UPNP_STUN_RETRY_CNT = 120,
    PS_RANGE_REQ_CNT = 128,
    PS_RANGE_SUC_CNT = 136,
    PS_RANGE_FAIL_CNT = 144,
    PS_RANGE_REQ_SIZE = 152,
    PS_WIN_STREAM_USED = 160,
    PS_WIN_STREAM_FREE = 168,
    PS_WIN_STREAM_TOTAL = 176,
    PS_STREAM_LIMIT_REJECT_CNT = 184,
    PS_RANGE_SPEED_CNT = 192,
    PS_RANGE_SPEED_LE_50 = 200,
    PS_RANGE_SPEED_LE_70 = 208,
    PS_RANGE_SPEED_LE_90 = 216,
    PS_RANGE_SPEED_GT_90 = 224,
    PS_RANGE_SPEED_TOTAL = 232,
    PS_WIN_PEER_RTT = 240,
    PS_WIN_PEER_LOSS_RATE = 248,
    PS_LOSS_LE_2 = 256,
    PS_LOSS_LE_5 = 264,
    PS_LOSS_LE_10 = 272,
    PS_LOSS_LE_20 = 280,
    PS_LOSS_GT_20 = 288,
    PS_BYTES_SENT = 296,
    PS_UP_UDP_PACKET_DATA_SIZE = 304,
    PS_UP_UDP_PACKET_TOTAL_SEND = 312,
    PS_UP_UDP_PACKET_NOMAL_SEND = 320,
    PS_UP_UDP_PACKET_RESEND = 328,
    PS_UP_UDP_PACKET_FAIL_SEND = 336,
    PS_UP_UDP_PACKET_SEND_TOTAL_TIME = 344,
    PS_FIRST_PACKET_CNT = 352,
    PS_FIRST_PACKET_TIME = 360,
    PS_FIRST_PACKET_LT_6 = 368,
    PS_FIRST_PACKET_LE_10 = 376,
    PS_FIRST_PACKET_LE_20 = 384,
    PS_FIRST_PACKET_LE_50 = 392,
    PS_FIRST_PACKET_LE_100 = 400,
    PS_FIRST_PACKET_GT_100 = 408,
    PS_BYTES_RECEIVED = 416,
    PS_DOWN_TASK_TOTAL_SIZE = 424,
    PS_DOWN_TASK_TOTAL_CNT = 432,
    PS_DOWN_TASK_SUCCESS_CNT = 440,
    PS_DOWN_TASK_FAILED_CNT = 448,
    PS_DOWN_TASK_FILE_SIZE = 456,
    PS_DOWN_TASK_COST_TIME = 464,
    PS_DELETED_FILES = 472,
    PS_FILE_READ_COUNT = 480,
    PS_FILE_READ_TIME = 488,
    PS_FILE_DISK_READ_COUNT = 496,
    PS_FILE_DISK_READ_SIZE = 504,
    PS_FILE_DISK_READ_TIME = 512,
    PS_FILE_DISK_OPEN_ONLY_TIME = 520,
    PS_FILE_DISK_READ_ONLY_TIME = 528,
    PS_FILE_DISK_CLOSE_ONLY_TIME = 536,
    PS_DISK_READ_LE_100 = 544,
    PS_DISK_READ_GT_100 = 552,
    PS_FILE_CACHE_READ_COUNT = 560,
    PS_FILE_CACHE_READ_SIZE = 568,
    PS_FILE_CACHE_READ_TIME = 576,
    PS_FILE_WRITE_COUNT = 584,
    PS_FILE_WRITE_SIZE = 592,
    PS_FILE_WRITE_TIME = 600,
    PS_WRITE_LE_100 = 608,
    PS_WRITE_GT_100 = 616,
    PS_WIN_MAIN_THREAD_TIME = 664,
    PS_WIN_UPLOAD_THREAD_TIME = 672,
    PS_WIN_NET_THREAD_TIME = 680,
    PS_WIN_DISK_THREAD_TIME = 688,
    PS_WIN_PUNCHED_PEERS = 696,
    PS_REPORT_CNT = 704,
    PS_REPORT_ITEM_CNT = 712,
    PS_LAST_ID = 720,
};

// The statistics block: 91 counters in offset order, then the windows.
struct PeerStats {
    static const uint32_t kCounterCount = PS_LAST_ID / 8 + 1;

    PeerStats();
    // The counter of a valid offset (a multiple of 8 up to 720).
    uint64_t& counter(uint32_t id) { return counters[id / 8]; }
    // The window of a window offset, null for any other.
    AverageCalculator* window(uint32_t id);
    static bool isValidId(uint32_t id) { return id <= PS_LAST_ID && id % 8 == 0; }

    uint64_t counters[kCounterCount];
    AverageCalculator peerRtt;
    AverageCalculator peerLossRate;
    AverageCalculator streamUsed;
    AverageCalculator streamFree;
    AverageCalculator streamTotal;
    AverageCalculator mainThreadTime;
    AverageCalculator uploadThreadTime;
    AverageCalculator netThreadTime;
    AverageCalculator diskThreadTime;
    AverageCalculator punchedPeers;
};

class StatsMgr : public INetCounters {
public:
    // Builds the store and hands it to the socket engine as its counter sink;
    // a second call keeps the existing store. Runs before any worker thread.
    static void create();
    // Null before create and after release.
    static StatsMgr* instance();
    // Withdraws the store from the socket engine and deletes it; runs after
    // every thread that counts has stopped.
    static void release();

    // Called by the transport manager at shutdown; nothing to do.
    void onLeave() {}

    // Adds amount to the counter at the offset (wrapping at 2^64). Offsets above
    // 720 and offsets that are not a multiple of 8 are ignored.
    void peerStatsInc(uint32_t id, uint64_t amount) override;
    // A window offset adds the low 32 bits as a sample (offset 248 also counts
    // the value into its loss bucket); any other offset sets the counter.
    void peerStatsSet(uint32_t id, uint64_t value) override;
    // Counts one occurrence of the code in this minute's histogram.
    void errorCodeInc(int32_t code) override;
    // Queues a transfer line for the next transfer-log report.
    void uniLogAdd(const std::string& line);

    AverageCalculator getRttInfo();
    AverageCalculator getLostRateInfo();
    // Average substream speed of the last minute (KB/s × 8); 0 until a report set it.
    uint32_t getRangeSpeed() const { return m_rangeSpeed.load(); }

    // Copies for the reports and for inspection, each taken under the lock.
    uint64_t getPeerStat(uint32_t id);
    AverageCalculator getWindow(uint32_t id);
    std::map<int32_t, uint32_t> getErrorCodes();
    std::list<std::string> getUniLogs();

protected:
    StatsMgr();
    ~StatsMgr() override;

    std::recursive_mutex m_mutex;
    // Guarded by m_mutex:
    PeerStats m_peerStats;
    std::map<int32_t, uint32_t> m_errorCodeMap;
    std::list<std::string> m_uniLogs;

    std::atomic<uint32_t> m_rangeSpeed{0};

    static StatsMgr* m_instance;
};

}  // namespace zel_ru2d
