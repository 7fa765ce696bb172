// Fuzz target: arbitrary bytes as a received HTTP-FLV stream for the live
// test's receive buffer, search and container, fed in several chunkings. The
// first input byte seeds the random chunking (which also runs only a few
// passes between appends); the rest is the stream.
//
// Besides the sanitizers' checks: a stream that begins with "FLV" is in step
// from its first bytes, and from then on the tag sizes alone cut it, so one
// chunk, one byte at a time and random chunks must report the same frames
// and audio tags. Seeds: tests/data/live/flv.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "fleetprobe/probe/flv_stream_recv_thread.h"

namespace {

class Transcript : public zel_ru2d::IZRStreamDataNotify {
public:
    void AddVideoBuf(int frameKind, int timestamp) override {
        log.emplace_back(frameKind, timestamp);
    }
    void AddAudioBuf(char* data, unsigned short length) override {
        // Touch every byte handed over: they must all lie in the buffer.
        unsigned sum = 0;
        for (unsigned short i = 0; i < length; ++i)
            sum += static_cast<uint8_t>(data[i]);
        log.emplace_back(-1, static_cast<int>(length + (sum & 0)));
    }
    std::vector<std::pair<int, int>> log;
};

std::vector<std::pair<int, int>> run(const uint8_t* data,
                                     size_t size,
                                     size_t fixed,
                                     uint32_t seed) {
    Transcript sink;
    // A small block: appends compact and grow all the time.
    zel_ru2d::CZRFlvStreamRecvThread recv(&sink, 4096);
    for (size_t at = 0; at < size;) {
        size_t n = fixed;
        if (n == 0) {
            seed = seed * 1103515245u + 12345u;
            n = 1 + (seed >> 16) % 97;
        }
        if (n > size - at)
            n = size - at;
        recv.writeData(reinterpret_cast<char*>(const_cast<uint8_t*>(data + at)),
                       static_cast<int>(n));
        at += n;
        if (fixed == 0) {
            // A few passes only: the next append comes while the receive
            // side still holds bytes it has not cut.
            for (uint32_t passes = (seed >> 8) % 3; passes > 0; --passes)
                recv.runPass();
            continue;
        }
        while (recv.runPass()) {
        }
    }
    while (recv.runPass()) {
    }
    return sink.log;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 65536)
        return 0;
    const uint32_t seed = data[0] * 2654435761u + 1;
    ++data;
    --size;
    const auto whole = run(data, size, size > 0 ? size : 1, seed);
    const auto bytes = run(data, size, 1, seed);
    const auto random = run(data, size, 0, seed);
    if (size >= 3 && std::memcmp(data, "FLV", 3) == 0 && (bytes != whole || random != whole)) {
        std::fprintf(stderr, "chunkings differ: whole %zu, bytes %zu, random %zu entries\n",
                     whole.size(), bytes.size(), random.size());
        std::abort();
    }
    return 0;
}
