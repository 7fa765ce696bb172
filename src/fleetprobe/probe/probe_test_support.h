#pragma once
// Test helpers of the live test: a sink that records what the FLV reader
// reports, the lab's stream generator (tests/lab/flv_stream.py) and a real
// clip encoded by ffmpeg at test time.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "fleetprobe/probe/flv_stream_recv_thread.h"
#include "fleetprobe/probe/video_test_types.h"
#include "support/source_dir.h"

namespace zel_ru2d {
namespace probe_test {

using Frame = std::pair<int, int>;  // (kind, timestamp)

class RecordingSink : public IZRStreamDataNotify {
public:
    void AddVideoBuf(int frameKind, int timestamp) override {
        MutexLock lock(m_lock);
        m_frames.emplace_back(frameKind, timestamp);
    }
    void AddAudioBuf(char* data, unsigned short length) override {
        MutexLock lock(m_lock);
        ++m_audio;
        if (length > 0 && (static_cast<uint8_t>(data[0]) >> 4) == 10)
            ++m_aac;
    }
    std::vector<Frame> frames() {
        MutexLock lock(m_lock);
        return m_frames;
    }
    int audio() {
        MutexLock lock(m_lock);
        return m_audio;
    }
    int aac() {
        MutexLock lock(m_lock);
        return m_aac;
    }

private:
    Mutex m_lock;
    std::vector<Frame> m_frames GUARDED_BY(m_lock);
    int m_audio GUARDED_BY(m_lock) = 0;
    int m_aac GUARDED_BY(m_lock) = 0;
};

inline std::string tempDir() {
    char tmpl[] = "/tmp/live_test_XXXXXX";
    const char* d = mkdtemp(tmpl);
    return d != nullptr ? d : "/tmp";
}

inline std::vector<char> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
}

struct Generated {
    std::vector<char> bytes;
    std::vector<Frame> frames;  // what a correct reader reports
    bool ok = false;
};

// Runs the lab's generator with the given options ("--junk 500 --no-header").
inline Generated generate(const std::string& options) {
    Generated g;
    const std::string dir = tempDir();
    const std::string cmd = std::string(ZEL_PYTHON) + " " + support::sourceDir() +
                            "/tests/lab/flv_stream.py --out " + dir + "/s.flv --manifest " + dir +
                            "/m.txt " + options;
    if (std::system(cmd.c_str()) != 0)
        return g;
    g.bytes = readFile(dir + "/s.flv");
    std::ifstream m(dir + "/m.txt");
    int kind = 0;
    long long ts = 0;
    while (m >> kind >> ts)
        g.frames.emplace_back(kind, static_cast<int>(static_cast<uint32_t>(ts)));
    std::remove((dir + "/s.flv").c_str());
    std::remove((dir + "/m.txt").c_str());
    rmdir(dir.c_str());
    g.ok = !g.bytes.empty();
    return g;
}

// Three seconds of ffmpeg's test pattern (H.264, 25 fps, a key frame every 25
// frames, no B-frames) and a tone (AAC) in FLV. Empty when ffmpeg fails.
inline std::vector<char> ffmpegClip(std::string* error) {
    const std::string dir = tempDir();
    const std::string out = dir + "/clip.flv";
    const std::string cmd =
        "ffmpeg -nostdin -hide_banner -loglevel error -y "
        "-f lavfi -i testsrc=duration=3:size=320x240:rate=25 "
        "-f lavfi -i sine=frequency=440:duration=3 "
        "-c:v libx264 -preset veryfast -g 25 -keyint_min 25 -sc_threshold 0 -bf 0 "
        "-pix_fmt yuv420p -c:a aac -b:a 64k -shortest -f flv " +
        out + " 2>" + dir + "/err.txt";
    std::vector<char> clip;
    if (std::system(cmd.c_str()) == 0) {
        clip = readFile(out);
    } else if (error != nullptr) {
        std::vector<char> e = readFile(dir + "/err.txt");
        *error = "ffmpeg could not make the clip (scripts/deps.sh installs it): " +
                 std::string(e.begin(), e.end());
    }
    std::remove(out.c_str());
    std::remove((dir + "/err.txt").c_str());
    rmdir(dir.c_str());
    return clip;
}

// Feeds the bytes in chunks of `chunk` bytes (0: sizes from a fixed
// pseudo-random sequence of 1 to 70000), driving the receive passes after
// each chunk as the thread would.
inline void feed(CZRFlvStreamRecvThread& recv, const std::vector<char>& bytes, size_t chunk) {
    uint32_t r = 12345;
    size_t at = 0;
    while (at < bytes.size()) {
        size_t n = chunk;
        if (n == 0) {
            r = r * 1103515245 + 12345;
            n = 1 + (r >> 8) % 70000;
        }
        if (n > bytes.size() - at)
            n = bytes.size() - at;
        recv.writeData(const_cast<char*>(bytes.data() + at), static_cast<int>(n));
        at += n;
        while (recv.runPass()) {
        }
    }
}

}  // namespace probe_test
}  // namespace zel_ru2d
