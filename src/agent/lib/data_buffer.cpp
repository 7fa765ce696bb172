/*
 * Keeps a locked deque of blocks, each one malloc'd allocation holding a 12-byte BlockHead (length
 * and two tags) followed by the copied bytes; callers only see the pointer past the header, and
 * blockOf steps back to it for freeing or re-queueing. Pushes go through Push3, which trims the
 * queue with dropForLimit, appends and sets m_dataEvent; takes go through getAt or takeFront,
 * which waits on the event with the lock released. A failed event creation, a failed push's
 * SetEvent, a failed wait or a lock failure in takeFront ends the process with status 1 after a
 * log line.
 */
#include "agent/lib/data_buffer.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include "agent/lib/log.h"
#include "agent/lib/util.h"

namespace gosk_lib {

namespace {

// The header in front of every block's bytes.
struct BlockHead {
    uint32_t length;
    uint32_t tag1;
    int32_t tag2;
};

const size_t kHeadSize = sizeof(BlockHead);
static_assert(sizeof(BlockHead) == 12, "three 32-bit fields");

BlockHead* headOf(char* block) {
    return reinterpret_cast<BlockHead*>(block);
}

char* bytesOf(char* block) {
    return block + kHeadSize;
}

// Only meaningful for a pointer handed out by this class's Get or GetFront calls, since it assumes
// a BlockHead right in front of it.
char* blockOf(void* bytes) {
    return static_cast<char*>(bytes) - kHeadSize;
}

[[noreturn]] void fatal(const char* format, int rc) {
    Log(kLogError, format, rc);
    fflush(stdout);
    _exit(1);
}

}  // namespace

CDataBufferSTLDeque::CDataBufferSTLDeque(bool block, unsigned int maxNum, uint64_t maxBytes)
    : m_bBlock(block), m_nMaxNum(maxNum), m_nMaxBytes(maxBytes) {
    int rc = m_dataEvent.Init();
    if (rc != 0)
        fatal("CDataBufferSTLDeque::CDataBufferSTLDeque(m_dataEvent init is error, ret: %d)", rc);
}

CDataBufferSTLDeque::~CDataBufferSTLDeque() {
    RemoveAll();
    m_dataEvent.UnInit();
}

void CDataBufferSTLDeque::lockOrDie(const char* where) {
    int rc = m_lock.Lock();
    if (rc != 0) {
        Log(kLogError, "CDataBufferSTLDeque::%s(m_lock Lock is error, ret: %d)", where, rc);
        fflush(stdout);
        _exit(1);
    }
}

void CDataBufferSTLDeque::unlockOrDie(const char* where) {
    int rc = m_lock.UnLock();
    if (rc != 0) {
        Log(kLogError, "CDataBufferSTLDeque::%s(m_lock UnLock is error, ret: %d)", where, rc);
        fflush(stdout);
        _exit(1);
    }
}

int CDataBufferSTLDeque::Push(void* data, unsigned int len) {
    return Push3(data, len, 0, 0);
}

int CDataBufferSTLDeque::Push2(void* data, unsigned int len, int tag2) {
    return Push3(data, len, 0, tag2);
}

// Both refusals return before the lock is taken, so a refused push changes nothing and sets no
// event.
int CDataBufferSTLDeque::Push3(void* data, unsigned int len, unsigned int tag1, int tag2) {
    if (data == nullptr || len == 0)
        return -1;
    // On 32-bit targets the header plus a length near 4 GiB would wrap the
    // allocation size.
    if (static_cast<uint64_t>(len) > SIZE_MAX - kHeadSize)
        return -1;
    CAutoLock guard(m_lock);
    dropForLimit(len);
    char* block = static_cast<char*>(malloc(kHeadSize + len));
    if (block == nullptr)
        return -1;
    BlockHead head{len, tag1, tag2};
    memcpy(block, &head, kHeadSize);
    memcpy(bytesOf(block), data, len);
    m_dequeData.push_back(block);
    m_nDataSize += len;
    // The event is set while the lock is still held and after the block is in the deque, so a
    // consumer woken by it finds the block.
    int rc = m_dataEvent.SetEvent();
    if (rc != 0)
        fatal("CDataBufferSTLDeque::Push(m_dataEvent SetEvent is error, ret: %d)", rc);
    return 0;
}

// The header still holds the length and tags from the original push, so both the limit check and
// m_nDataSize use headOf(block)->length, and a later take sees the old tags.
int CDataBufferSTLDeque::PushPopedData(void* bytes) {
    if (bytes == nullptr)
        return -1;
    char* block = blockOf(bytes);
    CAutoLock guard(m_lock);
    dropForLimit(headOf(block)->length);
    m_dequeData.push_back(block);
    m_nDataSize += headOf(block)->length;
    return 0;
}

// The count limit drops at most one block, which suffices because every addition passes through
// here first, so the count never exceeds maxNum. The byte limit drops the oldest blocks until the
// new one fits but stops on an empty queue: with maxBytes 6 holding A, BB and CCC, pushing DDDD
// drops all three (6+4, 5+4 and 3+4 are over 6), and a single block larger than maxBytes is still
// kept.
void CDataBufferSTLDeque::dropForLimit(uint64_t len) {
    if (m_nMaxNum != 0 && m_dequeData.size() >= m_nMaxNum) {
        removeRange(0, 1);
        m_nDropped.fetch_add(1);
    }
    while (m_nMaxBytes != 0 && !m_dequeData.empty() && m_nDataSize + len > m_nMaxBytes) {
        removeRange(0, 1);
        m_nDropped.fetch_add(1);
    }
}

// The returned pointer is into a block the queue still owns and is used after the lock is
// released, so it stays usable only until some thread removes or frees that block.
void* CDataBufferSTLDeque::getAt(unsigned int& len,
                                 unsigned int& tag1,
                                 int& tag2,
                                 unsigned int index) {
    CAutoLock guard(m_lock);
    if (index >= m_dequeData.size())
        return nullptr;
    char* block = m_dequeData[index];
    len = headOf(block)->length;
    tag1 = headOf(block)->tag1;
    tag2 = headOf(block)->tag2;
    return bytesOf(block);
}

void* CDataBufferSTLDeque::Get(unsigned int& len, unsigned int index) {
    unsigned int l = 0, t1 = 0;
    int t2 = 0;
    void* p = getAt(l, t1, t2, index);
    if (p != nullptr)
        len = l;
    return p;
}

void* CDataBufferSTLDeque::Get2(unsigned int& len, int& tag2, unsigned int index) {
    unsigned int l = 0, t1 = 0;
    int t2 = 0;
    void* p = getAt(l, t1, t2, index);
    if (p != nullptr) {
        len = l;
        tag2 = t2;
    }
    return p;
}

void* CDataBufferSTLDeque::Get3(unsigned int& len,
                                unsigned int& tag1,
                                int& tag2,
                                unsigned int index) {
    return getAt(len, tag1, tag2, index);
}

// Unlike getAt, zeroes all three outputs first, so a null return always comes with len, tag1 and
// tag2 at 0.
void* CDataBufferSTLDeque::takeFront(unsigned int& len,
                                     unsigned int& tag1,
                                     int& tag2,
                                     unsigned int timeoutMs,
                                     bool pop) {
    len = 0;
    tag1 = 0;
    tag2 = 0;
    const char* where = pop ? "GetFrontAndPop" : "GetFront";
    lockOrDie(where);
    bool waited = false;
    if (m_dequeData.empty()) {
        // The deadline is on the wall clock, like every time-out of the library.
        timeval now{}, span{}, deadline{};
        gettimeofday(&now, nullptr);
        ConvertMSecondToTimeVal(span, timeoutMs);
        TimevalAdd(deadline, now, span);
        unsigned int waitMs = timeoutMs;
        for (;;) {
            if (!m_bBlock) {
                unlockOrDie(where);
                return nullptr;
            }
            // The waiter is counted before the lock is released, so a consumer that pops while
            // this thread waits sees it and, when blocks remain, sets the event again.
            ++m_nWaiters;
            unlockOrDie(where);
            int rc = m_dataEvent.WaitForSingleObject(waitMs);
            if (rc < 0) {
                Log(kLogError,
                    "CDataBufferSTLDeque::%s(m_dataEvent WaitForSingleObject is error, ret: %d)",
                    where, rc);
                fflush(stdout);
                _exit(1);
            }
            lockOrDie(where);
            --m_nWaiters;
            if (!m_dequeData.empty()) {
                // Only a wake-up has cleared the event; a block that came in
                // as the wait timed out leaves it to the pop below.
                waited = rc == 1;
                break;
            }
            // With the queue still empty, a result of 0 (time-out) ends the take; any other result
            // means the event fired but another consumer took the block first, and the loop waits
            // again.
            if (rc == 0) {
                unlockOrDie(where);
                return nullptr;
            }
            // The wait is recomputed from the fixed deadline, so repeated lost races wait only for
            // what is left of timeoutMs rather than the full time-out again.
            gettimeofday(&now, nullptr);
            unsigned long long left = TimevalSubtract(now, deadline);
            if (left == 0) {
                unlockOrDie(where);
                return nullptr;
            }
            waitMs = static_cast<unsigned int>(left);
        }
    }
    char* block = m_dequeData.front();
    len = headOf(block)->length;
    tag1 = headOf(block)->tag1;
    tag2 = headOf(block)->tag2;
    if (pop) {
        m_nDataSize -= headOf(block)->length;
        m_dequeData.pop_front();
        // A waiting take has cleared the event already.
        if (!waited)
            m_dataEvent.ClearEvent();
        // The pop has cleared the event, so a remaining block would otherwise go unannounced to a
        // thread already counted in m_nWaiters; with no waiters the event stays clear and the
        // consumer must set it itself.
        if (!m_dequeData.empty() && m_nWaiters > 0)
            m_dataEvent.SetEvent();
    }
    unlockOrDie(where);
    return bytesOf(block);
}

void* CDataBufferSTLDeque::GetFront(unsigned int& len, unsigned int timeoutMs) {
    unsigned int t1 = 0;
    int t2 = 0;
    return takeFront(len, t1, t2, timeoutMs, false);
}

void* CDataBufferSTLDeque::GetFront2(unsigned int& len, int& tag2, unsigned int timeoutMs) {
    unsigned int t1 = 0;
    return takeFront(len, t1, tag2, timeoutMs, false);
}

void* CDataBufferSTLDeque::GetFront3(unsigned int& len,
                                     unsigned int& tag1,
                                     int& tag2,
                                     unsigned int timeoutMs) {
    return takeFront(len, tag1, tag2, timeoutMs, false);
}

void* CDataBufferSTLDeque::GetFrontAndPop(unsigned int& len, unsigned int timeoutMs) {
    unsigned int t1 = 0;
    int t2 = 0;
    return takeFront(len, t1, t2, timeoutMs, true);
}

void* CDataBufferSTLDeque::GetFrontAndPop2(unsigned int& len, int& tag2, unsigned int timeoutMs) {
    unsigned int t1 = 0;
    return takeFront(len, t1, tag2, timeoutMs, true);
}

void* CDataBufferSTLDeque::GetFrontAndPop3(unsigned int& len,
                                           unsigned int& tag1,
                                           int& tag2,
                                           unsigned int timeoutMs) {
    return takeFront(len, tag1, tag2, timeoutMs, true);
}

// Unlike the pop forms of takeFront, the event is only cleared once the deque is empty, so blocks
// left behind keep it set.
void CDataBufferSTLDeque::Pop() {
    CAutoLock guard(m_lock);
    if (m_dequeData.empty())
        return;
    removeRange(0, 1);
    if (m_dequeData.empty())
        m_dataEvent.ClearEvent();
}

void CDataBufferSTLDeque::FreePopData(void* bytes) {
    if (bytes != nullptr)
        free(blockOf(bytes));
}

void CDataBufferSTLDeque::RemoveAll() {
    CAutoLock guard(m_lock);
    for (char* block : m_dequeData)
        free(block);
    m_dequeData.clear();
    m_nDataSize = 0;
}

int CDataBufferSTLDeque::Remove(unsigned int first, unsigned int last) {
    CAutoLock guard(m_lock);
    return removeRange(first, last);
}

int CDataBufferSTLDeque::removeRange(unsigned int first, unsigned int last) {
    size_t count = m_dequeData.size();
    // An empty range is accepted only inside the deque: with four blocks Remove(1, 1) succeeds but
    // Remove(4, 4) is refused, and any call on an empty queue returns -1.
    if (!(first < count && last <= count && first <= last))
        return -1;
    for (unsigned int i = first; i < last; ++i) {
        m_nDataSize -= headOf(m_dequeData[i])->length;
        free(m_dequeData[i]);
    }
    m_dequeData.erase(m_dequeData.begin() + first, m_dequeData.begin() + last);
    return 0;
}

int CDataBufferSTLDeque::GetDataNum() {
    CAutoLock guard(m_lock);
    return static_cast<int>(m_dequeData.size());
}

uint64_t CDataBufferSTLDeque::GetDataSize() {
    CAutoLock guard(m_lock);
    return m_nDataSize;
}

}  // namespace gosk_lib
