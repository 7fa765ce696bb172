/*
 * Small helpers for the agent library: wall-clock milliseconds, timeval arithmetic and local date
 * strings, and stream-based number conversion. It also trims, splits and joins strings, packs
 * version numbers, and handles IPv4 text and socket addresses, directories and file modes. The
 * functions keep no shared state. Each failure comes back as a zero or empty result, -1, or an
 * errno value, depending on the helper.
 */
#include "agent/lib/util.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>

#include <sstream>

namespace gosk_lib {

// ---- Time ----

unsigned long long GetNowMilliSecond() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    // Seconds are scaled to ms and microseconds truncated to ms: 12 s and 345678 µs give 12345.
    return static_cast<unsigned long long>(tv.tv_sec) * 1000ULL +
           static_cast<unsigned long long>(tv.tv_usec) / 1000ULL;
}

void ConvertMSecondToTimeVal(timeval& tv, unsigned long long ms) {
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    // The remainder becomes microseconds: 2500 ms gives 2 s and 500000 µs.
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
}

unsigned long long TimevalSubtract(const timeval& start, const timeval& end) {
    // An end earlier than the start gives 0 rather than a wrapped unsigned value.
    if (end.tv_sec < start.tv_sec || (end.tv_sec == start.tv_sec && end.tv_usec < start.tv_usec))
        return 0;
    long long sec = static_cast<long long>(end.tv_sec) - start.tv_sec;
    long long usec = static_cast<long long>(end.tv_usec) - start.tv_usec;
    // A second is borrowed when the microseconds go negative. From 5.2 s to 7.1 s, sec is 2 and
    // usec is -100000, which becomes 1 s and 900000 µs, so 1900 ms.
    if (usec < 0) {
        sec -= 1;
        usec += 1000000;
    }
    return static_cast<unsigned long long>(sec) * 1000ULL +
           static_cast<unsigned long long>(usec) / 1000ULL;
}

void TimevalAdd(timeval& out, const timeval& a, const timeval& b) {
    // Whole seconds carry out of the microsecond sum: 600000 + 700000 µs adds 1 s and leaves
    // 300000 µs.
    long long usec = static_cast<long long>(a.tv_usec) + b.tv_usec;
    out.tv_sec = static_cast<time_t>(a.tv_sec + b.tv_sec + usec / 1000000);
    out.tv_usec = static_cast<suseconds_t>(usec % 1000000);
}

namespace {

// The library's own year rule: a year count of 50 or less is read as 20xx.
int yearOf(const tm& t) {
    return t.tm_year > 50 ? t.tm_year + 1900 : t.tm_year + 2000;
}

// The wall clock now, broken down in local time; false when it cannot be.
bool localNow(timeval& tv, tm& t) {
    gettimeofday(&tv, nullptr);
    time_t secs = tv.tv_sec;
    // localtime_r fills the caller's tm, so concurrent calls do not share one static buffer.
    return localtime_r(&secs, &t) != nullptr;
}

}  // namespace

std::string GetNowDateTime() {
    timeval tv{};
    tm t{};
    if (!localNow(tv, t))
        return std::string();
    char buf[64];
    snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02d", yearOf(t), t.tm_mon + 1, t.tm_mday,
             t.tm_hour, t.tm_min, t.tm_sec);
    return buf;
}

std::string GetNowDateTimeMSecond() {
    timeval tv{};
    tm t{};
    if (!localNow(tv, t))
        return std::string();
    char buf[64];
    snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02d.%03d", yearOf(t), t.tm_mon + 1,
             t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(tv.tv_usec / 1000));
    return buf;
}

std::string ConvertUnixTimeToStr(long seconds) {
    time_t secs = static_cast<time_t>(seconds);
    tm t{};
    if (localtime_r(&secs, &t) == nullptr)
        return std::string();
    char buf[64];
    // Unlike the GetNow helpers, this year is plain tm_year + 1900, without yearOf's rule.
    snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
             t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return buf;
}

int ConvertUnixTimeToInt(const std::string&) {
    return 0;
}

// ---- Numbers and text ----

namespace {

template <class T>
T extract(const std::string& text) {
    // Empty text and text that does not start with a number both give 0, so 0 doubles as the
    // failure value. Leading whitespace is skipped and trailing text ignored: "42abc" gives 42.
    if (text.empty())
        return 0;
    std::istringstream in(text);
    T value = 0;
    in >> value;
    if (in.fail())
        return 0;
    return value;
}

template <class T>
std::string toText(T value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

}  // namespace

int StringToInt(const std::string& text) {
    return extract<int>(text);
}

unsigned int StringToUInt(const std::string& text) {
    return extract<unsigned int>(text);
}

std::string IntToString(int value) {
    return toText(value);
}

std::string UIntToString(unsigned int value) {
    return toText(value);
}

std::string LongLongToString(long long value) {
    return toText(value);
}

std::string ULongLongToString(unsigned long long value) {
    return toText(value);
}

std::string TrimLeft(const std::string& s, const std::string& chars) {
    size_t pos = s.find_first_not_of(chars);
    // A string made only of chars trims to empty.
    return pos == std::string::npos ? std::string() : s.substr(pos);
}

std::string TrimRight(const std::string& s, const std::string& chars) {
    size_t pos = s.find_last_not_of(chars);
    return pos == std::string::npos ? std::string() : s.substr(0, pos + 1);
}

std::string Trim(const std::string& s, const std::string& chars) {
    return TrimRight(TrimLeft(s, chars), chars);
}

void StringToLower(std::string& s) {
    // Each char is cast to unsigned char first, since tolower on a negative char value is
    // undefined.
    for (char& c : s)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
}

void StringToUpper(std::string& s) {
    for (char& c : s)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
}

void SplitDataToVector(std::vector<std::string>& out,
                       const std::string& data,
                       const std::string& delimiters) {
    out.clear();
    // Every delimiter ends a field, so empty fields between adjacent delimiters are kept, but a
    // trailing delimiter adds none. "a,,b," split on "," gives a, an empty field, and b.
    size_t pos = data.find_first_of(delimiters);
    if (pos != std::string::npos) {
        out.push_back(data.substr(0, pos));
        for (;;) {
            size_t start = pos + 1;
            size_t next = data.find_first_of(delimiters, start);
            if (next == std::string::npos) {
                if (start < data.size())
                    out.push_back(data.substr(start));
                break;
            }
            out.push_back(data.substr(start, next - start));
            pos = next;
        }
    }
    // Text with no delimiter becomes a single field; empty text leaves out empty.
    if (out.empty() && !data.empty())
        out.push_back(data);
}

std::string JoinDataToStr(const std::vector<std::string>& items, const std::string& separator) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            out += separator;
        out += items[i];
    }
    return out;
}

// ---- Versions ----

int VersionIntToString(std::string& out, unsigned int version, unsigned int parts) {
    out.clear();
    if (parts != 2 && parts != 3)
        return -1;
    // The top byte is the first part, the next byte the second, and the low 16 bits the third.
    // 0x01020003 gives 1.2.3, or 1.2 when parts is 2.
    out = UIntToString(version >> 24) + "." + UIntToString((version >> 16) & 0xff);
    if (parts == 3)
        out += "." + UIntToString(version & 0xffff);
    return 0;
}

int VersionStringToInt(unsigned int& out, const std::string& text) {
    out = 0;
    std::vector<std::string> pieces;
    SplitDataToVector(pieces, text, ".");
    if (pieces.size() != 2 && pieces.size() != 3)
        return -1;
    // Packs the same layout back. A non-numeric piece counts as 0, and a second part above 255
    // keeps only its low byte, so "1.258.3" reads as 1.2.3.
    unsigned int value = static_cast<unsigned int>(StringToInt(pieces[0])) << 24;
    value |= (static_cast<unsigned int>(StringToInt(pieces[1])) & 0xff) << 16;
    if (pieces.size() == 3)
        value |= static_cast<unsigned int>(StringToInt(pieces[2])) & 0xffff;
    out = value;
    return 0;
}

// ---- IPv4 ----

int IpStringToInt(unsigned int& out, const std::string& text) {
    in_addr addr{};
    // inet_pton returns 1 only for a dotted-quad address; its 0 and -1 both become -1 here.
    if (inet_pton(AF_INET, text.c_str(), &addr) != 1)
        return -1;
    // s_addr is kept in network byte order.
    out = addr.s_addr;
    return 0;
}

unsigned int IpStringToInt(const std::string& text) {
    unsigned int out = 0;
    if (IpStringToInt(out, text) != 0)
        return 0xffffffffU;
    return out;
}

int IpIntToString(std::string& out, unsigned int address) {
    out.clear();
    in_addr addr{};
    addr.s_addr = address;
    char buf[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &addr, buf, sizeof(buf)) == nullptr)
        return errno;
    out = buf;
    return 0;
}

std::string IpIntToString(unsigned int address) {
    std::string out;
    IpIntToString(out, address);
    return out;
}

int CheckIpValid(const std::string& text) {
    unsigned int out = 0;
    return IpStringToInt(out, text);
}

namespace {

int addressOf(std::string& ip, unsigned short& port, int fd, bool peer) {
    ip.clear();
    port = 0;
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    // peer picks getpeername for the remote end or getsockname for the local end. The address is
    // read as an IPv4 sockaddr_in.
    int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                  : getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    if (rc != 0)
        return errno;
    IpIntToString(ip, addr.sin_addr.s_addr);
    // Only the port is turned to host order. The IP text is built straight from the network-order
    // address.
    port = ntohs(addr.sin_port);
    return 0;
}

}  // namespace

int GetPeerName(std::string& ip, unsigned short& port, int fd) {
    return addressOf(ip, port, fd, true);
}

int GetSockName(std::string& ip, unsigned short& port, int fd) {
    return addressOf(ip, port, fd, false);
}

// ---- Paths and files ----

int CreateDirs(const std::string& path) {
    // The path plus a closing '/' and its terminator must fit the 1024-byte
    // work area that callers of the library size their paths for.
    if (path.size() > kMaxCreateDirsPath)
        return ENAMETOOLONG;
    std::string work = path;
    // A closing '/' makes the loop below also create the last component: "a/b" becomes "a/b/" and
    // creates a, then a/b.
    if (work.empty() || work.back() != '/')
        work += '/';
    // Only "/" reaches here (empty text also becomes "/"), and the root needs no work.
    if (work.size() <= 1)
        return 0;
    // Starting at 1 skips the leading '/' of an absolute path, which would give an empty prefix.
    for (size_t i = 1; i < work.size(); ++i) {
        if (work[i] != '/')
            continue;
        std::string prefix = work.substr(0, i);
        struct stat st {};
        if (stat(prefix.c_str(), &st) == 0)
            continue;
        // EEXIST is accepted, since the directory may appear between the stat and the mkdir.
        if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST)
            return errno;
    }
    return 0;
}

std::string PathFolder(const std::string& path) {
    // Both '/' and '\' count as separators. A path with neither has no folder, and "a/b/c" gives
    // "a/b".
    size_t pos = path.find_last_of("/\\");
    return pos == std::string::npos ? std::string() : path.substr(0, pos);
}

std::string PathFile(const std::string& path) {
    size_t pos = path.find_last_of("/\\");
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

int GetFileMode(unsigned int& mode, const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return errno;
    mode = static_cast<unsigned int>(st.st_mode);
    return 0;
}

int GetFileAccessBit(unsigned int& bits, const std::string& path) {
    unsigned int mode = 0;
    int rc = GetFileMode(mode, path);
    if (rc != 0)
        return rc;
    // Keeps the permission bits for owner, group and others: mode 0100644 gives 0644.
    bits = mode & 0777;
    return 0;
}

bool IsRegularFile(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file counts as one.
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDir(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace gosk_lib
