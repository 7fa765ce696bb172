// Fuzz target: arbitrary bytes as the log server's stream to the billing-log
// upload: cut into replies by the per-connection cutter in several chunkings
// (the first input byte seeds them), each reply parsed by HttpMsg as a
// response and the whole input also parsed as a request.
//
// Besides the sanitizers' checks: in every chunking the cutter neither loses
// nor invents a byte (the replies, in order, and what stays buffered are the
// stream); each reply read on its own is taken as it is; and where no reply's
// body depends on where a read ends (every body is bounded by Content-Length,
// or a reply without it has none), one chunk, one byte at a time and random
// chunk sizes give the same replies. Seeds: tests/data/billing (log-server
// replies behind their seed byte).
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

struct Cutting {
    std::vector<std::string> replies;
    size_t left = 0;  // bytes still buffered at the end
    bool refused = false;
};

Cutting cut(const std::vector<std::string>& reads) {
    BillingReplyCutter cutter;
    Cutting out;
    for (const std::string& read : reads) {
        cutter.append(1, read.data(), read.size(), 0);
        for (;;) {
            std::string reply;
            std::string why;
            BillingReplyCutter::Cut c = cutter.next(reply, why);
            if (c == BillingReplyCutter::Cut::Reply) {
                out.replies.push_back(reply);
                continue;
            }
            out.refused = out.refused || c == BillingReplyCutter::Cut::Refused;
            break;
        }
    }
    out.left = cutter.buffered();
    return out;
}

std::vector<std::string> chunked(const std::string& stream, const std::vector<size_t>& sizes) {
    std::vector<std::string> reads;
    size_t pos = 0;
    size_t i = 0;
    while (pos < stream.size()) {
        size_t n = std::min(sizes[i++ % sizes.size()], stream.size() - pos);
        reads.push_back(stream.substr(pos, n));
        pos += n;
    }
    return reads;
}

void check(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "%s\n", what);
        std::abort();
    }
}

// Nothing lost, nothing made up: the replies and the buffered rest are the stream.
void checkWhole(const Cutting& c, const std::string& stream) {
    std::string joined;
    for (const std::string& reply : c.replies) {
        joined += reply;
    }
    check(joined.size() + c.left == stream.size() && stream.compare(0, joined.size(), joined) == 0,
          "the replies and the rest are not the stream");
}

// Whether a reply's body is fixed by its head (read as the cutter reads it):
// a Content-Length, or no body at all.
bool boundedByHead(const std::string& reply) {
    const size_t headEnd = reply.find("\r\n\r\n") + 4;
    if (headEnd == reply.size()) {
        return true;
    }
    std::string startLine;
    HttpMsg msg;
    HttpMsg::parse_http_head(reply.substr(0, headEnd), startLine, msg.head_params);
    std::string length;
    return msg.get_head_param("Content-Length", length) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::string stream(reinterpret_cast<const char*>(data) + 1, size - 1);
    parse(stream, HTTP_TYPE_REQ);
    parse(stream, HTTP_TYPE_RSP);
    const Cutting whole = cut({stream});
    for (const std::string& reply : whole.replies) {
        parse(reply, HTTP_TYPE_RSP);
    }
    // A refusal depends on how much was buffered when the limit was met; only
    // streams that never meet a limit are compared.
    if (whole.refused || stream.size() > BillingReplyCutter::kMaxHeadBytes) {
        return 0;
    }
    checkWhole(whole, stream);
    // Each reply in a read of its own: taken as it is.
    check(cut(whole.replies).replies == whole.replies, "a reply read alone is cut otherwise");
    srand(data[0]);
    std::vector<size_t> random;
    for (int i = 0; i < 16; ++i) {
        random.push_back(1 + static_cast<size_t>(rand()) % 64);
    }
    const bool bounded = whole.replies.empty() || boundedByHead(whole.replies.back());
    for (const std::vector<size_t>& sizes : {std::vector<size_t>{1}, random}) {
        const Cutting other = cut(chunked(stream, sizes));
        if (other.refused) {
            continue;
        }
        checkWhole(other, stream);
        check(!bounded || other.replies == whole.replies, "the replies depend on the chunking");
    }
    return 0;
}
