#pragma once
// Whole-file line reading for the library's configuration-file readers: the
// file is read to its end before the caller replaces anything it holds, so a
// path that opens but cannot be read (a directory) changes nothing.

#include <fstream>
#include <string>
#include <vector>

namespace gosk_lib {

// The lines of the file at `path`, without their LF. -1 for an empty path,
// -2 when the file cannot be opened or read through; 0 otherwise.
inline int ReadFileLines(const std::string& path, std::vector<std::string>& lines) {
    if (path.empty())
        return -1;
    std::ifstream in(path, std::ios::in | std::ios::binary);
    if (!in.is_open())
        return -2;
    std::vector<std::string> read;
    std::string line;
    while (std::getline(in, line))
        read.push_back(line);
    if (in.bad())
        return -2;
    lines.swap(read);
    return 0;
}

}  // namespace gosk_lib
