#pragma once
// A scripted frame server on loopback for the clients' tests (login,
// tracker, STUN, dispatcher, HTTP): a thread of its own that cuts the frames
// it receives, records each one and answers it as the test's script says:
// with bytes (at once or in pieces), with silence, or by closing the
// connection. TCP serves one connection at a time (a new one replaces the
// old, as clients reconnect); UDP answers each datagram's sender.
// Any thread; the records are guarded by m_mutex. Test code only.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zel_ru2d {
namespace support {

class ScriptedFrameServer {
public:
    enum class Transport { Tcp, Udp };

    struct Request {
        uint16_t cmd;
        std::string frame;  // UDP: the whole datagram, whatever it holds
        int conn;           // TCP: 1 for the first connection accepted, ...; UDP: 0
        uint16_t fromPort;  // the client's port
    };

    // What the server does with one request.
    struct Reply {
        enum Kind { kSend, kSilence, kClose };
        Kind kind = kSilence;
        // Written one after the other, each a write (a datagram) of its own.
        std::vector<std::string> pieces;

        static Reply send(std::string bytes);
        // The bytes cut into pieces of `pieceSize` (TCP).
        static Reply sendInPieces(const std::string& bytes, size_t pieceSize);
        static Reply silence();
        static Reply close();
    };
    // Called on the server's thread for request number `index` (from 0).
    using Script = std::function<Reply(const Request& request, size_t index)>;

    // Listens (binds) on 127.0.0.1:port, port 0 for an ephemeral one.
    ScriptedFrameServer(Transport transport, Script script, uint16_t port = 0);
    // TCP on another address, given in host order (127.0.0.2, ...), for
    // clients that keep a list of server addresses.
    ScriptedFrameServer(Script script, uint32_t hostOrderIp, uint16_t port = 0);
    ~ScriptedFrameServer();
    ScriptedFrameServer(const ScriptedFrameServer&) = delete;
    ScriptedFrameServer& operator=(const ScriptedFrameServer&) = delete;

    // The port could be had and the thread runs.
    bool ok() const { return m_fd >= 0; }
    uint16_t port() const { return m_port; }
    void setScript(Script script);

    // The requests so far (of one command, or all for 0).
    std::vector<Request> requests(uint16_t cmd = 0);
    // Waits until `count` requests came; false on time-out.
    bool waitForRequests(size_t count, int timeoutMs = 10000);
    // Sends bytes unasked: on the current TCP connection, or to the sender
    // of the last UDP request. False when there is no one to send to.
    bool push(const Reply& reply);

    // TCP: connections accepted, and closed by the client.
    int accepted() const { return m_accepted.load(); }
    int closedByClient() const { return m_closedByClient.load(); }
    bool connected() const { return m_conn.load() >= 0; }

private:
    void run();
    void serveTcp();
    void serveUdp();
    // Records the request and asks the script; m_mutex not held.
    Reply record(Request request);
    // Carries out a reply on the TCP connection or to a UDP peer; false when
    // it closed the connection.
    bool carryOut(const Reply& reply, int conn, uint16_t udpPeerPort);
    // Closes the TCP connection if it is still `conn`.
    void closeConn(int conn);

    const Transport m_transport;
    int m_fd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_conn{-1};
    std::atomic<int> m_accepted{0};
    std::atomic<int> m_closedByClient{0};
    std::atomic<uint16_t> m_lastUdpPeer{0};

    // Held while a push writes on the TCP connection and while the server
    // closes or replaces it, so that a push never writes to a descriptor
    // that was closed (and perhaps reused) under it. Recursive: a pushed
    // close reply closes under it.
    std::recursive_mutex m_connLock;

    std::mutex m_mutex;
    std::condition_variable m_cv;
    // Guarded by m_mutex:
    Script m_script;
    std::vector<Request> m_requests;

    std::thread m_thread;
};

}  // namespace support
}  // namespace zel_ru2d
