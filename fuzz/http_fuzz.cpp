// Fuzz target: arbitrary bytes as a server's answer to the HTTP client's
// response parser (line splitter and codec together), fed in several
// chunkings. The first input byte seeds the chunking; the rest is the stream.
//
// Besides the sanitizers' checks, the parser must not care how the stream is
// cut: one chunk, one byte at a time and random chunk sizes must give the
// same hook calls with the same bytes. Seeds: tests/data/http (real answers,
// each behind its seed byte).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "http/http_socket.h"

namespace {

using zel_ru2d::HTTPSocket;

class Transcript : public HTTPSocket {
public:
    void OnFirst() override {
        add("F" + GetHttpVersion() + "|" + GetStatus() + "|" + GetStatusText());
    }
    bool OnHeader(const std::string& key, const std::string& value) override {
        add("H" + key + "=" + value);
        // Refuse one name, so that the rejection path runs too.
        return key != "X-Refuse";
    }
    void OnHeaderComplete() override { add("E"); }
    void OnData(const char* data, unsigned len) override {
        if (len == 0)
            return;
        // One record per run of body bytes: how a run is cut into calls
        // depends on the chunking and does not count.
        if (!lastWasData)
            add("D");
        log.back().append(data, len);
        lastWasData = true;
    }
    void OnDataComplete() override { add("C" + GetStatus()); }

    // Back to a fresh connection's state, as the client pool does between requests.
    void restart() {
        resetHttpLink();
        resetHTTPSocket();
        log.clear();
        lastWasData = false;
    }
    void feed(const uint8_t* data, size_t len) {
        buf.assign(data, data + len);
        buf.push_back(0);  // the spare byte after a chunk
        onBinData(reinterpret_cast<char*>(buf.data()), static_cast<uint32_t>(len));
    }
    std::string text() const {
        std::string out;
        for (const std::string& r : log)
            out += r + "\n";
        return out;
    }

    std::vector<std::string> log;

private:
    void add(const std::string& record) {
        log.push_back(record);
        lastWasData = false;
    }

    bool lastWasData = false;
    std::vector<uint8_t> buf;
};

[[noreturn]] void fail(const char* what, const Transcript& a, const Transcript& b) {
    std::fprintf(stderr, "%s\n--- one chunk ---\n%s--- other ---\n%s", what, a.text().c_str(),
                 b.text().c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 65536)
        return 0;
    static Transcript whole;
    static Transcript bytes;
    static Transcript random;
    uint32_t seed = data[0] * 2654435761u + 1;
    ++data;
    --size;

    whole.restart();
    bytes.restart();
    random.restart();
    if (size > 0)
        whole.feed(data, size);
    for (size_t i = 0; i < size; ++i)
        bytes.feed(data + i, 1);
    for (size_t at = 0; at < size;) {
        seed = seed * 1103515245u + 12345u;
        size_t n = 1 + (seed >> 16) % 97;
        if (n > size - at)
            n = size - at;
        random.feed(data + at, n);
        at += n;
    }
    if (bytes.log != whole.log)
        fail("one byte at a time differs from one chunk", whole, bytes);
    if (random.log != whole.log)
        fail("random chunks differ from one chunk", whole, random);
    return 0;
}
