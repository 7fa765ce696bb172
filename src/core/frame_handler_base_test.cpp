// The receive side the server clients share: what passes the frame check,
// what the command table runs, and which peer the refusal lines name.

#include "core/frame_handler_base.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/run_log_test_util.h"
#include "base/utils.h"
#include "support/frames.h"

namespace zel_ru2d {
namespace {

// As decimals these are 4369, 13107 and 8738, the numbers the log-line checks below search for.
constexpr uint16_t kKnown = 0x1111;
constexpr uint16_t kFailing = 0x2222;
constexpr uint16_t kUnknown = 0x3333;

// A link whose server and sender differ, so a line shows which it names.
struct AddrLink : ILinkBase {
    uint32_t serverIp = Utils::ipFromOctets(10, 0, 0, 1);
    uint32_t remoteIp = Utils::ipFromOctets(10, 0, 0, 2);
    void onConnected() override {}
    void onError() override {}
    void onData(const char*, uint32_t, uint32_t, uint32_t) override {}
    void addRecvNum() override {}
    void onConnState() override {}
    void setWanIp(uint32_t) override {}
    void setWanIsp(uint32_t) override {}
    void setWanPort(uint16_t) override {}
    void setRemoteIp(uint32_t) override {}
    void setRemotePort(uint16_t) override {}
    bool isTcpLink() const override { return false; }
    uint32_t getRemoteIp() const override { return remoteIp; }
    uint16_t getRemotePort() const override { return 2002; }
    uint32_t getWanIp() const override { return 0; }
    uint32_t getWanIsp() const override { return 0; }
    uint16_t getWanPort() const override { return 0; }
    uint32_t getLocalIp() const override { return 0; }
    uint16_t getLocalPort() const override { return 0; }
    uint32_t getConnId() const override { return 0; }
    uint32_t getServerIp() const override { return serverIp; }
    uint16_t getServerPort() const override { return 1001; }
};

// A message that never decodes.
struct Undecodable {
    // Any nonzero result counts as a failure to decodeFrom.
    int decode(const unsigned char*, int) { return -3; }
};

class TableHandler : public FrameHandlerBase<TableHandler> {
public:
    using Dispatch = FrameHandlerBase<TableHandler>::Dispatch;

    explicit TableHandler(FrameLogAddr addr) : FrameHandlerBase(addr) {
        // kFailing is registered first, yet commands() lists kKnown first because the map orders
        // by key.
        addMsgHandler(kFailing, &TableHandler::onFailing);
        addMsgHandler(kKnown, &TableHandler::onKnown);
        // A second entry for a command: the first one stays.
        addMsgHandler(kKnown, &TableHandler::onFailing);
    }

    // Records the outcome for the assertions; the other arguments are ignored.
    void handle(const char* data, uint32_t len, uint32_t, ILinkBase* link, uint32_t) override {
        last = dispatch(data, len, link);
    }

    Dispatch last = Dispatch::kHandled;
    // What the entries saw: the reader's frame, copied out.
    std::vector<std::string> seen;

private:
    bool onKnown(EasyPackage& reader, ILinkBase*) {
        // Copies exactly frameLength bytes, so a test can compare what the entry saw with what was
        // sent.
        seen.emplace_back(reinterpret_cast<const char*>(reader.buf()), reader.frameLength());
        return true;
    }
    bool onFailing(EasyPackage& reader, ILinkBase* link) {
        seen.emplace_back(reinterpret_cast<const char*>(reader.buf()), reader.frameLength());
        Undecodable msg;
        return decodeFrom(msg, reader, link);
    }
};

TEST(FrameHandlerBase, RunsOnlyWholeFramesOfAKnownCommand) {
    using D = TableHandler::Dispatch;
    const std::string good = support::frame(kKnown, "body");
    std::string badStart = good;
    // 0x07 replaces the start mark here and the end mark below; any other byte in that place is
    // refused.
    badStart[0] = 0x07;
    std::string badEnd = good;
    badEnd.back() = 0x07;
    struct Case {
        const char* name;
        std::string bytes;
        D outcome;
    };
    // The shortest whole frame has an empty body; the unknown-command and refusal lines below show
    // it is 16 bytes long.
    const Case cases[] = {
        {"empty", "", D::kNotAFrame},
        {"both marks, one byte short of a header", good.substr(0, 14) + '\x03', D::kNotAFrame},
        {"wrong start mark", badStart, D::kNotAFrame},
        {"wrong end mark", badEnd, D::kNotAFrame},
        {"unknown command", support::frame(kUnknown, ""), D::kUnknownCommand},
        {"entry refuses", support::frame(kFailing, "x"), D::kFailed},
        {"shortest whole frame", support::frame(kKnown, ""), D::kHandled},
        {"whole frame", good, D::kHandled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh handler and link per case, so seen counts only that case's entry calls.
        TableHandler handler(FrameLogAddr::kServer);
        AddrLink link;
        handler.handle(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), 0, &link, 0);
        EXPECT_EQ(handler.last, c.outcome);
        // Only kHandled and kFailed reach an entry; a refused frame or an unknown command must
        // leave seen empty.
        const bool entryRan = c.outcome == D::kHandled || c.outcome == D::kFailed;
        EXPECT_EQ(handler.seen.size(), entryRan ? 1u : 0u);
    }
    // No buffer at all, whatever length comes with it.
    TableHandler handler(FrameLogAddr::kServer);
    AddrLink link;
    // A null buffer with a nonzero length must be refused by the null check before any byte is
    // read.
    handler.handle(nullptr, 40, 0, &link, 0);
    EXPECT_EQ(handler.last, D::kNotAFrame);
}

TEST(FrameHandlerBase, TheEntryReadsExactlyTheReceivedBytes) {
    // The sender's length field claims more than arrived: the reader must end
    // at the received end mark, not past it.
    std::string f = support::frame(kKnown, "abc");
    f[4] = static_cast<char>(0xF0);
    TableHandler handler(FrameLogAddr::kServer);
    AddrLink link;
    handler.handle(f.data(), static_cast<uint32_t>(f.size()), 0, &link, 0);
    ASSERT_EQ(handler.seen.size(), 1u);
    // The expectation is the unaltered frame: the entry must see the length field rewritten to the
    // received length, not the altered byte 4.
    EXPECT_EQ(handler.seen[0], support::frame(kKnown, "abc"));
}

TEST(FrameHandlerBase, KeepsTheFirstEntryOfACommandAndListsCommandsAscending) {
    TableHandler handler(FrameLogAddr::kServer);
    // kKnown was added twice but appears once, and it comes before kFailing by value, not by
    // insertion order.
    EXPECT_EQ(handler.commands(), (std::vector<uint16_t>{kKnown, kFailing}));
    AddrLink link;
    const std::string f = support::frame(kKnown, "");
    handler.handle(f.data(), static_cast<uint32_t>(f.size()), 0, &link, 0);
    // kHandled shows that onKnown, the first entry, was kept; onFailing would have given kFailed.
    EXPECT_EQ(handler.last, TableHandler::Dispatch::kHandled);
}

TEST(FrameHandlerBase, RefusalLinesNameTheServerOrTheSenderAsConfigured) {
    struct Case {
        FrameLogAddr addr;
        const char* named;
        const char* notNamed;
    };
    const Case cases[] = {
        {FrameLogAddr::kServer, "[10.0.0.1]:1001", "10.0.0.2"},
        {FrameLogAddr::kRemote, "[10.0.0.2]:2002", "10.0.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.named);
        std::string text;
        {
            // The capture lives only in this block; finish returns the text written while it ran.
            logtest::RunLogCapture runLog(TRANS_LOG_DEBUG);
            ASSERT_TRUE(runLog.ok());
            TableHandler handler(c.addr);
            AddrLink link;
            // Ten bytes is under the 16-byte shortest frame, so this produces the not-a-frame line
            // with len 10.
            const std::string shortFrame(10, '\x02');
            const std::string unknown = support::frame(kUnknown, "");
            const std::string failing = support::frame(kFailing, "xy");
            // In the kRemote case each kind is refused once. The shared throttles let all three
            // lines through, provided no kRemote refusal of the same kind came in the last second.
            handler.handle(shortFrame.data(), 10, 0, &link, 0);
            handler.handle(unknown.data(), 16, 0, &link, 0);
            handler.handle(failing.data(), 18, 0, &link, 0);
            text = runLog.finish();
        }
        const std::string at = std::string("addr: ") + c.named;
        // 4369 is kKnown: the duplicate registration in the constructor writes this line, which
        // names no peer.
        EXPECT_NE(text.find("error cmd type, cmdType: 4369"), std::string::npos) << text;
        EXPECT_NE(text.find(std::string("err cmd type, len: 10 from ") + at), std::string::npos)
            << text;
        EXPECT_NE(text.find("err cmd type, cmdType: 13107, len: 16, " + at), std::string::npos)
            << text;
        EXPECT_NE(text.find("decode failed, cmdType: 8738, len: 18, " + at), std::string::npos)
            << text;
        // The other address must appear nowhere in the capture, the duplicate line included.
        EXPECT_EQ(text.find(c.notNamed), std::string::npos) << text;
    }
}

TEST(RefusalThrottle, OneLineASecondAndTheCountOfTheRest) {
    RefusalThrottle t;
    uint32_t held = 99;
    // The first pass always goes through and writes 0 into held, replacing the 99.
    EXPECT_TRUE(t.pass(5000, held));
    EXPECT_EQ(held, 0u);
    EXPECT_FALSE(t.pass(5001, held));
    EXPECT_FALSE(t.pass(5999, held));
    // 6000 is exactly 1000 ms after the last line, so it passes and reports the two refusals at
    // 5001 and 5999.
    EXPECT_TRUE(t.pass(6000, held));
    EXPECT_EQ(held, 2u);
    // Across the tick's wrap.
    RefusalThrottle w;
    EXPECT_TRUE(w.pass(0xFFFFFF00u, held));
    // After the wrap, 0x100 is 0x200 ms past the last line and is held. 0x400 is 0x500 (1280) ms
    // past, so it passes with one held.
    EXPECT_FALSE(w.pass(0x100u, held));
    EXPECT_TRUE(w.pass(0x400u, held));
    EXPECT_EQ(held, 1u);
}

TEST(FrameHandlerBase, AFloodOfBadDatagramsWritesOneLineASecondNamingTheSender) {
    std::string text;
    uint32_t elapsedMs = 0;
    {
        logtest::RunLogCapture runLog(TRANS_LOG_DEBUG);
        ASSERT_TRUE(runLog.ok());
        TableHandler datagrams(FrameLogAddr::kRemote);
        TableHandler server(FrameLogAddr::kServer);
        AddrLink link;
        const std::string junk(12, '\x07');
        // A datagram every 2 ms for a bit more than a second.
        const uint32_t start = Utils::getTickCount();
        // 600 sleeps of at least 2 ms last at least 1.2 s, but the bounds below rely only on the
        // measured span.
        for (int i = 0; i < 600; ++i) {
            datagrams.handle(junk.data(), 12, 0, &link, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // Unsigned subtraction gives the right span even if the tick counter wraps during the
        // loop.
        elapsedMs = Utils::getTickCount() - start;
        // A server's own connection is never throttled.
        server.handle(junk.data(), 12, 0, &link, 0);
        server.handle(junk.data(), 12, 0, &link, 0);
        text = runLog.finish();
    }
    // Every refusal is in a line or in the count of the next one; the count
    // of refusals after the last line is not written yet.
    const std::string fromSender = "err cmd type, len: 12 from addr: [10.0.0.2]:2002";
    size_t lines = 0;
    unsigned long counted = 0;
    for (size_t at = text.find(fromSender); at != std::string::npos;
         at = text.find(fromSender, at + 1)) {
        ++lines;
        const size_t eol = text.find('\n', at);
        const std::string line = text.substr(at, eol - at);
        // The count follows ":2002, ", which is 7 characters long, hence the offset of 7 below.
        const size_t more = line.find(":2002, ");
        if (more != std::string::npos && line.find("more since the last line") != std::string::npos)
            counted += std::stoul(line.substr(more + 7));
    }
    EXPECT_GE(lines, 1u);
    // At most one line per whole elapsed second plus the first; for example, 1250 ms allows 2
    // lines.
    EXPECT_LE(lines, elapsedMs / 1000 + 1) << text.substr(0, 3000);
    // Refusals after the last line are still held and unwritten, so lines plus counted can fall
    // short of 600 but never exceed it.
    EXPECT_LE(lines + counted, 600u);
    if (lines >= 2) {
        // Between two lines a full second passes, which at 2 ms spacing holds up to about 500
        // refusals; 100 leaves room for slow sleeps.
        EXPECT_GT(counted, 100u) << "a second's refusals in the count";
    }
    const std::string fromServer = "err cmd type, len: 12 from addr: [10.0.0.1]:1001";
    size_t serverLines = 0;
    for (size_t at = text.find(fromServer); at != std::string::npos;
         at = text.find(fromServer, at + 1))
        ++serverLines;
    // Exactly two, because server lines bypass the throttle even while it is holding datagram
    // refusals.
    EXPECT_EQ(serverLines, 2u);
}

}  // namespace
}  // namespace zel_ru2d
