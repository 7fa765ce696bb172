// The live test's stream reading: received bytes through the receive buffer,
// the FLV container and the H.264 classification (writeData and the receive
// passes, on one thread, as the download and receive threads split it),
// against a plain memcpy of the same chunks into a buffer of the same size
// and a plain start-code scan of the same bytes, in the same run. Two
// streams: the lab's generated stream and a clip ffmpeg encodes now; chunks
// of 1 KiB and 64 KiB. Then the search for the start of the FLV data over
// 16 MiB without a valid tag, timed per MiB as it goes.
//
// Prints MB/s of each path and the ratios (medians of five interleaved
// rounds). Needs python3 and ffmpeg (scripts/deps.sh); under a minute.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fleetprobe/probe/flv_stream_recv_thread.h"

using namespace zel_ru2d;
using Clock = std::chrono::steady_clock;

namespace {

const size_t kTotal = 96u << 20;  // bytes per measured run

class CountingSink : public IZRStreamDataNotify {
public:
    void AddVideoBuf(int frameKind, int timestamp) override {
        ++frames;
        keys += frameKind == 0;
    }
    void AddAudioBuf(char* data, unsigned short length) override { ++audio; }
    size_t frames = 0;
    size_t keys = 0;
    size_t audio = 0;
};

std::vector<char> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string scratch() {
    char tmpl[] = "/tmp/live_bench_XXXXXX";
    const char* d = mkdtemp(tmpl);
    return d != nullptr ? d : "/tmp";
}

std::vector<char> generated() {
    const std::string dir = scratch();
    const std::string cmd = std::string(ZEL_PYTHON) + " " + ZEL_SOURCE_DIR +
                            "/tests/lab/flv_stream.py --seconds 60 --out " + dir +
                            "/s.flv --manifest " + dir + "/m.txt";
    std::vector<char> out;
    if (std::system(cmd.c_str()) == 0)
        out = readFile(dir + "/s.flv");
    std::remove((dir + "/s.flv").c_str());
    std::remove((dir + "/m.txt").c_str());
    rmdir(dir.c_str());
    return out;
}

std::vector<char> clip() {
    const std::string dir = scratch();
    const std::string out = dir + "/clip.flv";
    const std::string cmd =
        "ffmpeg -nostdin -hide_banner -loglevel error -y "
        "-f lavfi -i testsrc=duration=10:size=640x360:rate=25 "
        "-f lavfi -i sine=frequency=440:duration=10 "
        "-c:v libx264 -preset veryfast -g 50 -b:v 1500k -c:a aac -b:a 96k -shortest -f flv " +
        out;
    std::vector<char> bytes;
    if (std::system(cmd.c_str()) == 0)
        bytes = readFile(out);
    std::remove(out.c_str());
    rmdir(dir.c_str());
    return bytes;
}

// The file header, then the input's tags repeated until kTotal bytes: one
// long stream that keeps the receive block in its steady state.
std::vector<char> longStream(const std::vector<char>& input) {
    const size_t header = 13;
    std::vector<char> out(input.begin(), input.begin() + header);
    while (out.size() < kTotal)
        out.insert(out.end(), input.begin() + header, input.end());
    return out;
}

double parse(const std::vector<char>& s, size_t chunk, CountingSink* sink) {
    CZRFlvStreamRecvThread recv(sink);
    const auto t0 = Clock::now();
    for (size_t at = 0; at < s.size(); at += chunk) {
        recv.writeData(const_cast<char*>(s.data() + at), static_cast<int>(std::min(chunk, s.size() - at)));
        while (recv.runPass()) {
        }
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Into a fresh block of the receive buffer's size, as the receive path starts with one.
double copy(const std::vector<char>& s, size_t chunk) {
    const auto t0 = Clock::now();
    std::unique_ptr<char[]> fresh(new char[CZRFlvStreamRecvThread::kInitialCapacity]);
    char* block = fresh.get();
    const size_t blockSize = CZRFlvStreamRecvThread::kInitialCapacity;
    size_t w = 0;
    for (size_t at = 0; at < s.size(); at += chunk) {
        const size_t n = std::min(chunk, s.size() - at);
        if (w + n + 102400 > blockSize)
            w = 0;
        std::memcpy(block + w, s.data() + at, n);
        w += n;
    }
    // Keep the copies observable.
    volatile char sink = block[w / 2];
    (void)sink;
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double scan(const std::vector<char>& s, size_t* found) {
    const auto t0 = Clock::now();
    size_t n = 0;
    const char* p = s.data();
    const char* end = p + s.size();
    while (p + 3 <= end) {
        const char* z = static_cast<const char*>(std::memchr(p, 0, static_cast<size_t>(end - p - 2)));
        if (z == nullptr)
            break;
        if (z[1] == 0 && z[2] == 1)
            ++n;
        p = z + 1;
    }
    *found = n;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void compare(const char* name, const std::vector<char>& input) {
    const std::vector<char> s = longStream(input);
    const double mb = static_cast<double>(s.size()) / 1e6;
    for (size_t chunk : {size_t(1024), size_t(65536)}) {
        std::vector<double> tp, tc, ts;
        CountingSink sink;
        size_t codes = 0;
        for (int round = 0; round < 5; ++round) {
            sink = CountingSink();
            tp.push_back(parse(s, chunk, &sink));
            tc.push_back(copy(s, chunk));
            ts.push_back(scan(s, &codes));
        }
        const double p = mb / median(tp), c = mb / median(tc), sc = mb / median(ts);
        std::printf("%-10s %5zu KiB chunks: parse %8.0f MB/s  memcpy %8.0f MB/s  start-code scan %8.0f MB/s"
                    "  parse/memcpy %.2f  parse/scan %.2f  (%zu frames, %zu key, %zu audio, %zu start codes per run)\n",
                    name, chunk / 1024, p, c, sc, p / c, p / sc, sink.frames, sink.keys, sink.audio,
                    codes);
    }
}

void resync() {
    // Random bytes with a plausible video tag header every 4 KiB whose
    // trailing size is wrong: candidates to judge, none to accept.
    std::vector<char> junk(16u << 20);
    std::mt19937 rng(3);
    for (char& c : junk)
        c = static_cast<char>(rng());
    for (size_t at = 0; at + 300 < junk.size(); at += 4096) {
        const char head[] = {9, 0, 0, 100, 0, 0, 0, 0, 0, 0, 0, 0x17, 1};
        std::memcpy(&junk[at], head, sizeof head);
        junk[at + 111] = 0x7F;  // trailing size high byte: never 111
    }
    const size_t chunk = 65536;
    std::vector<std::vector<double>> rounds(16);
    bool synced = false;
    for (int round = 0; round < 5; ++round) {
        CountingSink sink;
        CZRFlvStreamRecvThread recv(&sink);
        auto t0 = Clock::now();
        for (size_t at = 0; at < junk.size(); at += chunk) {
            recv.writeData(junk.data() + at, static_cast<int>(chunk));
            recv.runPass();
            if ((at + chunk) % (1u << 20) == 0) {
                const auto t1 = Clock::now();
                rounds[at >> 20].push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
                t0 = t1;
            }
        }
        synced = synced || recv.synced();
    }
    std::vector<double> perMiB;
    for (auto& r : rounds)
        perMiB.push_back(median(r));
    std::printf("resync over 16 MiB without a valid tag (%s; medians of 5): ms per MiB",
                synced ? "SYNCED?" : "no sync");
    for (size_t i : {size_t(0), size_t(1), size_t(3), size_t(7), size_t(15)})
        std::printf("  MiB %zu: %.2f", i + 1, perMiB[i]);
    std::printf("  last/first-four %.2f\n",
                perMiB[15] / ((perMiB[0] + perMiB[1] + perMiB[2] + perMiB[3]) / 4));
}

}  // namespace

int main() {
    const std::vector<char> gen = generated();
    const std::vector<char> real = clip();
    if (gen.size() < 13 || real.size() < 13) {
        std::fprintf(stderr, "need python3 and ffmpeg (scripts/deps.sh) to make the streams\n");
        return 1;
    }
    compare("generated", gen);
    compare("ffmpeg", real);
    resync();
    return 0;
}
