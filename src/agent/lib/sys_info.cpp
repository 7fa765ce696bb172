/*
 * Answers system queries for the agent: file-system size, fill and writability through statvfs and
 * a probe file, the entries of a mount table, and one network interface's counters, ethtool link
 * settings and IPv4 address. The interface requests share the datagram socket in g_sockFd. Each
 * request calls EthnetInfoInit before use, so the socket is created on first need and lives until
 * EthnetInfoDestroy. Counter parsing takes any stream, and EthnetGetIfconfigStat only opens the
 * kernel file for it. The helpers in the unnamed namespace check names and paths before they reach
 * C calls that take zero-terminated strings.
 */
#include "agent/lib/sys_info.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace gosk_lib {

// 0 means "no socket". EthnetInfoInit moves a socket that lands on descriptor 0 elsewhere, so a
// real socket is never stored as 0.
int g_sockFd = 0;

namespace {

// blocks × blockSize / 1024 without overflowing for any realistic count.
unsigned long long toKiB(unsigned long long blocks, unsigned long long blockSize) {
    // Dividing blocks first keeps the product small, and the remainder term restores the exact
    // result. Example: 3000 blocks of 4096 give 2×4096 = 8192 plus 952×4096/1024 = 3808, so 12000
    // KiB.
    return (blocks / 1024) * blockSize + (blocks % 1024) * blockSize / 1024;
}

bool statFs(struct statvfs& st, const std::string& path) {
    // c_str() would cut the path at an embedded zero and query a different, shorter path, so such
    // paths are refused.
    if (path.empty() || path.find('\0') != std::string::npos)
        return false;
    return statvfs(path.c_str(), &st) == 0;
}

// Mount-table fields escape blanks, tabs, newlines and backslashes as \ooo.
std::string unescapeMountField(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        // Needs the three digits at i+1..i+3 inside the field. A first digit of 0–3 keeps the
        // value within a byte. Example: "\040" gives 4×8 = 32, a blank.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const char* d = field.c_str() + i + 1;
            if (d[0] >= '0' && d[0] <= '3' && d[1] >= '0' && d[1] <= '7' && d[2] >= '0' &&
                d[2] <= '7') {
                out += static_cast<char>((d[0] - '0') * 64 + (d[1] - '0') * 8 + (d[2] - '0'));
                i += 3;
                continue;
            }
        }
        // Any other character is copied as it is, including a backslash not followed by three
        // octal digits.
        out += field[i];
    }
    return out;
}

bool nameFits(const std::string& name) {
    // Up to 15 bytes leaves room in the kernel's name field for the terminating zero that
    // copyIfName's memset supplies.
    return !name.empty() && name.size() <= kMaxIfName && name.find('\0') == std::string::npos;
}

void copyIfName(struct ifreq& req, const std::string& name) {
    // Zeroing the whole request gives the name its terminator and clears the union before the
    // kernel reads or fills it.
    memset(&req, 0, sizeof(req));
    memcpy(req.ifr_name, name.data(), name.size());  // nameFits: at most IFNAMSIZ - 1
}

// Splits one interface line of the counters file: the name (an alias such as
// eth0:1 keeps its ":1") and the offset where the counters start. False when
// the line holds no name ended by ':'.
bool splitInterfaceLine(const std::string& line, std::string& name, size_t& counters) {
    size_t i = 0;
    while (i < line.size() && isspace(static_cast<unsigned char>(line[i])))
        ++i;
    name.clear();
    while (i < line.size() && !isspace(static_cast<unsigned char>(line[i]))) {
        // "eth0:1: 5" reaches ':' at 4, finds digits up to the ':' at 6, keeps ":1" and ends the
        // name at that second ':'. In "eth0:99 2", the digits run into a blank, so the name is
        // "eth0" and 99 becomes the first counter.
        if (line[i] == ':') {
            size_t j = i + 1;
            while (j < line.size() && isdigit(static_cast<unsigned char>(line[j])))
                ++j;
            if (j > i + 1 && j < line.size() && line[j] == ':') {
                name.append(line, i, j - i);
                i = j;
                continue;
            }
            counters = i + 1;
            return true;
        }
        name += line[i++];
    }
    // The name ended at whitespace or at the end of the line without a ':'.
    return false;
}

}  // namespace

// ---- File systems ----

int GetFsSpace(unsigned long long& total, unsigned long long& available, const std::string& path) {
    total = 0;
    available = 0;
    struct statvfs st;
    if (!statFs(st, path))
        return -1;
    // Block counts are in units of the fragment size; some file systems
    // leave it 0 and mean the block size.
    const unsigned long long unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
    total = toKiB(st.f_blocks, unit);
    available = toKiB(st.f_bavail, unit);
    return 0;
}

int FsUsedPercent(unsigned long long usedBlocks, unsigned long long availableBlocks) {
    const unsigned long long all = usedBlocks + availableBlocks;
    if (all == 0)
        return 0;
    // Example: 50 used and 50 available give 5000/100 + 1 = 51; 1 and 2 give 33 + 1 = 34; 0 and
    // 100 give 1.
    return static_cast<int>(usedBlocks * 100 / all + 1);
}

int GetFsSpaceUsedPercent(int& percent, const std::string& path) {
    struct statvfs st;
    if (!statFs(st, path))
        return -1;
    // Guards the subtraction against a free count above the total. Available uses f_bavail, so
    // blocks that are free but reserved count in neither term.
    const unsigned long long used = st.f_blocks >= st.f_bfree ? st.f_blocks - st.f_bfree : 0;
    percent = FsUsedPercent(used, st.f_bavail);
    return 0;
}

int GetFsIsReadOnly(int& readOnly, const std::string& directory) {
    static const char kProbeName[] = "gosk_lib_util.tmp";
    // A zero byte would cut the probe path short and make the probe create
    // and delete a file the caller never named.
    if (directory.empty() || directory.find('\0') != std::string::npos)
        return -1;
    // The directory, the '/' and the 17-byte probe name must together fit in kMaxProbePath.
    if (directory.size() + 1 + strlen(kProbeName) > kMaxProbePath)
        return -1;
    const std::string probe = directory + "/" + kProbeName;
    // The "e" flag opens the file close-on-exec. Any open failure (no such directory, no
    // permission, read-only mount) yields readOnly = 1 with result 0.
    FILE* f = fopen(probe.c_str(), "we");
    if (f == nullptr) {
        readOnly = 1;
        return 0;
    }
    fclose(f);
    unlink(probe.c_str());
    readOnly = 0;
    return 0;
}

int GetAllFileSystem(std::vector<TdFs>& list, const std::string& type) {
    return GetAllFileSystemFrom(list, type, "/etc/fstab");
}

int GetAllFileSystemFrom(std::vector<TdFs>& list,
                         const std::string& type,
                         const std::string& tablePath) {
    // The list is cleared before the open, so a missing table returns -1 with an empty list.
    list.clear();
    std::ifstream in(tablePath);
    if (!in.is_open())
        return -1;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string fsName, dir, fsType, options;
        // >> skips leading blanks, so indented '#' lines are comments too. A blank line fails the
        // first extraction and is skipped.
        if (!(fields >> fsName) || fsName[0] == '#')
            continue;
        if (!(fields >> dir >> fsType))
            continue;  // too few fields: not an entry
        TdFs fs;
        // Fields are split on whitespace first and unescaped afterwards, so "\040" inside a name
        // stays in one field.
        fs.fsName = unescapeMountField(fsName);
        fs.dir = unescapeMountField(dir);
        fs.type = unescapeMountField(fsType);
        if (fields >> options)
            fs.options = unescapeMountField(options);
        // A missing or non-numeric freq leaves the stream failed, so passNo then also falls back
        // to 0.
        if (!(fields >> fs.freq))
            fs.freq = 0;
        if (!(fields >> fs.passNo))
            fs.passNo = 0;
        // The filter compares the unescaped type, after the whole entry is parsed.
        if (!type.empty() && fs.type != type)
            continue;
        list.push_back(fs);
    }
    return 0;
}

// ---- Network interfaces ----

int EthnetInfoInit() {
    // Reuses an existing socket. There is no lock, so concurrent first calls could each create
    // one.
    if (g_sockFd != 0)
        return 0;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    if (fd == 0) {
        // 0 marks "no socket": move it off descriptor 0 (free when standard
        // input was closed) so that it is neither lost nor leaked.
        const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
        const int err = errno;
        close(fd);
        if (moved < 0)
            return err;
        fd = moved;
    }
    g_sockFd = fd;
    return 0;
}

void EthnetInfoDestroy() {
    // Resetting to 0 lets the next request create a new socket.
    if (g_sockFd != 0)
        close(g_sockFd);
    g_sockFd = 0;
}

int EthnetGetEthtoolStat(EthtoolStat& stat, const std::string& name) {
    if (!nameFits(name))
        return -1;
    if (EthnetInfoInit() != 0)
        return -2;
    struct ifreq req;
    copyIfName(req, name);
    // The kernel reads the command from the first word of the buffer that ifr_data points to, then
    // fills the rest of stat.
    stat.cmd = ETHTOOL_GSET;
    req.ifr_data = reinterpret_cast<char*>(&stat);
    // For an unknown interface the result is -1 with errno ENODEV, as the test expects.
    return ioctl(g_sockFd, SIOCETHTOOL, &req);
}

int EthnetParseIfconfigStat(IfconfigStat& stat, const std::string& name, std::istream& in) {
    if (name.empty())
        return -1;
    std::string header1, header2;
    // Fewer than two header lines counts as "not listed" (1), unless the stream failed.
    if (!std::getline(in, header1) || !std::getline(in, header2))
        return in.bad() ? -1 : 1;
    // The second header line picks the layout: "compressed" means 16 counters, "bytes" means 13,
    // and anything else means the 11 counters without byte counts.
    const int format = header2.find("compressed") != std::string::npos ? 3
                       : header2.find("bytes") != std::string::npos    ? 2
                                                                       : 1;
    std::string line, ifName;
    while (std::getline(in, line)) {
        size_t pos = 0;
        if (!splitInterfaceLine(line, ifName, pos) || ifName != name)
            continue;

        // As many counters as the line carries, in order; a short line sets
        // the leading ones only.
        unsigned long long v[16];
        int n = 0;
        const char* p = line.c_str() + pos;
        // At most 16 numbers are read, and extras are ignored. strtoull stops at the first token
        // that is not a number. An over-long digit run saturates but is still consumed as one
        // counter.
        while (n < 16) {
            char* end = nullptr;
            const unsigned long long x = strtoull(p, &end, 10);
            if (end == p)
                break;
            v[n++] = x;
            p = end;
        }
        // Only counters actually present on the line are written; the others keep the caller's
        // values.
        auto set64 = [&](uint64_t& field, int i) {
            if (i < n)
                field = v[i];
        };
        auto set32 = [&](uint32_t& field, int i) {
            // The cast keeps the value mod 2^32: 4294967301 becomes 5.
            if (i < n)
                field = static_cast<uint32_t>(v[i]);
        };
        if (format == 3) {
            set64(stat.rxBytes, 0);
            set64(stat.rxPackets, 1);
            set32(stat.rxErrors, 2);
            set32(stat.rxDropped, 3);
            set32(stat.rxFifoErrors, 4);
            set32(stat.rxFrameErrors, 5);
            set32(stat.rxCompressed, 6);
            set32(stat.rxMulticast, 7);
            set64(stat.txBytes, 8);
            set64(stat.txPackets, 9);
            set32(stat.txErrors, 10);
            set32(stat.txDropped, 11);
            set32(stat.txFifoErrors, 12);
            set32(stat.collisions, 13);
            set32(stat.txCarrierErrors, 14);
            set32(stat.txCompressed, 15);
        } else if (format == 2) {
            set64(stat.rxBytes, 0);
            set64(stat.rxPackets, 1);
            set32(stat.rxErrors, 2);
            set32(stat.rxDropped, 3);
            set32(stat.rxFifoErrors, 4);
            set32(stat.rxFrameErrors, 5);
            set64(stat.txBytes, 6);
            set64(stat.txPackets, 7);
            set32(stat.txErrors, 8);
            set32(stat.txDropped, 9);
            set32(stat.txFifoErrors, 10);
            set32(stat.collisions, 11);
            set32(stat.txCarrierErrors, 12);
            // Layout 2 has no multicast column, so it is zeroed; both compressed counters are left
            // as they were.
            stat.rxMulticast = 0;
        } else {
            set64(stat.rxPackets, 0);
            set32(stat.rxErrors, 1);
            set32(stat.rxDropped, 2);
            set32(stat.rxFifoErrors, 3);
            set32(stat.rxFrameErrors, 4);
            set64(stat.txPackets, 5);
            set32(stat.txErrors, 6);
            set32(stat.txDropped, 7);
            set32(stat.txFifoErrors, 8);
            set32(stat.collisions, 9);
            set32(stat.txCarrierErrors, 10);
            // Layout 1 has no byte columns, so both byte counts and multicast are zeroed.
            stat.rxBytes = 0;
            stat.txBytes = 0;
            stat.rxMulticast = 0;
        }
        // The first line whose name matches wins; later lines are not read.
        return 0;
    }
    // End of input without a match gives 1.
    return in.bad() ? -1 : 1;
}

int EthnetGetIfconfigStat(IfconfigStat& stat, const std::string& name) {
    if (name.empty())
        return -1;
    std::ifstream in("/proc/net/dev");
    if (!in.is_open())
        return -1;
    return EthnetParseIfconfigStat(stat, name, in);
}

int EthnetGetIpAddress(std::string& ip, const std::string& name) {
    if (!nameFits(name))
        return -1;
    const int rc = EthnetInfoInit();
    if (rc != 0)
        return rc;

    alignas(struct ifreq) char buf[4096];
    struct ifconf conf;
    // ifc_len goes in as the buffer size, and the kernel rewrites it to the number of bytes it
    // filled.
    conf.ifc_len = sizeof(buf);
    conf.ifc_buf = buf;
    if (ioctl(g_sockFd, SIOCGIFCONF, &conf) < 0)
        return errno;

    const struct ifreq* reqs = reinterpret_cast<const struct ifreq*>(buf);
    bool listed = false;
    // The listing holds only interfaces with an IPv4 address. Entries are compared with strnlen
    // because a name may fill all IFNAMSIZ bytes.
    for (int i = conf.ifc_len / static_cast<int>(sizeof(struct ifreq)) - 1; i >= 0; --i) {
        if (std::string(reqs[i].ifr_name, strnlen(reqs[i].ifr_name, IFNAMSIZ)) == name) {
            listed = true;
            break;
        }
    }
    if (!listed)
        return -3;

    struct ifreq req;
    copyIfName(req, name);
    // A failed address request still returns 0 and leaves ip as it was.
    if (ioctl(g_sockFd, SIOCGIFADDR, &req) == 0) {
        const struct sockaddr_in* sin = reinterpret_cast<const struct sockaddr_in*>(&req.ifr_addr);
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text)) != nullptr)
            ip = text;
    }
    return 0;
}

}  // namespace gosk_lib
