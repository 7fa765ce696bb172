#pragma once
// System information of the agent's in-house library: space and writability
// of a mounted file system, the static mount table, and a network interface's
// counters, link settings and IPv4 address.
//
// Threads: the file-system functions are stateless. The interface requests
// share one process-wide datagram socket (g_sockFd) that is created and
// closed without a lock: use them from one thread at a time, or call
// EthnetInfoInit once at start-up. Every result is a return value; nothing
// logs.

#include <linux/ethtool.h>
#include <stdint.h>

#include <istream>
#include <string>
#include <vector>

namespace gosk_lib {

// One entry of the static mount table.
struct TdFs {
    std::string fsName;  // device or file-system name
    std::string dir;     // mount point
    std::string type;
    std::string options;
    int freq = 0;    // dump frequency
    int passNo = 0;  // check pass number
};

// Counters of one interface as the kernel lists them. The 32-bit ones wrap
// when the kernel's figure passes 2^32.
struct IfconfigStat {
    uint64_t rxPackets = 0;
    uint64_t txPackets = 0;
    uint64_t rxBytes = 0;
    uint64_t txBytes = 0;
    uint32_t rxErrors = 0;
    uint32_t txErrors = 0;
    uint32_t rxDropped = 0;
    uint32_t txDropped = 0;
    uint32_t rxMulticast = 0;
    uint32_t rxCompressed = 0;
    uint32_t txCompressed = 0;
    uint32_t collisions = 0;
    uint32_t rxLengthErrors = 0;
    uint32_t rxOverErrors = 0;
    uint32_t rxCrcErrors = 0;
    uint32_t rxFrameErrors = 0;
    uint32_t rxFifoErrors = 0;
    uint32_t rxMissedErrors = 0;
    uint32_t txAbortedErrors = 0;
    uint32_t txCarrierErrors = 0;
    uint32_t txFifoErrors = 0;
    uint32_t txHeartbeatErrors = 0;
    uint32_t txWindowErrors = 0;
};

// The kernel's reply to the ethtool get-settings request; its first word is
// the command.
typedef struct ethtool_cmd EthtoolStat;

// ---- File systems ----
// Sizes in KiB, 64-bit so that volumes past 2 TiB are reported whole. Both
// are set to 0 first. 0, or -1 for an empty path or a failed query.
int GetFsSpace(unsigned long long& total, unsigned long long& available, const std::string& path);
// (used blocks × 100 / (used + available blocks)) + 1, truncated; 0 for a
// file system with neither (a pseudo file system). 0, or -1.
int GetFsSpaceUsedPercent(int& percent, const std::string& path);
// The figure GetFsSpaceUsedPercent reports for the given block counts.
int FsUsedPercent(unsigned long long usedBlocks, unsigned long long availableBlocks);
// Probes by creating and deleting "gosk_lib_util.tmp" in the directory:
// readOnly is 0 when that works and 1 when it fails for any reason (a missing
// directory among them), with result 0. -1 for an empty directory or one
// whose probe path would pass kMaxProbePath bytes.
const size_t kMaxProbePath = 4095;
int GetFsIsReadOnly(int& readOnly, const std::string& directory);
// Empties the list and appends the entries of "/etc/fstab" in file order,
// only those of `type` when it is not empty. 0, or -1 when the file cannot be
// opened.
int GetAllFileSystem(std::vector<TdFs>& list, const std::string& type);
// The same from another mount-table file.
int GetAllFileSystemFrom(std::vector<TdFs>& list,
                         const std::string& type,
                         const std::string& tablePath);

// ---- Network interfaces ----
// The shared request socket; 0 while it does not exist.
extern int g_sockFd;
// Longest interface name a request carries (the kernel's field holds 15
// bytes and a terminating zero); longer names are refused with -1.
const size_t kMaxIfName = 15;
// 0, or the errno of the failed socket creation (nothing is left behind, so
// a later call tries again).
int EthnetInfoInit();
void EthnetInfoDestroy();
// -1 for an empty or over-long name; -2 when the socket cannot be created;
// else the ioctl's result (0, or -1 with errno set).
int EthnetGetEthtoolStat(EthtoolStat& stat, const std::string& name);
// Reads "/proc/net/dev": 0 when the interface was found and its counters
// read; 1 when it is not listed; -1 for an empty name, an unreadable file or
// a read error. Counters the file's format does not carry keep their values.
int EthnetGetIfconfigStat(IfconfigStat& stat, const std::string& name);
// The same over text in the layout of "/proc/net/dev" (two header lines, one
// line per interface); -1 when the stream fails other than by ending.
int EthnetParseIfconfigStat(IfconfigStat& stat, const std::string& name, std::istream& in);
// 0 with ip set to the dotted address (unchanged when the final address
// request fails); -1 for an empty or over-long name; the errno of the socket
// creation or of the interface listing; -3 when no interface with an IPv4
// address has the name.
int EthnetGetIpAddress(std::string& ip, const std::string& name);

}  // namespace gosk_lib
