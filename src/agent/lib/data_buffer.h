#pragma once
// The agent library's thread-safe FIFO of byte blocks. A push copies the
// bytes into one allocation together with two small tags (the transports put
// a measured speed in the first and a connection id in the second); a take
// hands out the oldest block, waiting for one when the queue is blocking. A
// wake-up event is set by every push, and its descriptor can sit in a
// consumer's select set: that is how the transport thread learns that its
// send queue has work. With a block limit, a push into a full queue first
// drops the oldest block.
//
// Threads: any number push and take; the blocks and the byte count are guarded
// by m_lock. FreePopData and the three event operations take no lock. The
// event's descriptor belongs to one consumer thread's select set.
//
// Ownership: a block handed out by Get* or GetFront* stays the queue's and
// must not be freed; one handed out by GetFrontAndPop* is the caller's, who
// frees it with FreePopData or gives it back with PushPopedData.

#include <stdint.h>

#include <atomic>
#include <deque>

#include "agent/lib/event.h"
#include "agent/lib/lock.h"

namespace gosk_lib {

class CDataBufferSTLDeque {
public:
    // block: taking from an empty queue waits up to the caller's time-out.
    // maxNum: 0 for no limit, else the count at which a push drops the oldest.
    // maxBytes: 0 for no limit, else the held bytes beyond which a push drops
    // the oldest blocks. Every block dropped is counted (GetDroppedNum).
    // Ends the process (status 1) when the event cannot be made.
    CDataBufferSTLDeque(bool block, unsigned int maxNum, uint64_t maxBytes = 0);
    ~CDataBufferSTLDeque();
    CDataBufferSTLDeque(const CDataBufferSTLDeque&) = delete;
    CDataBufferSTLDeque& operator=(const CDataBufferSTLDeque&) = delete;

    // Copy `len` bytes into a new block and set the event: 0, or -1 for a null
    // pointer, a length of 0 or a failed allocation.
    int Push(void* data, unsigned int len);
    int Push2(void* data, unsigned int len, int tag2);
    int Push3(void* data, unsigned int len, unsigned int tag1, int tag2) GOSK_EXCLUDES(m_lock);
    // Appends a popped block again, without copying and without setting the
    // event; the limit applies as for a push. 0, or -1 for a null pointer.
    int PushPopedData(void* bytes) GOSK_EXCLUDES(m_lock);

    // The block at `index` (0 = oldest), left in the queue; null past the end
    // (the outputs untouched).
    void* Get(unsigned int& len, unsigned int index);
    void* Get2(unsigned int& len, int& tag2, unsigned int index);
    void* Get3(unsigned int& len, unsigned int& tag1, int& tag2, unsigned int index)
        GOSK_EXCLUDES(m_lock);

    // The oldest block (outputs 0 when there is none); a blocking queue waits
    // up to timeoutMs (wall clock) for one. The Pop forms remove it, hand it to
    // the caller and clear the event, even when blocks remain.
    void* GetFront(unsigned int& len, unsigned int timeoutMs);
    void* GetFront2(unsigned int& len, int& tag2, unsigned int timeoutMs);
    void* GetFront3(unsigned int& len, unsigned int& tag1, int& tag2, unsigned int timeoutMs)
        GOSK_EXCLUDES(m_lock);
    void* GetFrontAndPop(unsigned int& len, unsigned int timeoutMs);
    void* GetFrontAndPop2(unsigned int& len, int& tag2, unsigned int timeoutMs);
    void* GetFrontAndPop3(unsigned int& len, unsigned int& tag1, int& tag2, unsigned int timeoutMs)
        GOSK_EXCLUDES(m_lock);

    // Frees the oldest block, if any; clears the event when none is left.
    void Pop() GOSK_EXCLUDES(m_lock);
    // Frees a handed-out block; null is ignored.
    static void FreePopData(void* bytes);
    // Frees every block; the event is left as it is.
    void RemoveAll() GOSK_EXCLUDES(m_lock);
    // Frees the blocks at [first, last): 0, or -1 (nothing removed) unless
    // first < count, last <= count and first <= last.
    int Remove(unsigned int first, unsigned int last) GOSK_EXCLUDES(m_lock);

    int GetDataNum() GOSK_EXCLUDES(m_lock);
    uint64_t GetDataSize() GOSK_EXCLUDES(m_lock);
    // Blocks dropped for the limits since construction. Any thread.
    uint64_t GetDroppedNum() const { return m_nDropped.load(); }
    int GetReadableFd() const { return m_dataEvent.GetReadableFd(); }
    int SetEvent() { return m_dataEvent.SetEvent(); }
    int ClearEvent() { return m_dataEvent.ClearEvent(); }

private:
    void* takeFront(unsigned int& len,
                    unsigned int& tag1,
                    int& tag2,
                    unsigned int timeoutMs,
                    bool pop) GOSK_EXCLUDES(m_lock);
    void* getAt(unsigned int& len, unsigned int& tag1, int& tag2, unsigned int index)
        GOSK_EXCLUDES(m_lock);
    // Makes room for a block of `len` bytes.
    void dropForLimit(uint64_t len) GOSK_REQUIRES(m_lock);
    int removeRange(unsigned int first, unsigned int last) GOSK_REQUIRES(m_lock);
    void lockOrDie(const char* where) GOSK_ACQUIRE(m_lock);
    void unlockOrDie(const char* where) GOSK_RELEASE(m_lock);

    CLock m_lock;
    std::deque<char*> m_dequeData GOSK_GUARDED_BY(m_lock);  // block heads, oldest first
    CEvent m_dataEvent;
    const bool m_bBlock;
    const unsigned int m_nMaxNum;
    const uint64_t m_nMaxBytes;
    std::atomic<uint64_t> m_nDropped{0};
    uint64_t m_nDataSize GOSK_GUARDED_BY(m_lock) = 0;  // sum of the held blocks' lengths
    // Threads waiting in a blocking take. A pop that leaves blocks behind sets
    // the event again for them, so that one consumer's pop cannot strand
    // another that is about to wait.
    unsigned int m_nWaiters GOSK_GUARDED_BY(m_lock) = 0;
};

}  // namespace gosk_lib
