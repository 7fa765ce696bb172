/*
 * Tests the frame cutter on its own and against a simulated connection receive buffer. A table of
 * byte runs checks what frameLength returns and whether isWholeFrame agrees with it. feed pushes a
 * stream into a NetBlockBuf in chunks of the given sizes, cutting and consuming after each chunk
 * as a TCP connection does. The remaining tests check two things: every chunking must yield the
 * same frames with nothing left over, and the frames before bad bytes are handed on before the
 * stream is declared bad.
 */
#include "net/frame_cutter.h"

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "support/frames.h"

namespace zel_ru2d {
namespace zelNetMod {
namespace {

using support::frame;
using support::frameHead;

TEST(FrameCutter, JudgesTheFrameAtTheStart) {
    std::string good = frame(7, "hello");
    std::string badEnd = good;
    // Only the end mark changes, so the declared total still passes and the frame fails only once
    // all of it has arrived.
    badEnd.back() = 0x04;
    // Each case names what it checks. By its name, 8388608 is the ceiling: a total equal to
    // kMaxFrame passes the range checks and waits for bytes, while one byte more fails at once.
    struct Case {
        const char* what;
        std::string bytes;
        int expect;
    } cases[] = {
        {"15-byte prefix waits", good.substr(0, 15), 0},
        {"complete frame", good, (int)good.size()},
        {"frame and more", good + good, (int)good.size()},
        {"partial body waits", good.substr(0, good.size() - 1), 0},
        {"bad start mark", frameHead(32, 0x05), -1},
        {"total below 16", frameHead(15), -1},
        {"wrong end mark", badEnd, -1},
        {"total at the ceiling waits", frameHead(8388608), 0},
        {"total above the ceiling fails at once", frameHead(8388609), -1},
        {"128 MiB fails at once", frameHead(134217728), -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FrameCutter::frameLength(c.bytes.data(), (uint32_t)c.bytes.size()), c.expect)
            << c.what;
        // A whole frame needs the judged length to equal the run's size. "frame and more" judges
        // to one frame's length but is twice as long, so it is not whole.
        EXPECT_EQ(FrameCutter::isWholeFrame(c.bytes.data(), (uint32_t)c.bytes.size()),
                  c.expect > 0 && (size_t)c.expect == c.bytes.size())
            << c.what;
    }
}

// Feeds `stream` into a receive buffer in chunks of the given sizes (cycled),
// cutting after every chunk as the connection does; returns the frames cut,
// and whether the cutter called the stream bad.
struct Fed {
    // Frames in the order the cutter handed them on.
    std::vector<std::string> frames;
    bool bad = false;
    // The buffer's unconsumed bytes after the last cut: the incomplete tail.
    uint32_t left = 0;  // bytes kept for more
};

Fed feed(const std::string& stream, const std::vector<size_t>& chunks) {
    Fed out;
    NetBlockBuf buf;
    size_t off = 0;
    // Feeding stops at the end of the stream or at the first bad verdict, so bytes after bad data
    // are never cut.
    for (size_t i = 0; off < stream.size() && !out.bad; ++i) {
        // The chunk sizes repeat by index, so {5, 100000, 1} feeds 5 bytes, then 100000, then 1,
        // then 5 again.
        size_t n = std::min(chunks[i % chunks.size()], stream.size() - off);
        // One chunk may exceed the buffer's free space, so it is copied in rounds, making room
        // before each round.
        while (n > 0) {
            buf.makeRoom();
            uint32_t take = std::min<uint32_t>((uint32_t)n, buf.freeSpace());
            memcpy(buf.freeStart(), stream.data() + off, take);
            buf.commit(take);
            off += take;
            n -= take;
        }
        // Cutting runs after every chunk, not once at the end, so frames split across reads are
        // exercised.
        FrameCutter::Cut cut =
            FrameCutter::cut(buf.data(), buf.used(),
                             [&](const char* f, uint32_t len) { out.frames.emplace_back(f, len); });
        // Only the handed-on frames are dropped; an incomplete frame stays at the front for the
        // next chunk.
        buf.consume(cut.consumed);
        out.bad = cut.bad;
    }
    out.left = buf.used();
    return out;
}

// The frames range from an empty body to a 200000-byte one, which spans many reads at every
// chunking here except the whole stream.
TEST(FrameCutter, CutsTheSameFramesWhateverTheChunking) {
    std::vector<std::string> frames = {frame(1, ""), frame(2, "x"),
                                       frame(3, std::string(3000, 'y')),
                                       frame(4, std::string(200000, 'z')), frame(5, "tail")};
    std::string stream;
    for (const std::string& f : frames)
        stream += f;
    // A fixed seed keeps the random chunking the same from run to run.
    std::mt19937 rng(7);
    std::vector<size_t> random;
    for (int i = 0; i < 64; ++i)
        random.push_back(1 + rng() % 40000);
    const std::vector<std::vector<size_t>> chunkings = {
        {1}, {2}, {15}, {16}, {17}, {4096}, {stream.size()}, {5, 100000, 1}, random};
    for (const auto& chunks : chunkings) {
        SCOPED_TRACE(::testing::Message() << "first chunk " << chunks[0]);
        Fed fed = feed(stream, chunks);
        EXPECT_FALSE(fed.bad);
        EXPECT_EQ(fed.frames, frames);
        EXPECT_EQ(fed.left, 0u);
    }
    // A stream that stops inside a frame keeps the incomplete part.
    Fed partial = feed(stream.substr(0, stream.size() - 3), {7});
    EXPECT_EQ(partial.frames.size(), frames.size() - 1);
    EXPECT_EQ(partial.left, frames.back().size() - 3);
}

TEST(FrameCutter, HandsOnTheFramesBeforeBadBytesAndStops) {
    const std::string good = frame(1, "ok");
    struct Case {
        const char* what;
        std::string bad;
    } cases[] = {
        {"bad start mark", frameHead(32, 0x07)},
        {"total beyond the receive ceiling", frameHead(8388609)},
        {"wrong end mark", frame(1, "abc").replace(18, 1, "\x09")},
    };
    for (const Case& c : cases) {
        // frameLength judges nothing until 16 bytes are present, so with 1-byte chunks the bad
        // head is reported only once 16 of its bytes have arrived. Every chunking must still reach
        // the same verdict.
        for (size_t chunk : {size_t(1), size_t(9), size_t(4096)}) {
            SCOPED_TRACE(::testing::Message() << c.what << ", chunks of " << chunk);
            // The good frame after the bad bytes must never be handed on.
            Fed fed = feed(good + good + c.bad + good, {chunk});
            EXPECT_TRUE(fed.bad);
            EXPECT_EQ(fed.frames, (std::vector<std::string>{good, good}));
        }
    }
}

}  // namespace
}  // namespace zelNetMod
}  // namespace zel_ru2d
