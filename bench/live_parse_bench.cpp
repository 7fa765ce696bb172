// The live test's stream reading: received bytes through the receive buffer,
// the FLV container and the H.264 classification (writeData and the receive
// passes, on one thread, as the download and receive threads split it),
// against a plain memcpy of the same chunks into a buffer of the same size
// and a plain start-code scan of the same bytes, in the same run. Three
// streams: the lab's generated stream as the tests use it (small tags, about
// 160 kbit/s: the hardest case per byte), the same generator at a live
// encoder's rate (2 Mbit/s of video) and a clip ffmpeg encodes now at about
// 1.6 Mbit/s; chunks of 1 KiB and 64 KiB. Then the search for the start of the
// FLV data over 16 MiB without a valid tag, timed per MiB as it goes.
//
// Fairness of the comparison: the memcpy never looks at the bytes, yet it is
// no upper bound, for where it writes (below): at 64 KiB chunks the parse can
// run faster than it. A reader must at least copy the chunk (the download's
// buffer is reused at once) and walk the tag boundaries; "copy+walk" is that
// minimum, measured beside the others, and parse/walk says how close the
// real path comes to it. The cost beyond the copy is per tag, so the ratio to
// memcpy depends on the tag size: about 290 bytes a tag in the lab's stream,
// several KiB in a real one. The receive path keeps its writes at the front
// of its block while its reader keeps up, in cache; the memcpy walks the whole
// 10 MiB block as the receive path used to.
// "memcpy at front" copies the way the receive path now does and is the
// closer reference of the two; copy+walk moves its rest to the front too.
//
// Prints MB/s of each path and the ratios (medians of 21 interleaved
// rounds: one round lasts milliseconds, so a few are easily moved by other
// work on the machine). Needs python3 and ffmpeg (scripts/deps.sh); under a minute.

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
    return std::vector<char>((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
}

std::string scratch() {
    char tmpl[] = "/tmp/live_bench_XXXXXX";
    const char* d = mkdtemp(tmpl);
    return d != nullptr ? d : "/tmp";
}

std::vector<char> generated(const std::string& options) {
    const std::string dir = scratch();
    const std::string cmd = std::string(ZEL_PYTHON) + " " + ZEL_SOURCE_DIR +
                            "/tests/lab/flv_stream.py " + options + " --out " + dir +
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
    // The test pattern alone compresses to a third of the asked rate (tags of
    // about 900 bytes); a little noise, as a camera gives, makes the encoder
    // spend the rate a live stream has.
    const std::string cmd =
        "ffmpeg -nostdin -hide_banner -loglevel error -y "
        "-f lavfi -i testsrc=duration=10:size=640x360:rate=25 "
        "-f lavfi -i sine=frequency=440:duration=10 -vf noise=alls=12:allf=t "
        "-c:v libx264 -preset veryfast -g 50 -b:v 1500k -maxrate 1500k -bufsize 3000k "
        "-c:a aac -b:a 96k -shortest -f flv " +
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
        recv.writeData(const_cast<char*>(s.data() + at),
                       static_cast<int>(std::min(chunk, s.size() - at)));
        while (recv.runPass()) {
        }
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Into a fresh block of the receive buffer's size, as the receive path starts
// with one. `front`: back to the start of the block after every 128 KiB, as the
// receive path does while its reader keeps up (the destination stays in cache).
double copy(const std::vector<char>& s, size_t chunk, bool front) {
    const auto t0 = Clock::now();
    std::unique_ptr<char[]> fresh(new char[CZRFlvStreamRecvThread::kInitialCapacity]);
    char* block = fresh.get();
    const size_t blockSize = CZRFlvStreamRecvThread::kInitialCapacity;
    size_t w = 0;
    for (size_t at = 0; at < s.size(); at += chunk) {
        const size_t n = std::min(chunk, s.size() - at);
        if (w + n + 102400 > blockSize || (front && w >= CZRFlvStreamRecvThread::kRewindAfter))
            w = 0;
        std::memcpy(block + w, s.data() + at, n);
        w += n;
    }
    // Keep the copies observable.
    volatile char sink = block[w / 2];
    (void)sink;
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The least a reader must do: the copy above, then the tag boundaries found
// from the sizes in the tag headers (a partial tag waits for the next chunk).
// The unread rest goes to the front of the block on the receive path's rule.
double walk(const std::vector<char>& s, size_t chunk, size_t* tags) {
    const auto t0 = Clock::now();
    std::unique_ptr<char[]> fresh(new char[CZRFlvStreamRecvThread::kInitialCapacity]);
    char* block = fresh.get();
    const size_t blockSize = CZRFlvStreamRecvThread::kInitialCapacity;
    size_t w = 0, r = 13, n = 0;
    for (size_t at = 0; at < s.size(); at += chunk) {
        const size_t len = std::min(chunk, s.size() - at);
        if (w + len + 102400 > blockSize ||
            (r >= CZRFlvStreamRecvThread::kRewindAfter && w - r <= r / 16)) {
            std::memmove(block, block + r, w - r);
            w -= r;
            r = 0;
        }
        std::memcpy(block + w, s.data() + at, len);
        w += len;
        while (w - r >= 11) {
            const auto* p = reinterpret_cast<const unsigned char*>(block + r);
            const size_t size = size_t(p[1]) << 16 | size_t(p[2]) << 8 | p[3];
            if (w - r < size + 15)
                break;
            r += size + 15;
            ++n;
        }
    }
    *tags = n;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double scan(const std::vector<char>& s, size_t* found) {
    const auto t0 = Clock::now();
    size_t n = 0;
    const char* p = s.data();
    const char* end = p + s.size();
    while (p + 3 <= end) {
        const char* z =
            static_cast<const char*>(std::memchr(p, 0, static_cast<size_t>(end - p - 2)));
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
        std::vector<double> tp, tc, th, tw, ts;
        CountingSink sink;
        size_t codes = 0, tags = 0;
        for (int round = 0; round < 21; ++round) {
            sink = CountingSink();
            tp.push_back(parse(s, chunk, &sink));
            tc.push_back(copy(s, chunk, false));
            th.push_back(copy(s, chunk, true));
            tw.push_back(walk(s, chunk, &tags));
            ts.push_back(scan(s, &codes));
        }
        const double p = mb / median(tp), c = mb / median(tc), h = mb / median(th),
                     w = mb / median(tw), sc = mb / median(ts);
        std::printf(
            "%-12s %2zu KiB chunks: parse %5.0f MB/s  memcpy %5.0f  memcpy at front %5.0f"
            "  copy+walk %5.0f  start-code scan %5.0f\n"
            "  parse/memcpy %.2f  parse/memcpy at front %.2f  parse/walk %.2f  parse/scan %.2f"
            "  (%zu bytes a tag; %zu frames, %zu key, %zu audio, %zu start codes per run)\n",
            name, chunk / 1024, p, c, h, w, sc, p / c, p / h, p / w, p / sc,
            tags ? s.size() / tags : 0, sink.frames, sink.keys, sink.audio, codes);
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
                rounds[at >> 20].push_back(
                    std::chrono::duration<double, std::milli>(t1 - t0).count());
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
    const std::vector<char> gen = generated("--seconds 60");
    const std::vector<char> live = generated("--seconds 30 --video-kbps 2000");
    const std::vector<char> real = clip();
    if (gen.size() < 13 || live.size() < 13 || real.size() < 13) {
        std::fprintf(stderr, "need python3 and ffmpeg (scripts/deps.sh) to make the streams\n");
        return 1;
    }
    compare("generated", gen);
    compare("generated 2M", live);
    compare("ffmpeg", real);
    resync();
    return 0;
}
