#pragma once
// Reading the kernel's per-disk counters in /proc/diskstats, shared by the
// programs' system samplers: the line of the disk that holds a directory,
// found by the device numbers of the directory's filesystem.
//
// A line is "major minor name" and then the counters: 11 of them on kernels
// before 4.18 (14 words), 15 since the discard counters (18 words), 17 since
// the flush counters (20 words). The counters read here keep their places in
// all three forms.
//
// Any thread; no state.

#include <cstdint>
#include <string>
#include <vector>

namespace zel_ru2d {

// The counters of one disk that the samplers use.
struct DiskStatLine {
    uint64_t sectorsRead = 0;     // word 5 (from 0)
    uint64_t sectorsWritten = 0;  // word 9
    uint64_t ioTicks = 0;         // word 12: milliseconds spent doing I/O
};

class DiskStats {
public:
    static const char* const kPath;  // "/proc/diskstats"

    // Splits at runs of white space (isspace); empty or blank text gives no
    // words. out is emptied first.
    static void splitWords(const std::string& text, std::vector<std::string>& out);
    // The major and minor numbers of a device number as the kernel writes
    // them in /proc/diskstats (its own split: a minor of 256 or more, or a
    // major above 255, is not lost as with "dev >> 8, dev & 0xff").
    static void splitDevice(uint64_t dev, uint64_t& devMajor, uint64_t& devMinor);
    // The device numbers of the filesystem that holds path; false when stat
    // fails.
    static bool deviceOf(const std::string& path, uint64_t& devMajor, uint64_t& devMinor);
    // The first line of the file at path that has at least 14 words and
    // names devMajor and devMinor; false when the file cannot be read or has
    // no such line.
    static bool readDevice(const std::string& path,
                           uint64_t devMajor,
                           uint64_t devMinor,
                           DiskStatLine& out);
    // The same test on one line.
    static bool parseLine(const std::string& line,
                          uint64_t devMajor,
                          uint64_t devMinor,
                          DiskStatLine& out);
};

}  // namespace zel_ru2d
