/*
 * Moves request pointers from the shared request queue, through worker threads, to the result
 * queue. AddReq pushes the pointer's own bytes as one block. Each CThreadReqDo worker takes a
 * block with a bounded wait, reads the pointer back with ReadReqPointer and frees the block. It
 * then runs DoReq with its own user value and pushes the same pointer on. Because of the bounded
 * wait, a worker notices a cleared running flag within about kTakeWaitMs.
 */
#include "agent/lib/thread_pool.h"

#include <stdlib.h>
#include <string.h>

#include "agent/lib/log.h"

namespace gosk_lib {

CGoskReqObject* ReadReqPointer(const void* block, unsigned int len) {
    if (block == nullptr || len != sizeof(CGoskReqObject*))
        return nullptr;
    CGoskReqObject* request = nullptr;
    // Copied byte by byte, so the block's alignment does not matter.
    memcpy(&request, block, sizeof(request));
    return request;
}

CThreadReqDo::CThreadReqDo(CDataBufferSTLDeque& reqBuffer,
                           CDataBufferSTLDeque& retBuffer,
                           void* userData)
    : CThread(kStackSize), m_reqBuffer(reqBuffer), m_retBuffer(retBuffer), m_pUserData(userData) {}

CThreadReqDo::~CThreadReqDo() {
    Stop();
}

int CThreadReqDo::Run() {
    while (m_nRunning.load() != 0) {
        unsigned int len = 0;
        void* block = m_reqBuffer.GetFrontAndPop(len, kTakeWaitMs);
        if (block == nullptr)
            continue;
        CGoskReqObject* request = ReadReqPointer(block, len);
        CDataBufferSTLDeque::FreePopData(block);
        if (request == nullptr) {
            // Only AddReq pushes here, so this is a foreign block: drop it.
            Log(kLogError, "CThreadReqDo::Run(bad request block, size: %u)", len);
            continue;
        }
        request->DoReq(m_pUserData);
        if (m_retBuffer.Push(&request, sizeof(request)) != 0)
            Log(kLogError, "CThreadReqDo::Run(push result is failed)");
    }
    return 0;
}

// The request queue is built with true, so workers' takes wait for a request. The result queue
// waits only when the owner passes block as true.
CThreadPool::CThreadPool(bool block) : m_reqBuffer(true, 0), m_retBuffer(block, 0) {}

CThreadPool::~CThreadPool() {
    UnInit();
}

int CThreadPool::Init(int count, const std::vector<void*>& userData) {
    if (!m_vecThreads.empty() || count < 0 || static_cast<size_t>(count) != userData.size())
        return 0;
    for (int i = 0; i < count; ++i) {
        CThreadReqDo* worker = new CThreadReqDo(m_reqBuffer, m_retBuffer, userData[i]);
        m_vecThreads.push_back(worker);
        int ret = worker->Start();
        if (ret != 0) {
            Log(kLogError, "CThreadPool::Init(create thread is failed, errno: %d)", ret);
            exit(ret);
        }
    }
    return 1;
}

int CThreadPool::AddReq(CGoskReqObject* request) {
    if (request == nullptr)
        return -1;
    return m_reqBuffer.Push(&request, sizeof(request));
}

void CThreadPool::UnInit() {
    for (CThreadReqDo* worker : m_vecThreads) {
        worker->Stop();
        delete worker;
    }
    m_vecThreads.clear();
}

}  // namespace gosk_lib
