// Fuzz target: arbitrary bytes as a server's answer to fleetprobe's HTTP
// response parser (src/fleetprobe/http), fed in several chunkings. The first
// input byte seeds the chunking and picks a plain or a stream request; the
// rest is the stream.
//
// Besides the sanitizers' checks, the parser must not care how the stream is
// cut: one chunk, one byte at a time and random chunk sizes must give the same
// status, fields, body bytes and outcome (complete, failed and why, or still
// waiting, also once the peer closes). Seeds: tests/data/fleetprobe-http.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fleetprobe/http/http_rsp_parser.h"

namespace {

using zel_ru2d::fleetprobe::AgentHttpResponse;
using zel_ru2d::fleetprobe::HttpRspParser;

struct Transcript {
    std::string body;
    std::string outcome;

    // Feeds the pieces as a session would: nothing after the response ends.
    template <class NextSize>
    void run(const uint8_t* data, size_t size, bool stream, NextSize next) {
        HttpRspParser parser;
        body.clear();
        outcome.clear();
        HttpRspParser::Status status = HttpRspParser::Status::Pending;
        auto deliver = [&](const AgentHttpResponse& state, const std::string& bytes) {
            if (state.m_code < 100 || state.m_code > 999)
                std::abort();
            body += bytes;
        };
        for (size_t at = 0; at < size && status == HttpRspParser::Status::Pending;) {
            size_t n = next(size - at);
            status = parser.feed(reinterpret_cast<const char*>(data + at), n, stream, deliver);
            at += n;
        }
        if (status == HttpRspParser::Status::Pending)
            status = parser.close();
        const AgentHttpResponse& r = parser.response();
        outcome = std::to_string(static_cast<int>(status)) + "|" + std::to_string(r.m_code) + "|" +
                  std::to_string(r.m_contentLen) + "|" + std::to_string(r.m_recvLen) + "|" +
                  std::to_string(r.m_chunked) + std::to_string(r.m_chunkEnd) +
                  std::to_string(r.m_closed);
        if (status == HttpRspParser::Status::Failed)
            outcome += "|" + std::to_string(parser.errorType()) + "|" + parser.error();
        for (const auto& field : r.m_headers)
            outcome += "|" + field.first + "=" + field.second;
        if (static_cast<int64_t>(body.size()) != r.m_recvLen)
            std::abort();
    }
};

[[noreturn]] void fail(const char* what, const Transcript& a, const Transcript& b) {
    std::fprintf(stderr,
                 "%s\n--- one chunk ---\n%s\n%zu body bytes\n--- other ---\n%s\n%zu body bytes\n",
                 what, a.outcome.c_str(), a.body.size(), b.outcome.c_str(), b.body.size());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 65536)
        return 0;
    uint32_t seed = data[0] * 2654435761u + 1;
    bool stream = (data[0] & 0x80) != 0;
    ++data;
    --size;
    Transcript whole;
    Transcript bytes;
    Transcript random;
    whole.run(data, size, stream, [](size_t left) { return left; });
    bytes.run(data, size, stream, [](size_t) { return size_t(1); });
    random.run(data, size, stream, [&seed](size_t left) {
        seed = seed * 1103515245u + 12345u;
        size_t n = 1 + (seed >> 16) % 97;
        return n < left ? n : left;
    });
    if (bytes.outcome != whole.outcome || bytes.body != whole.body)
        fail("one byte at a time differs from one chunk", whole, bytes);
    if (random.outcome != whole.outcome || random.body != whole.body)
        fail("random chunks differ from one chunk", whole, random);
    return 0;
}
