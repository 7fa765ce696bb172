#pragma once
// Free helpers of the agent's in-house library: the wall clock and time-value
// arithmetic its time-outs run on, text and number conversions, packed version
// numbers, IPv4 text, and path and file queries. The library stands alone, so
// none of this comes from the node's own utilities.
//
// Threads: all stateless and callable from any thread. Every result is a
// return value; nothing logs, throws or ends the process.

#include <stddef.h>
#include <sys/time.h>

#include <string>
#include <vector>

namespace gosk_lib {

// ---- Time ----
// Wall-clock milliseconds since the epoch (time of day, not monotonic): the
// library's time-outs are wall-clock time-outs.
unsigned long long GetNowMilliSecond();
void ConvertMSecondToTimeVal(timeval& tv, unsigned long long ms);
// end - start in milliseconds; 0 when end is earlier than start.
unsigned long long TimevalSubtract(const timeval& start, const timeval& end);
void TimevalAdd(timeval& out, const timeval& a, const timeval& b);
// Local time "YYYY-MM-DD hh:mm:ss"; empty when the conversion fails.
std::string GetNowDateTime();
// Local time "YYYY-MM-DD hh:mm:ss.mmm" (23 characters); empty on failure.
std::string GetNowDateTimeMSecond();
std::string ConvertUnixTimeToStr(long seconds);
// Kept for callers of the library; it parses nothing and returns 0.
int ConvertUnixTimeToInt(const std::string& text);

// ---- Numbers and text ----
// Formatted stream extraction: leading blanks, optional sign, digits up to
// the first other character; 0 for an empty text or when nothing is read.
int StringToInt(const std::string& text);
unsigned int StringToUInt(const std::string& text);
std::string IntToString(int value);
std::string UIntToString(unsigned int value);
std::string LongLongToString(long long value);
std::string ULongLongToString(unsigned long long value);
std::string TrimLeft(const std::string& s, const std::string& chars);
std::string TrimRight(const std::string& s, const std::string& chars);
std::string Trim(const std::string& s, const std::string& chars);
void StringToLower(std::string& s);
void StringToUpper(std::string& s);
// Adjacent delimiters give empty pieces, a leading one an empty first piece,
// a trailing one no empty last piece; empty data gives nothing.
void SplitDataToVector(std::vector<std::string>& out,
                       const std::string& data,
                       const std::string& delimiters);
std::string JoinDataToStr(const std::vector<std::string>& items, const std::string& separator);

// ---- Versions: bits 24-31 major, 16-23 minor, 0-15 build ----
// parts is 2 or 3, else -1 with `out` empty.
int VersionIntToString(std::string& out, unsigned int version, unsigned int parts);
// "a.b" or "a.b.c", else -1; `out` is 0 on failure.
int VersionStringToInt(unsigned int& out, const std::string& text);

// ---- IPv4 (addresses as numbers are in network byte order) ----
int IpStringToInt(unsigned int& out, const std::string& text);
// 4294967295 when the text is not an address (as for 255.255.255.255).
unsigned int IpStringToInt(const std::string& text);
int IpIntToString(std::string& out, unsigned int address);
std::string IpIntToString(unsigned int address);
int CheckIpValid(const std::string& text);
// 0 or the errno of the failed query; the port in host order.
int GetPeerName(std::string& ip, unsigned short& port, int fd);
int GetSockName(std::string& ip, unsigned short& port, int fd);

// ---- Paths and files ----
// Paths longer than this are refused by CreateDirs with ENAMETOOLONG.
const size_t kMaxCreateDirsPath = 1021;
// Creates every missing directory along the path (mode 0755); 0 or the errno
// of the failing mkdir.
int CreateDirs(const std::string& path);
// Text before / after the last '/' or '\'.
std::string PathFolder(const std::string& path);
std::string PathFile(const std::string& path);
int GetFileMode(unsigned int& mode, const std::string& path);
int GetFileAccessBit(unsigned int& bits, const std::string& path);
bool IsRegularFile(const std::string& path);
bool IsDir(const std::string& path);

}  // namespace gosk_lib
