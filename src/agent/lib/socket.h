#pragma once
// One IPv4 TCP socket of the agent transports: create, connect with a
// time-out without blocking, listen and accept, the blocking-mode and
// address-reuse switches, and two batch operations that start many connects at
// once and test which of them succeeded. Results are ints: 0, the errno of the
// failing system call, or -1 (-2 for a bad bind address) for the wrapper's own
// refusals. Only the batch connect logs.
//
// Threads: no lock; one thread at a time per object. The static batch
// operations touch only their arguments.
//
// Ownership: the object closes its descriptor when destroyed. It cannot be
// copied (two owners would close one descriptor twice); it can be moved.

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace gosk_lib {

class CSocket {
public:
    CSocket() = default;
    virtual ~CSocket();
    CSocket(const CSocket&) = delete;
    CSocket& operator=(const CSocket&) = delete;
    CSocket(CSocket&& other) noexcept;
    CSocket& operator=(CSocket&& other) noexcept;

    // Closes the current descriptor and makes a new close-on-exec TCP socket.
    int Create();
    void Close();
    int Shutdown();
    // Closes the current descriptor, if any, and takes fd.
    int Attach(int fd);
    // Forgets the descriptor without closing it.
    int Detach();
    int GetSocket() const { return m_nSocket; }

    int SetBlockOrNon(bool block);
    int SetReuseAddrOrNon(bool on);
    // -1 without a socket, -2 when ip is neither empty (every address) nor a
    // dotted IPv4 address.
    int Bind(const std::string& ip, unsigned short port);
    // Backlog 32; -1 without a socket.
    int Listen();
    // Accepts one connection into `client`, which closes what it held before.
    int Accept(CSocket& client);
    // One connect call: 0, -1 for an empty or invalid ip, or the errno
    // (EINPROGRESS while a non-blocking socket is still connecting).
    int Connect(const std::string& ip, unsigned short port);
    // One write or read, repeated only after EINTR; the count is 0 on failure
    // (and on end of stream for Receive). A send never raises SIGPIPE.
    int Send(unsigned int& sent, const void* data, unsigned int len);
    int Receive(unsigned int& received, void* buf, unsigned int size);
    // -1 without a socket.
    int GetPeerName(std::string& ip, unsigned short& port);
    int GetSockName(std::string& ip, unsigned short& port);

    // Waits for a non-blocking connect in 50 ms polls, timeoutMs / 50 of them:
    // 0 connected, -1 timed out (at once below 50 ms) or `running` cleared, or
    // the connect's error.
    int TestConnected(const std::atomic<unsigned int>& running, unsigned int timeoutMs);
    // On success this object holds the new connection (its old descriptor is
    // closed); on failure it is unchanged. The blocking form ignores timeoutMs;
    // the non-blocking one leaves the socket non-blocking.
    int ConnectToServerBlock(const std::string& ip, unsigned short port, unsigned int timeoutMs);
    int ConnectToServerNonBlock(const std::string& ip,
                                unsigned short port,
                                const std::atomic<unsigned int>& running,
                                unsigned int timeoutMs);
    int ConnectToServerPrivate(const std::string& ip,
                               unsigned short port,
                               bool block,
                               const std::atomic<unsigned int>& running,
                               unsigned int timeoutMs);
    // Makes this object a listening socket, bound to ip (every address when
    // empty) and port.
    int CreateServer(const std::string& ip, unsigned short port, bool block, bool reuse);

    // Sleeps waitMs, then returns the descriptors among fds whose connect has
    // succeeded (at most two 50 ms waits).
    static std::set<int> TestConnectedBatch(const std::vector<int>& fds, unsigned int waitMs);
    // Starts a non-blocking connect to every address (a 50 ms pause before
    // each 50th) and records descriptor -> address for those started; the
    // caller owns and closes those descriptors. Always 0.
    static int ConnectToServerNonBlockBatch(const std::vector<std::string>& ips,
                                            unsigned short port,
                                            std::map<int, std::string>& fdToIp);

private:
    int m_nSocket = -1;
};

}  // namespace gosk_lib
