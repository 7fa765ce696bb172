// Golden frames of every catalogued message class.
//
//   golden_frames write DIR       encode every sample into DIR/<command>_<Class>_<sample>.bin
//   golden_frames check DIR       the encoders must give exactly the bytes in DIR, every file
//                                 there must decode (result 0) and re-encode to itself, also
//                                 through a copy of the decoded message
//   golden_frames reencode IN OUT decode every IN/*.bin by its command and write the
//                                 re-encoded frame to OUT (the reference codec's cross-check)
//   golden_frames decode FILE     decode vectors, one a line: "class case result frame after"
//                                 (frames in hex): the class's decode of frame must give
//                                 result, and the message then encodes to after
//
// After changing a layout on purpose: golden_frames write tests/data/frames, review the diff.
#include <dirent.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "catalog.h"

using zel_ru2d::BaseMsg;
namespace catalog = zel_ru2d::catalog;
using Bytes = std::vector<unsigned char>;

namespace {

// Names a sample's golden file with the command in decimal first: command 300 of class Foo with
// sample bar gives "300_Foo_bar.bin".
std::string fileName(const catalog::Entry& e, const catalog::Sample& s) {
    return std::to_string(e.command) + "_" + e.className + "_" + s.name + ".bin";
}

bool readFile(const std::string& path, Bytes& out) {
    // Reads the whole file in binary; false only when it cannot be opened.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

bool writeFile(const std::string& path, const unsigned char* data, int len) {
    // Truncates any existing file; the result is the stream state after the write.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), len);
    return static_cast<bool>(out);
}

std::vector<std::string> binFiles(const std::string& dir) {
    std::vector<std::string> names;
    // Keeps names ending in .bin with at least one character before it, in readdir's order; a
    // directory that cannot be opened gives an empty list.
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* ent = readdir(d)) {
            std::string n = ent->d_name;
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".bin") == 0)
                names.push_back(n);
        }
        closedir(d);
    }
    return names;
}

Bytes frameOf(const BaseMsg& m) {
    return Bytes(m.frame(), m.frame() + m.frameLength());
}

// Two lowercase digits per byte; t holds the two digits and the terminating NUL.
std::string hex(const Bytes& b) {
    std::string s;
    char t[4];
    for (unsigned char c : b) {
        std::snprintf(t, sizeof t, "%02x", c);
        s += t;
    }
    return s;
}

int writeAll(const std::string& dir) {
    // Stops at the first file it cannot write, so the directory may then hold only part of the
    // set.
    for (const auto& e : catalog::entries()) {
        for (const auto& s : e.samples) {
            auto m = s.make();
            m->encode();
            if (!writeFile(dir + "/" + fileName(e, s), m->frame(), m->frameLength())) {
                std::fprintf(stderr, "cannot write %s\n", fileName(e, s).c_str());
                return 1;
            }
        }
    }
    return 0;
}

// Decodes a frame into a fresh message of its command and re-encodes it; "" when it agrees.
std::string roundTrip(const Bytes& frame, Bytes& reencoded) {
    // Anything under 16 bytes is rejected before the command bytes are read.
    if (frame.size() < 16)
        return "shorter than a frame";
    // The command is the big-endian 16-bit value in bytes 7 and 8: bytes 0x01 and 0x2c give 300.
    const uint16_t cmd = static_cast<uint16_t>(frame[7] << 8 | frame[8]);
    const catalog::Entry* e = catalog::find(cmd);
    if (e == nullptr)
        return "no class for command " + std::to_string(cmd);
    auto m = e->makeEmpty();
    int r = m->decode(frame.data(), static_cast<int>(frame.size()));
    if (r != 0)
        return e->className + " decode gave " + std::to_string(r);
    // The copy is taken before either message is encoded; both must then give the same frame.
    auto copy = e->copy(*m);
    m->encode();
    copy->encode();
    reencoded = frameOf(*m);
    if (frameOf(*copy) != reencoded)
        return e->className + ": a copy encodes differently";
    return "";
}

int checkAll(const std::string& dir) {
    // Two passes: every sample against its file, then every .bin in the directory against the
    // samples and a round trip.
    int failures = 0;
    std::set<std::string> known;
    for (const auto& e : catalog::entries()) {
        for (const auto& s : e.samples) {
            const std::string name = fileName(e, s);
            known.insert(name);
            auto m = s.make();
            m->encode();
            Bytes golden;
            if (!readFile(dir + "/" + name, golden)) {
                std::printf("MISSING %s (run: golden_frames write %s)\n", name.c_str(),
                            dir.c_str());
                ++failures;
                continue;
            }
            if (frameOf(*m) != golden) {
                std::printf("DIFFERS %s\n  want %s\n  got  %s\n", name.c_str(), hex(golden).c_str(),
                            hex(frameOf(*m)).c_str());
                ++failures;
            }
            // A frame can match its file and still be truncated, so this is checked on its own.
            if (m->truncated()) {
                std::printf("TRUNCATED %s: a sample must fit its capacity\n", name.c_str());
                ++failures;
            }
        }
    }
    // Files no sample produces count as failures, and are not round-tripped.
    for (const std::string& name : binFiles(dir)) {
        if (!known.count(name)) {
            std::printf("STALE %s: no sample of that name\n", name.c_str());
            ++failures;
            continue;
        }
        Bytes golden, again;
        readFile(dir + "/" + name, golden);
        std::string err = roundTrip(golden, again);
        // Decoding must succeed, and encoding must give back exactly the bytes read.
        if (err.empty() && again != golden)
            err = "re-encodes to " + hex(again);
        if (!err.empty()) {
            std::printf("ROUNDTRIP %s: %s\n", name.c_str(), err.c_str());
            ++failures;
        }
    }
    std::printf("%zu classes, %zu golden frames, %d failures\n", catalog::entries().size(),
                known.size(), failures);
    return failures ? 1 : 0;
}

int reencodeAll(const std::string& in, const std::string& out) {
    int failures = 0;
    // Files that fail are reported and not written; OUT must already exist.
    for (const std::string& name : binFiles(in)) {
        Bytes frame, again;
        readFile(in + "/" + name, frame);
        std::string err = roundTrip(frame, again);
        if (!err.empty()) {
            std::printf("%s: %s\n", name.c_str(), err.c_str());
            ++failures;
            continue;
        }
        writeFile(out + "/" + name, again.data(), static_cast<int>(again.size()));
    }
    return failures ? 1 : 0;
}

bool unhex(const std::string& text, Bytes& out) {
    // Two hex digits per byte: "0a1f" gives 0x0a and 0x1f; an odd length or a pair that is not hex
    // fails.
    if (text.size() % 2 != 0)
        return false;
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        unsigned v = 0;
        if (std::sscanf(text.c_str() + i, "%2x", &v) != 1)
            return false;
        out.push_back(static_cast<unsigned char>(v));
    }
    return true;
}

int decodeVectors(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        std::printf("cannot read %s\n", path.c_str());
        return 1;
    }
    int failures = 0;
    int vectors = 0;
    std::string line;
    while (std::getline(in, line)) {
        // Blank lines and lines starting with # are skipped.
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        std::string cls, name, frameHex, afterHex;
        int want = 0;
        Bytes frame, after;
        // Five fields split on whitespace; anything after the fifth is ignored.
        if (!(fields >> cls >> name >> want >> frameHex >> afterHex) || !unhex(frameHex, frame) ||
            !unhex(afterHex, after)) {
            std::printf("MALFORMED %s\n", line.substr(0, 60).c_str());
            ++failures;
            continue;
        }
        ++vectors;
        const catalog::Entry* e = nullptr;
        // Classes are matched by name, the last match kept.
        for (const auto& entry : catalog::entries()) {
            if (entry.className == cls)
                e = &entry;
        }
        if (e == nullptr) {
            std::printf("UNKNOWN %s %s: no such class\n", cls.c_str(), name.c_str());
            ++failures;
            continue;
        }
        auto m = e->makeEmpty();
        const int got = m->decode(frame.data(), static_cast<int>(frame.size()));
        m->encode();
        // The result is compared first; the re-encoded frame is compared only when the result
        // matches.
        if (got != want) {
            std::printf("RESULT %s %s: want %d, got %d\n", cls.c_str(), name.c_str(), want, got);
            ++failures;
        } else if (frameOf(*m) != after) {
            std::printf("MEMBERS %s %s\n  want %s\n  got  %s\n", cls.c_str(), name.c_str(),
                        afterHex.c_str(), hex(frameOf(*m)).c_str());
            ++failures;
        }
    }
    std::printf("%d decode vectors, %d failures\n", vectors, failures);
    // A file with no vectors counts as a failure too.
    return failures || vectors == 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Exit codes: 0 on success, 1 on failures, 2 on bad usage.
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "write" && argc == 3)
        return writeAll(argv[2]);
    if (mode == "check" && argc == 3)
        return checkAll(argv[2]);
    if (mode == "reencode" && argc == 4)
        return reencodeAll(argv[2], argv[3]);
    if (mode == "decode" && argc == 3)
        return decodeVectors(argv[2]);
    if (mode == "list" && argc == 2) {
        // Prints each catalogued command in decimal with its class.
        for (const auto& e : catalog::entries())
            std::printf("%u %s\n", e.command, e.className.c_str());
        return 0;
    }
    std::fprintf(stderr, "usage: %s write DIR | check DIR | reencode IN OUT | decode FILE | list\n",
                 argv[0]);
    return 2;
}
