// The line splitter fed in every chunking: line ends, the line length limit,
// the chunk size limit, the switch to raw mode, and the connection events.

#include "http/http_link.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zel_ru2d {
namespace {

// Records what the splitter hands on. An empty line switches to raw mode
// when asked, as the codec does at the end of a head.
class RecordingLink : public HttpLink {
public:
    explicit RecordingLink(bool rawAfterEmptyLine = false) : m_rawAfterEmpty(rawAfterEmptyLine) {
        setLineProtocol(true);
    }
    bool OnLine(const std::string& line) override {
        lines.push_back(line);
        if (line.empty() && m_rawAfterEmpty)
            setLineProtocol(false);
        return line != stopAt;
    }
    void OnRawData(const char* data, unsigned len) override { raw.append(data, len); }
    void OnLineTooLong() override { ++tooLong; }
    void onConnect() override { ++connects; }
    void onDisconnect() override { ++disconnects; }

    // The engine's packets have a spare byte after the data; so does this.
    void feed(const std::string& chunk) {
        std::vector<char> buf(chunk.begin(), chunk.end());
        buf.push_back('#');
        onBinData(buf.data(), static_cast<uint32_t>(chunk.size()));
    }
    void markConnected() { onChannelConnected(nullptr); }

    std::vector<std::string> lines;
    std::string raw;
    std::string stopAt = "\x01";
    int tooLong = 0;
    int connects = 0;
    int disconnects = 0;

private:
    bool m_rawAfterEmpty;
};

// Every way of cutting `input` that the tests compare: one chunk, one byte at
// a time, and every cut into two.
std::vector<std::vector<std::string>> chunkings(const std::string& input) {
    std::vector<std::vector<std::string>> out;
    out.push_back({input});
    std::vector<std::string> bytes;
    for (char c : input)
        bytes.push_back(std::string(1, c));
    out.push_back(bytes);
    for (size_t cut = 1; cut < input.size(); ++cut)
        out.push_back({input.substr(0, cut), input.substr(cut)});
    return out;
}

std::string describe(const std::vector<std::string>& chunks) {
    std::string s;
    for (const std::string& c : chunks)
        s += std::to_string(c.size()) + " ";
    return s;
}

TEST(HttpLinkSplitter, CutsLinesAtEveryLineEndInAnyChunking) {
    struct Case {
        const char* name;
        std::string input;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"status line with CR LF", "HTTP/1.1 200 OK\r\n", {"HTTP/1.1 200 OK"}},
        {"two LF are two line ends", "a\n\nb\n", {"a", "", "b"}},
        {"two CR are two line ends", "a\r\rb\r", {"a", "", "b"}},
        {"LF CR is one line end, b pending", "a\n\rb", {"a"}},
        {"CR LF pairs", "a\r\nb\r\n", {"a", "b"}},
        {"LF CR then LF", "x\n\r\n", {"x", ""}},
        {"a line end after other bytes is no pair half", "a\nb\rc\n", {"a", "b", "c"}},
        {"NUL ends what is kept of the line", std::string("ab\0cd\r\nef\n", 10), {"ab", "ef"}},
        {"head end", "H: v\r\n\r\n", {"H: v", ""}},
    };
    for (const Case& c : cases) {
        for (const auto& chunks : chunkings(c.input)) {
            SCOPED_TRACE(std::string(c.name) + " / chunks " + describe(chunks));
            RecordingLink link;
            for (const std::string& chunk : chunks)
                link.feed(chunk);
            EXPECT_EQ(link.lines, c.lines);
        }
    }
}

TEST(HttpLinkSplitter, PendingLineEndsWhenItsTerminatorComes) {
    RecordingLink link;
    link.feed("a\n\rb");
    link.feed("c");
    link.feed("d\r");
    EXPECT_EQ(link.lines, (std::vector<std::string>{"a", "bcd"}));
}

TEST(HttpLinkSplitter, ALineOf8191BytesPassesAnd8192ClosesTheConnection) {
    struct Case {
        const char* name;
        size_t lineLen;
        std::string after;  // bytes after the line, in the same chunk
        size_t piece;       // the line is fed in pieces of this size (0: with `after`)
        bool delivered;
    };
    const Case cases[] = {
        {"8191 with its end", 8191, "\r\nnext\r\n", 0, true},
        {"8191 in pieces", 8191, "\r\nnext\r\n", 1000, true},
        {"8192 with its end in the chunk", 8192, "\r\nnext\r\n", 0, false},
        {"8192 in pieces, end in the last", 8192, "\r\nnext\r\n", 1000, false},
        {"8192 without its end", 8192, "", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingLink link;
        link.markConnected();
        const std::string line(c.lineLen, 'h');
        if (c.piece == 0) {
            link.feed(line + c.after);
        } else {
            for (size_t at = 0; at < line.size(); at += c.piece)
                link.feed(line.substr(at, c.piece));
            link.feed(c.after);
        }
        if (c.delivered) {
            EXPECT_EQ(link.lines, (std::vector<std::string>{line, "next"}));
            EXPECT_TRUE(link.isTcpConnected());
            EXPECT_EQ(link.tooLong, 0);
        } else {
            // Nothing of the line, and no empty line in its place that would
            // end a head: the rest of the stream is not to be trusted.
            EXPECT_TRUE(link.lines.empty());
            EXPECT_FALSE(link.isTcpConnected());
            EXPECT_EQ(link.tooLong, 1);
            EXPECT_EQ(link.disconnects, 0);  // the splitter closed it: no event
        }
    }
}

TEST(HttpLinkSplitter, TakesChunksOfOneByteToOneMebibyteOnly) {
    struct Case {
        uint32_t size;
        bool handled;
    };
    const Case cases[] = {
        {0, false}, {1, true}, {HttpLink::kMaxChunk, true}, {HttpLink::kMaxChunk + 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        RecordingLink link;
        link.setLineProtocol(false);
        link.feed(std::string(c.size, 'b'));
        EXPECT_EQ(link.raw.size(), c.handled ? c.size : 0u);
    }
    // A dropped chunk leaves the line state alone.
    RecordingLink link;
    link.feed("ab");
    link.feed(std::string(HttpLink::kMaxChunk + 1, 'x'));
    link.feed("c\n");
    EXPECT_EQ(link.lines, (std::vector<std::string>{"abc"}));
}

TEST(HttpLinkSplitter, RawDataStartsRightAfterTheLineEndThatSwitched) {
    struct Case {
        const char* name;
        std::string input;
        std::vector<std::string> lines;
        std::string raw;
    };
    const Case cases[] = {
        {"body after CR LF", "H\r\n\r\nbody", {"H", ""}, "body"},
        {"body that begins with CR LF", "H\r\n\r\n\r\nbody\n", {"H", ""}, "\r\nbody\n"},
        {"body that begins with LF", "H\r\n\r\n\nx", {"H", ""}, "\nx"},
        {"LF-only head", "H\n\nbody", {"H", ""}, "body"},
    };
    for (const Case& c : cases) {
        for (const auto& chunks : chunkings(c.input)) {
            SCOPED_TRACE(std::string(c.name) + " / chunks " + describe(chunks));
            RecordingLink link(true);
            for (const std::string& chunk : chunks)
                link.feed(chunk);
            EXPECT_EQ(link.lines, c.lines);
            EXPECT_EQ(link.raw, c.raw);
        }
    }
}

TEST(HttpLinkSplitter, StopsWorkingOnAChunkWhenALineIsRefused) {
    RecordingLink link;
    link.stopAt = "b";
    link.feed("a\nb\nc\n");
    EXPECT_EQ(link.lines, (std::vector<std::string>{"a", "b"}));
}

TEST(HttpLinkSplitter, ResetForgetsThePartialLineAndGoesRaw) {
    RecordingLink link;
    link.feed("partial");
    link.resetHttpLink();
    EXPECT_FALSE(link.isLineProtocol());
    link.setLineProtocol(true);
    link.feed("x\n");
    EXPECT_EQ(link.lines, (std::vector<std::string>{"x"}));
}

TEST(HttpLinkEvents, OnlyALossFromTheLinkRaisesOnDisconnect) {
    RecordingLink link;
    EXPECT_FALSE(link.send("x", 1));  // not connected: nothing sent
    link.markConnected();
    EXPECT_EQ(link.connects, 1);
    EXPECT_TRUE(link.isTcpConnected());
    EXPECT_TRUE(link.closeTcpChannel());
    EXPECT_FALSE(link.isTcpConnected());
    EXPECT_EQ(link.disconnects, 0);
    link.markConnected();
    link.onChannelClosed(nullptr);
    EXPECT_FALSE(link.isTcpConnected());
    EXPECT_EQ(link.disconnects, 1);
}

}  // namespace
}  // namespace zel_ru2d
