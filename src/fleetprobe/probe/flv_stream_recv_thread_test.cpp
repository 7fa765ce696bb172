#include "fleetprobe/probe/flv_stream_recv_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fleetprobe/probe/probe_test_support.h"

namespace zel_ru2d {
namespace {

using probe_test::Frame;
using probe_test::RecordingSink;
using Bytes = std::vector<char>;

void put24(Bytes& b, uint32_t v) {
    b.push_back(static_cast<char>(v >> 16));
    b.push_back(static_cast<char>(v >> 8));
    b.push_back(static_cast<char>(v));
}
void put32(Bytes& b, uint32_t v) {
    b.push_back(static_cast<char>(v >> 24));
    put24(b, v);
}

Bytes tag(int type, uint32_t ts, const Bytes& body, uint32_t trailing = 0) {
    Bytes t;
    t.push_back(static_cast<char>(type));
    put24(t, static_cast<uint32_t>(body.size()));
    put24(t, ts & 0xFFFFFF);
    t.push_back(static_cast<char>(ts >> 24));
    put24(t, 0);
    t.insert(t.end(), body.begin(), body.end());
    put32(t, trailing != 0 ? trailing : static_cast<uint32_t>(body.size() + 11));
    return t;
}

// A key frame (one IDR unit) or an inter frame (one non-IDR unit).
Bytes videoBody(bool key, size_t unitSize = 20) {
    Bytes b = {static_cast<char>(key ? 0x17 : 0x27), 1, 0, 0, 0};
    put32(b, static_cast<uint32_t>(unitSize));
    b.push_back(static_cast<char>(key ? 0x65 : 0x41));
    b.insert(b.end(), unitSize - 1, 0x55);
    return b;
}
const Bytes kAac = {static_cast<char>(0xAF), 1, 0x21, 0x10};
const Bytes kHeader = {'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0};

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<Frame> readAll(const Bytes& stream, size_t chunk, int* audio = nullptr) {
    RecordingSink sink;
    CZRFlvStreamRecvThread recv(&sink);
    probe_test::feed(recv, stream, chunk);
    if (audio != nullptr)
        *audio = sink.audio();
    return sink.frames();
}

TEST(FlvStreamRecv, CutsStreamsIntoFramesWhereverTheyStart) {
    Bytes junk(300);
    std::mt19937 rng(7);
    for (char& c : junk)
        c = static_cast<char>(rng() & 0x7F);  // no 0x08/0x09 tag types... mostly
    for (char& c : junk)
        if (c == 8 || c == 9)
            c = 0x11;
    struct Case {
        const char* name;
        Bytes stream;
        std::vector<Frame> frames;
        int audio;
    };
    const std::vector<Case> cases = {
        {"header skipped unread",
         cat({kHeader, tag(9, 0, videoBody(true)), tag(9, 40, videoBody(false))}),
         {{0, 0}, {1, 40}},
         0},
        {"header of nonsense still skipped",
         cat({Bytes{'F', 'L', 'V', 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}, tag(9, 0, videoBody(true))}),
         {{0, 0}},
         0},
        {"picked up mid-stream",
         cat({junk, tag(8, 0, kAac), tag(9, 0, videoBody(true)), tag(9, 40, videoBody(false))}),
         {{0, 0}, {1, 40}},
         1},
        {"a tag of 1 MiB never matches",
         cat({junk, tag(9, 0, cat({videoBody(true), Bytes(1048576 - 25, 0)})),
              tag(9, 40, videoBody(true))}),
         {{0, 40}},
         0},
        {"a wrong trailing size never matches",
         cat({junk, tag(9, 0, videoBody(true), 99), tag(9, 40, videoBody(true))}),
         {{0, 40}},
         0},
        {"script data never matches but is skipped once in step",
         cat({junk, tag(18, 0, Bytes(40, 2)), tag(8, 0, kAac), tag(18, 0, Bytes(40, 2)),
              tag(9, 80, videoBody(true))}),
         {{0, 80}},
         1},
        {"timestamp extension",
         cat({kHeader, tag(9, 16777216, videoBody(true))}),
         {{0, 16777216}},
         0},
        {"audio other than AAC does not start the stream",
         cat({junk, tag(8, 0, Bytes{0x2F, 1, 2}), tag(9, 0, videoBody(true))}),
         {{0, 0}},
         0},
    };
    for (const Case& c : cases) {
        for (size_t chunk : {size_t(1), size_t(13), size_t(1024), size_t(65536), size_t(0)}) {
            SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
            int audio = 0;
            EXPECT_EQ(readAll(c.stream, chunk, &audio), c.frames);
            EXPECT_EQ(audio, c.audio);
        }
    }
}

TEST(FlvStreamRecv, WaitsForMoreThanNineBytesBeforeTakingTheFileHeader) {
    RecordingSink sink;
    CZRFlvStreamRecvThread recv(&sink);
    Bytes stream = cat({kHeader, tag(9, 0, videoBody(true))});
    recv.writeData(stream.data(), 9);
    EXPECT_FALSE(recv.runPass());
    EXPECT_FALSE(recv.synced());
    recv.writeData(stream.data() + 9, static_cast<int>(stream.size() - 9));
    while (recv.runPass()) {
    }
    EXPECT_TRUE(recv.synced());
    EXPECT_EQ(sink.frames(), (std::vector<Frame>{{0, 0}}));
}

TEST(FlvStreamRecv, GeneratedStreamsGiveTheirFramesInAnyChunking) {
    struct Case {
        const char* options;
        std::vector<size_t> chunks;  // 0: random sizes
    };
    const std::vector<Case> cases = {
        {"", {1024, 65536, 0}},
        // Picked up mid-stream: also a few bytes at a time, so that candidate
        // tags arrive in pieces.
        {"--no-header --junk 777", {5, 1024, 65536, 0}},
        {"--damage-every 7", {1024, 65536, 0}},
        {"--inter-first 5 --seed 3", {1024, 65536, 0}},
        {"--start-ts 16776000 --seconds 3", {1024, 65536, 0}},
    };
    for (const Case& c : cases) {
        const char* opt = c.options;
        probe_test::Generated g = probe_test::generate(opt);
        ASSERT_TRUE(g.ok) << "generator failed: " << opt;
        ASSERT_FALSE(g.frames.empty());
        for (size_t chunk : c.chunks) {
            SCOPED_TRACE(std::string(opt) + ", chunk " + std::to_string(chunk));
            EXPECT_EQ(readAll(g.bytes, chunk), g.frames);
        }
    }
}

TEST(FlvStreamRecv, FfmpegClipGivesItsKeyFramesAndFrameCount) {
    std::string error;
    const Bytes clip = probe_test::ffmpegClip(&error);
    ASSERT_FALSE(clip.empty()) << error;
    for (size_t chunk : {size_t(1024), size_t(65536), size_t(0)}) {
        SCOPED_TRACE(chunk);
        RecordingSink sink;
        CZRFlvStreamRecvThread recv(&sink);
        probe_test::feed(recv, clip, chunk);
        const std::vector<Frame> frames = sink.frames();
        ASSERT_EQ(frames.size(), 75u);  // 3 s at 25 fps
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i].first, i % 25 == 0 ? 0 : 1) << "frame " << i;
            // 25 fps from the first frame (the muxer starts video after the audio's priming).
            EXPECT_EQ(frames[i].second - frames[0].second, static_cast<int>(i * 40))
                << "frame " << i;
        }
        EXPECT_GT(sink.aac(), 100);  // 3 s of 1024-sample AAC frames at 44.1 or 48 kHz
        EXPECT_EQ(sink.aac(), sink.audio());
    }
}

TEST(FlvStreamRecv, CompactsInPlaceAndGrowsOnlyWhenTheRestDoesNotFit) {
    RecordingSink sink;
    // 9.95 MiB buffered, 9.9 MiB of them consumed (the header and one big tag),
    // then 200 KiB more: moved to the front, same block.
    {
        CZRFlvStreamRecvThread recv(&sink);
        const size_t consumed = 9900 * 1024;
        const size_t bodySize = consumed - 13 - 11 - 4;
        Bytes big = cat({kHeader, tag(9, 0, Bytes(bodySize, 0))});
        ASSERT_EQ(big.size(), consumed);
        big.resize(9950 * 1024, 0x11);
        recv.writeData(big.data(), static_cast<int>(big.size()));
        while (recv.runPass()) {
        }
        // The filler's first 11 bytes went as the next tag header.
        ASSERT_EQ(recv.buffered(), 50u * 1024 - 11);
        Bytes more(200 * 1024, 0x22);
        recv.writeData(more.data(), static_cast<int>(more.size()));
        EXPECT_EQ(recv.capacity(), CZRFlvStreamRecvThread::kInitialCapacity);
        EXPECT_EQ(recv.discarded(), consumed + 11);
        EXPECT_EQ(recv.buffered(), 250u * 1024 - 11);
    }
    // 9 MiB buffered, none consumed, then 2 MiB: the block grows to 12 MiB.
    {
        CZRFlvStreamRecvThread recv(&sink);
        Bytes nine(9 * 1048576, 0);
        nine[0] = 'F';
        nine[1] = 'L';
        nine[2] = 'V';
        recv.writeData(nine.data(), static_cast<int>(nine.size()));
        Bytes two(2 * 1048576, 0);
        recv.writeData(two.data(), static_cast<int>(two.size()));
        EXPECT_EQ(recv.capacity(), 12u * 1048576);
        EXPECT_EQ(recv.buffered(), 11u * 1048576);
        EXPECT_EQ(recv.discarded(), 0u);
    }
}

// Pieces taken one pass at a time while more arrives: the receive thread
// reads what it leased while appends compact the block (into a fresh one) or
// grow it; a small block makes both happen all the time. The frames are those
// of the stream read whole.
TEST(FlvStreamRecv, AppendsWhileAPassIsUnderWayKeepTheBytesItReads) {
    probe_test::Generated g = probe_test::generate("--seconds 4");
    ASSERT_TRUE(g.ok);
    for (size_t block : {size_t(4096), size_t(65536)}) {
        SCOPED_TRACE("block " + std::to_string(block));
        RecordingSink sink;
        CZRFlvStreamRecvThread recv(&sink, block);
        uint32_t r = 99;
        for (size_t at = 0; at < g.bytes.size();) {
            r = r * 1103515245u + 12345u;
            const size_t n = std::min<size_t>(1 + (r >> 8) % 3000, g.bytes.size() - at);
            recv.writeData(g.bytes.data() + at, static_cast<int>(n));
            at += n;
            for (uint32_t passes = (r >> 4) % 3; passes > 0; --passes)
                recv.runPass();
        }
        while (recv.runPass()) {
        }
        EXPECT_EQ(sink.frames(), g.frames);
        EXPECT_EQ(recv.buffered(), 0u);
    }
}

// A reader that keeps up has its unread rest moved back to the front of the
// block long before the block is full (the bytes stay in cache); across those
// moves, with the search for the start among them, nothing is lost or repeated.
TEST(FlvStreamRecv, KeepsReadingAtTheFrontWhileTheReaderKeepsUp) {
    probe_test::Generated g =
        probe_test::generate("--seconds 8 --video-kbps 400 --no-header --junk 3000");
    ASSERT_TRUE(g.ok);
    ASSERT_GT(g.bytes.size(), 2 * CZRFlvStreamRecvThread::kRewindAfter);
    RecordingSink sink;
    CZRFlvStreamRecvThread recv(&sink);
    uint32_t r = 7;
    for (size_t at = 0; at < g.bytes.size();) {
        r = r * 1103515245u + 12345u;
        const size_t n = std::min<size_t>(1 + (r >> 8) % 3000, g.bytes.size() - at);
        recv.writeData(g.bytes.data() + at, static_cast<int>(n));
        at += n;
        while (recv.runPass()) {
        }
    }
    EXPECT_EQ(sink.frames(), g.frames);
    EXPECT_GT(recv.discarded(), 0u);
    EXPECT_EQ(recv.capacity(), CZRFlvStreamRecvThread::kInitialCapacity);
}

// clear() while a lease is out (the end of reception racing a pass): no
// later pass hands out a piece of the cleared buffer.
TEST(FlvStreamRecv, ClearEndsTheLeaseOfTheReceiveThread) {
    RecordingSink sink;
    CZRFlvStreamRecvThread recv(&sink);
    Bytes s = cat({kHeader, tag(9, 0, videoBody(true)), tag(9, 40, videoBody(false))});
    recv.writeData(s.data(), static_cast<int>(s.size()));
    ASSERT_TRUE(recv.runPass());  // the file header, from a lease on all of it
    recv.clear();
    EXPECT_FALSE(recv.runPass());
    EXPECT_TRUE(sink.frames().empty());
}

// The search goes on from where it stopped: bytes already judged are not
// kept for a new scan, and a candidate whose tag is still arriving is judged
// once it has.
TEST(FlvStreamRecv, ResynchronisationResumesWhereItStopped) {
    RecordingSink sink;
    CZRFlvStreamRecvThread recv(&sink);
    std::mt19937 rng(11);
    Bytes junk(64 * 1024);
    for (int round = 0; round < 48; ++round) {
        for (char& c : junk)
            c = static_cast<char>(rng());
        recv.writeData(junk.data(), static_cast<int>(junk.size()));
        EXPECT_FALSE(recv.runPass());
    }
    EXPECT_FALSE(recv.synced());
    // Undecided candidates reach back at most one largest tag.
    EXPECT_LT(recv.buffered(), CZRFlvStreamRecvThread::kMaxCandidateSize + 64u * 1024 + 16);
    // A tag split over two writes: judged when its second half arrives.
    const Bytes t = cat({tag(9, 40, videoBody(true, 3000)), tag(9, 80, videoBody(false))});
    recv.writeData(const_cast<char*>(t.data()), 1000);
    EXPECT_FALSE(recv.runPass());
    recv.writeData(const_cast<char*>(t.data()) + 1000, static_cast<int>(t.size() - 1000));
    while (recv.runPass()) {
    }
    EXPECT_EQ(sink.frames(), (std::vector<Frame>{{0, 40}, {1, 80}}));
}

TEST(FlvStreamRecv, ThreadHandsFramesToTheSinkAndDropsChunksAfterTheEnd) {
    probe_test::Generated g = probe_test::generate("--seconds 1");
    ASSERT_TRUE(g.ok);
    RecordingSink sink;
    CZRFlvStreamRecvThread recv(&sink);
    ASSERT_TRUE(recv.startThread());
    for (size_t at = 0; at < g.bytes.size(); at += 4096)
        recv.writeData(g.bytes.data() + at,
                       static_cast<int>(std::min<size_t>(4096, g.bytes.size() - at)));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (sink.frames().size() < g.frames.size() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(sink.frames(), g.frames);
    recv.stopThread();
    recv.recv_end();
    EXPECT_EQ(recv.writeData(g.bytes.data(), 100), 11);
    EXPECT_FALSE(recv.runPass());
    EXPECT_EQ(recv.queryFrame(1), nullptr);
}

TEST(FlvStreamRecv, QueryFrameCopiesTheNextBytes) {
    RecordingSink sink;
    CZRFlvStreamRecvThread recv(&sink);
    Bytes b = {1, 2, 3, 4, 5};
    recv.writeData(b.data(), 5);
    EXPECT_EQ(recv.queryFrame(6), nullptr);
    std::unique_ptr<char[]> piece(recv.queryFrame(3));
    ASSERT_NE(piece, nullptr);
    EXPECT_EQ(piece[2], 3);
    EXPECT_EQ(recv.buffered(), 2u);
}

}  // namespace
}  // namespace zel_ru2d
