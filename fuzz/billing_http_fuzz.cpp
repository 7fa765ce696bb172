// Fuzz target: arbitrary bytes as the log server's stream to the billing-log
// upload: cut into replies by the per-connection cutter in several chunkings
// (the first input byte seeds them), each reply parsed by HttpMsg as a
// response and the whole input also parsed as a request.
//
// Besides the sanitizers' checks, the cutter must not care how the stream is
// cut: one chunk, one byte at a time and random chunk sizes give the same
// replies. Seeds: tests/data/billing (log-server replies behind their seed
// byte).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fleetprobe/billing/billing_reply_cutter.h"
#include "fleetprobe/billing/http_msg.h"

namespace {

using zel_ru2d::BillingReplyCutter;

void parse(const std::string& text, HTTP_TYPE type) {
    HttpMsg msg;
    msg.set_http_type(type);
    int r = msg.install_data(text.data(), static_cast<uint32_t>(text.size()));
    if (r > 0 || r < -4) {
        std::abort();
    }
    unsigned seq = 0;
    int code = 0;
    std::string value;
    msg.get_head_param("msg_seq", seq);
    msg.get_head_param("retcode", code);
    msg.get_head_param("range_end", value);
}

std::vector<std::string> cut(const std::string& stream, const std::vector<size_t>& sizes) {
    BillingReplyCutter cutter;
    std::vector<std::string> replies;
    size_t pos = 0;
    size_t i = 0;
    while (pos < stream.size()) {
        size_t n = std::min(sizes[i++ % sizes.size()], stream.size() - pos);
        cutter.append(1, stream.data() + pos, n);
        pos += n;
        for (;;) {
            std::string reply;
            std::string why;
            BillingReplyCutter::Cut c = cutter.next(reply, why);
            if (c == BillingReplyCutter::Cut::Reply) {
                replies.push_back(reply);
                continue;
            }
            if (c == BillingReplyCutter::Cut::Refused) {
                replies.push_back("<refused>");
            }
            break;
        }
    }
    return replies;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::string stream(reinterpret_cast<const char*>(data) + 1, size - 1);
    parse(stream, HTTP_TYPE_REQ);
    parse(stream, HTTP_TYPE_RSP);
    std::vector<std::string> whole = cut(stream, {stream.size() + 1});
    for (const std::string& reply : whole) {
        parse(reply, HTTP_TYPE_RSP);
    }
    // A refusal depends on how much was buffered when the limit was met; only
    // streams that never meet a limit must cut alike.
    bool refused = false;
    for (const std::string& reply : whole) {
        refused = refused || reply == "<refused>";
    }
    if (refused || stream.size() > BillingReplyCutter::kMaxHeadBytes) {
        return 0;
    }
    srand(data[0]);
    std::vector<size_t> random;
    for (int i = 0; i < 16; ++i) {
        random.push_back(1 + static_cast<size_t>(rand()) % 64);
    }
    if (cut(stream, {1}) != whole || cut(stream, random) != whole) {
        std::fprintf(stderr, "the replies depend on the chunking\n");
        std::abort();
    }
    return 0;
}
