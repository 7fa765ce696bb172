#pragma once
// A fixed set of worker threads that run request objects taken from one shared
// queue and hand each back through a result queue once it has run. Every
// worker calls DoReq with its own user value (a connection, a buffer, whatever
// the owner gave it). Results come back in completion order.
//
// The queues carry one request pointer per block, stored whole: a pointer is
// 8 bytes on a 64-bit machine, and a block cut to 4 bytes would hand back a
// truncated address.
//
// Threads: AddReq from any thread; Init and UnInit from the owner's thread.
// Each request runs on one worker at a time; different requests in parallel.
//
// Ownership: the pool never creates, copies or deletes request objects. A
// block taken from GetRetDataBuffer() belongs to the caller, who frees it with
// CDataBufferSTLDeque::FreePopData after reading the pointer (ReadReqPointer).

#include <vector>

#include "agent/lib/data_buffer.h"
#include "agent/lib/thread.h"

namespace gosk_lib {

// The request handed to the pool.
class CGoskReqObject {
public:
    virtual ~CGoskReqObject() = default;
    // Runs on a worker thread with that worker's user value.
    virtual void DoReq(void* userData) = 0;
};

// Reads the request pointer from a block of a pool queue: null when the block
// is null or its length is not that of a pointer.
CGoskReqObject* ReadReqPointer(const void* block, unsigned int len);

// One worker: takes a request, runs it, passes it on to the result queue.
class CThreadReqDo : public CThread {
public:
    // Stack of each worker thread, bytes.
    static const unsigned int kStackSize = 1048576;
    // How long one take waits for a request before the running flag is read
    // again, milliseconds.
    static const unsigned int kTakeWaitMs = 50;

    CThreadReqDo(CDataBufferSTLDeque& reqBuffer, CDataBufferSTLDeque& retBuffer, void* userData);
    ~CThreadReqDo() override;
    int Run() override;

private:
    CDataBufferSTLDeque& m_reqBuffer;
    CDataBufferSTLDeque& m_retBuffer;
    void* m_pUserData;
};

class CThreadPool {
public:
    // block: whether takes from the result queue wait for a result.
    explicit CThreadPool(bool block);
    ~CThreadPool();
    CThreadPool(const CThreadPool&) = delete;
    CThreadPool& operator=(const CThreadPool&) = delete;

    // Creates and starts `count` workers, the i-th with userData[i]: 1 on
    // success (count 0 gives 1 and no workers); 0, with nothing started, when
    // the pool has workers already or count differs from userData.size(). A
    // worker that cannot be started ends the process after an Error line.
    int Init(int count, const std::vector<void*>& userData);
    // Queues the pointer: the queue's push result, 0 or -1 (-1 for null).
    int AddReq(CGoskReqObject* request);
    CDataBufferSTLDeque& GetRetDataBuffer() { return m_retBuffer; }
    // Stops and joins every worker and forgets them. Requests not yet taken
    // stay queued; Init may be called again.
    void UnInit();
    size_t GetThreadNum() const { return m_vecThreads.size(); }

private:
    CDataBufferSTLDeque m_reqBuffer;
    CDataBufferSTLDeque m_retBuffer;
    // Owner's thread only.
    std::vector<CThreadReqDo*> m_vecThreads;
};

}  // namespace gosk_lib
