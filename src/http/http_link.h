#pragma once
// The bottom of the node's HTTP client: owns one raw-stream TCP link of the
// socket engine, hears its events as the link's owner and its bytes as its
// data handler, and turns the byte stream into whole text lines (line mode,
// OnLine) or passes it on as it comes (raw mode, OnRawData). The message
// codec above switches between the two modes from inside those calls.
//
// Protocol thread only (debug builds check it on the public operations).

#include <cstdint>
#include <string>
#include <vector>

#include "base/thread_checker.h"
#include "net/link_base.h"

namespace zel_ru2d {

class TcpLinkDirect;

class HttpLink : public ILinkHandler, public IDataHandler {
public:
    // The line buffer; a line may fill at most kMaxLineLen of it.
    static constexpr uint32_t kLineBufSize = 8192;
    static constexpr uint32_t kMaxLineLen = kLineBufSize - 1;
    // The largest chunk the splitter takes in one call.
    static constexpr uint32_t kMaxChunk = 1048576;

    // Creates the link (named "httpLink", not opened).
    HttpLink();
    // Closes and deletes the link.
    ~HttpLink() override;

    HttpLink(const HttpLink&) = delete;
    HttpLink& operator=(const HttpLink&) = delete;

    // ---- ILinkHandler ----
    void onChannelClosed(ILinkBase* link) override;
    void onChannelConnected(ILinkBase* link) override;
    void onChannelPing(ILinkBase* link) override {}
    void onOpenTcpChannel(ILinkBase* link, uint32_t result) override {}
    void onThreeShakeHands(ILinkBase* link) override {}
    bool findFailPort(uint16_t port) override { return false; }
    void addFailPort(uint16_t port) override {}

    // ---- IDataHandler: every chunk of the link goes to onBinData ----
    void handle(const char* data,
                uint32_t len,
                uint32_t recvTick,
                ILinkBase* link,
                uint32_t nowTick) override;

    // ---- for the subclasses ----
    // The connection is up and ready.
    virtual void onConnect() {}
    // The connection failed on every port, timed out or was closed by the
    // peer. Not raised by closeTcpChannel.
    virtual void onDisconnect() {}
    // One line without its terminator; false: stop working on this chunk.
    virtual bool OnLine(const std::string& line) { return true; }
    // Bytes received in raw mode.
    virtual void OnRawData(const char* data, unsigned len) {}
    // A line grew past kMaxLineLen: the connection is already closed and
    // nothing of the line is delivered; every byte after it is dropped until
    // resetHttpLink or the next connection.
    virtual void OnLineTooLong() {}
    // Bytes the message being read still surely has to come after the chunk
    // just handled (a body's rest by its declared length); 0 when unknown.
    // Lets the engine read a long body in fewer, larger pieces.
    virtual uint32_t bytesStillExpected() const { return 0; }

    // Opens a connection to ip on one of the ports unless the link is ready
    // already (true then). False when no attempt could start.
    bool openTcpChannel(uint32_t ip, const std::vector<uint16_t>& ports);
    // Closes the connection without raising onDisconnect. Always true.
    bool closeTcpChannel();
    bool isTcpConnected() const { return m_tcpConnected; }
    // Queues the bytes as one packet; false when not connected or refused.
    bool send(const char* data, uint32_t len);
    void setLineProtocol(bool on) { m_lineProtocol = on; }
    bool isLineProtocol() const { return m_lineProtocol; }

    // The line splitter. Works in place: data[len] must be writable (engine
    // packets and the codec's carry buffer always have that byte).
    void onBinData(char* data, uint32_t len);
    // Back to the state after construction (raw mode, no partial line); the
    // connection is untouched.
    void resetHttpLink();

    TcpLinkDirect* link() { return m_link; }

protected:
    ThreadChecker m_threadChecker{ThreadChecker::Binding::OnFirstUse};

private:
    // Appends a piece of the current line; false (and the connection
    // closed) when the line would pass kMaxLineLen. A NUL byte ends what is
    // kept of the line: the bytes after it up to the line end are dropped,
    // in whatever chunks they come.
    bool appendPiece(const char* piece, uint32_t len, int where);
    void lineTooLong();

    TcpLinkDirect* m_link;  // owned
    bool m_tcpConnected;
    bool m_lineProtocol;
    // The last chunk ended right after a line end: a CR or LF other than
    // m_lastEolChar as the next chunk's first byte is the second half of it.
    bool m_skipPairEnd;
    char m_lastEolChar;
    uint32_t m_lineLen;
    bool m_lineCut;               // a NUL was seen in the current line
    bool m_overflowed;            // a line was too long: drop everything until a reset
    std::vector<char> m_lineBuf;  // kLineBufSize bytes
    // Bytes handled since the connection came up, and the stream end last
    // told to the engine.
    uint64_t m_streamPos = 0;
    uint64_t m_expectedEnd = 0;
};

}  // namespace zel_ru2d
