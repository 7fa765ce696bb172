#pragma once
// The command thread, "CmdThread": slow external tools run here, away from
// the protocol thread. Once a minute it pings the tracker's current address
// with the system ping tool and keeps the average round-trip time and the
// packet loss, which the minute's report reads. It also takes text commands
// ("type|field|field|..."), one cycle at a time; type 1 packs the log files
// whose names begin with a given prefix, uploads the archive as an HTTP form
// and removes it ("1|upload URL|log file prefix|archive name prefix").
//
// Tools are started without a shell, from an argument vector: outside text
// never becomes a command line. The command's fields are checked before
// anything runs: the URL must be http(s) without blanks or control
// characters, the log file prefix must pick files of the log directory only
// and the archive prefix stay part of one file name.
//
// Threads: the command thread runs the cycles; addCmdTask and
// setTrackerAddr from any thread; the figures are read from any thread
// without a lock (single 32-bit words). The debug-log upload reads the log
// directory and the MAC text of the node identity on the command thread: a
// command is for a started node, whose identity no longer changes.

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "base/inbox.h"
#include "base/xthread.h"

namespace zel_ru2d {

class CmdMgr : public zelTrans::XThread {
public:
    static const unsigned int kCycleMs = 60000;
    static const size_t kMaxToolOutput = 4096;

    // The one instance, made when there is none; the thread is not started.
    static CmdMgr* create();
    static CmdMgr* instance();
    static void release();

    CmdMgr();
    ~CmdMgr() override;

    // ms; 0 until the first measurement with a time summary.
    uint32_t getSysRtt() const { return m_sysRtt.load(std::memory_order_relaxed); }
    // Hundredths of a percent (10000: all lost); 0 until the first measurement.
    uint32_t getSysLossRate() const { return m_sysLossRate.load(std::memory_order_relaxed); }

    // Queues a command for the next cycle and wakes the thread; an empty
    // text is refused.
    void addCmdTask(const std::string& cmd);
    // The tracker link's current address (as Utils::ipToStringV2 takes it),
    // 0 while it has none: then nothing is pinged. Set by the protocol thread.
    void setTrackerAddr(uint32_t ip) { m_trackerAddr.store(ip, std::memory_order_relaxed); }
    uint32_t getTrackerAddr() const { return m_trackerAddr.load(std::memory_order_relaxed); }
    // The ping program: a name looked up on PATH, or a path.
    void setPingTool(const std::string& tool) { m_pingTool = tool; }

    // What one ping output says. hasLoss: a loss figure was found; hasRtt: a
    // time summary followed it.
    struct PingResult {
        bool hasLoss = false;
        uint32_t lossRate = 0;
        bool hasRtt = false;
        uint32_t rtt = 0;
    };
    static PingResult parsePingOutput(const std::string& output);
    // A command's fields: split at every "|".
    static std::vector<std::string> splitFields(const std::string& cmd);
    // Runs argv[0] (looked up on PATH) with the arguments, no shell; returns
    // up to maxBytes of its standard output. False when it could not start.
    static bool runTool(const std::vector<std::string>& argv, size_t maxBytes, std::string& output);

    // One cycle; the thread calls it, a test may too while no thread runs.
    void onThreadRun(unsigned int tick) override;

private:
    void getIpRttLossInfo();
    void runCommand(const std::string& cmd);
    // Command type 1: tar, then curl, then the archive's removal, whatever
    // each tool's exit status; a command with a field that is missing or
    // unfit is refused with an ERROR line and runs nothing.
    void reportDebugLog(const std::vector<std::string>& fields);

    Inbox<std::string> m_cmdQueue;

    std::atomic<uint32_t> m_sysRtt{0};
    std::atomic<uint32_t> m_sysLossRate{0};
    std::atomic<uint32_t> m_trackerAddr{0};
    std::string m_pingTool = "ping";  // set before the thread starts

    static CmdMgr* m_instance;
};

}  // namespace zel_ru2d
