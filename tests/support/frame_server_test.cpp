// The scripted frame server against plain client sockets: what it records,
// each kind of reply, reconnects, and UDP.

#include "support/frame_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/frames.h"
#include "support/sockets.h"

namespace zel_ru2d {
namespace support {
namespace {

using Reply = ScriptedFrameServer::Reply;

// Opens a blocking TCP connection to the server's loopback port; on a failed connect it closes the
// socket and returns -1, which the callers assert against.
int connectTo(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopbackAddr(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(ScriptedFrameServer, AnswersEachTcpFrameByItsScriptAndRecordsIt) {
    // The body of 3000 bytes gives a frame of 3016 bytes (16 bytes of head and end mark); in
    // pieces of 7 the server writes it as 431 pieces, 430 of 7 bytes and a last one of 6, which
    // the client must read back whole.
    const std::string answer = frame(2, std::string(3000, 'a'));
    ScriptedFrameServer server(ScriptedFrameServer::Transport::Tcp,
                               [&](const ScriptedFrameServer::Request& r, size_t) {
                                   // Command 1 is answered in pieces and command 4 closes the
                                   // connection; any other command, such as 3, falls through to
                                   // silence.
                                   switch (r.cmd) {
                                       case 1:
                                           return Reply::sendInPieces(answer, 7);
                                       case 4:
                                           return Reply::close();
                                   }
                                   return Reply::silence();
                               });
    ASSERT_TRUE(server.ok());
    int c = connectTo(server.port());
    ASSERT_GE(c, 0);
    // Two frames in one write, then one cut across two writes.
    const std::string one = frame(1, "first"), three = frame(3, "quiet"), four = frame(4, "bye");
    // Both frames come in one write, so the server must cut two requests from one read; only the
    // first is answered.
    writeAll(c, one + three);
    EXPECT_EQ(readWithin(c, answer.size()), answer);
    // The first 5 bytes hold only the mark and the length, so the server has to wait for the rest
    // before it can cut the frame.
    writeAll(c, four.substr(0, 5));
    writeAll(c, four.substr(5));
    ASSERT_TRUE(server.waitForRequests(3));
    // Closed after the third: the client reads the end of the stream.
    char byte;
    // A recv of 0 is the orderly end of the stream, which the close reply to command 4 produced.
    EXPECT_EQ(recv(c, &byte, 1, 0), 0);
    close(c);
    auto got = server.requests();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].frame, one);
    EXPECT_EQ(got[1].cmd, 3);
    EXPECT_EQ(got[2].frame, four);
    EXPECT_EQ(got[2].conn, 1);
    // A command other than 0 filters the records: only the one frame of command 3 matches.
    EXPECT_EQ(server.requests(3).size(), 1u);

    // The client comes back: the second connection, and unasked bytes reach it.
    c = connectTo(server.port());
    ASSERT_GE(c, 0);
    writeAll(c, three);
    ASSERT_TRUE(server.waitForRequests(4));
    // Connections are numbered from 1 in the order accepted, so the reconnect is number 2.
    EXPECT_EQ(server.requests()[3].conn, 2);
    EXPECT_EQ(server.accepted(), 2);
    EXPECT_TRUE(server.push(Reply::send(one)));
    EXPECT_EQ(readWithin(c, one.size()), one);
    close(c);
}

TEST(ScriptedFrameServer, ClosesOnBytesThatCannotStartAFrame) {
    ScriptedFrameServer server(
        ScriptedFrameServer::Transport::Tcp,
        [](const ScriptedFrameServer::Request&, size_t) { return Reply::silence(); });
    ASSERT_TRUE(server.ok());
    int c = connectTo(server.port());
    ASSERT_GE(c, 0);
    // The good frame comes first and is recorded; the head after it starts with 0x07 instead of
    // 0x02, so the server closes the connection and does not record it.
    writeAll(c, frame(1, "ok") + frameHead(32, 0x07));
    char byte;
    EXPECT_EQ(recv(c, &byte, 1, 0), 0);
    EXPECT_EQ(server.requests().size(), 1u);
    close(c);
}

TEST(ScriptedFrameServer, AnswersEachDatagramsSender) {
    ScriptedFrameServer server(ScriptedFrameServer::Transport::Udp,
                               [](const ScriptedFrameServer::Request& r, size_t index) {
                                   // Each answer is frame(cmd + 1, index): frame(11, "0") is 16 +
                                   // 1 = 17 bytes, hence the reads of 17. The index counts
                                   // requests across both senders.
                                   return Reply::send(frame(r.cmd + 1, std::to_string(index)));
                               });
    ASSERT_TRUE(server.ok());
    int a = bindUdp();
    int b = bindUdp();
    sockaddr_in to = loopbackAddr(server.port());
    const std::string fa = frame(10, "a"), fb = frame(20, "b");
    sendto(a, fa.data(), fa.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    EXPECT_EQ(readWithin(a, 17), frame(11, "0"));
    sendto(b, fb.data(), fb.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    EXPECT_EQ(readWithin(b, 17), frame(21, "1"));
    auto got = server.requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].fromPort, boundPort(a));
    EXPECT_EQ(got[1].frame, fb);
    // The push goes to the sender of the last datagram, which is b.
    EXPECT_TRUE(server.push(Reply::send("late")));
    EXPECT_EQ(readWithin(b, 4), "late");
    close(a);
    close(b);
}

}  // namespace
}  // namespace support
}  // namespace zel_ru2d
