#pragma once
// TCP streams read on the thread that handles their bytes. A range fetched
// one after another from a server otherwise costs two wake-ups of sleeping
// threads per range (the network thread by the socket, then the handling
// thread by the network thread's hand-off); a stream moved here wakes only
// the handling thread, which reads the socket itself (see
// NetConnMgr::moveReadsToCaller). The set is an epoll descriptor that the
// owning thread waits on beside its own wake-up (XThread::setWaitFd).
//
// The owning thread only, except the constructor and destructor. Linux with
// epoll; elsewhere (or when epoll cannot be had) waitFd() is -1 and nothing
// is ever moved here.

#include <stdint.h>

namespace zel_ru2d {
namespace zelNetMod {

class NetCallerReads {
public:
    NetCallerReads();
    ~NetCallerReads();
    NetCallerReads(const NetCallerReads&) = delete;
    NetCallerReads& operator=(const NetCallerReads&) = delete;

    // The descriptor to wait on (readable while a stream has bytes, an end
    // or an error); -1 when the set could not be made.
    int waitFd() const { return m_epoll; }
    // Watches descriptor `fd` of connection `connId`. A closed descriptor
    // leaves the set by itself.
    bool add(int connId, int fd);
    // Stops watching `fd` (a stream that ended or failed and whose end or
    // error would otherwise keep the set ready).
    void remove(int fd);
    // Reads each ready stream once (NetConnMgr::readOnCaller); a stream with
    // more bytes stays ready for the next wait.
    void readReady();

private:
    int m_epoll = -1;
};

}  // namespace zelNetMod
}  // namespace zel_ru2d
