#pragma once
// FLV reception of the live test. The download hands every received chunk to
// writeData; the receive thread finds where the FLV data begins (the file
// header, or the first plausible audio/video tag when the start was missed)
// and then cuts the bytes into what the container asks for next: the file
// header, then alternately an 11-byte tag header and the tag body with its
// trailing 4-byte size. The container sends audio tags to the sink as they
// are and video tags through the H.264 parser as (kind, timestamp) frames.
//
// Threads: writeData on the download thread; runPass, checkFlvTag and
// queryFrame on the receive thread (or a test driving them while no thread
// runs). The buffer and the search are guarded by the buffer lock. Once in step, the
// receive thread does not take the lock for every piece: it leases the bytes
// buffered so far, cuts pieces from the lease without the lock, and comes back
// to the lock when the lease runs short. While a lease is out, the download
// thread appends only behind it and never moves or frees the leased bytes (a
// compaction then copies into a fresh block and keeps the old one until the
// lease comes back). The sink is called on the receive thread, without the
// buffer lock; sinks take only their own locks.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <queue>
#include <set>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/xthread.h"
#include "fleetprobe/probe/h264_parser.h"
#include "fleetprobe/probe/video_test_types.h"

namespace zel_ru2d {

// Reads one FLV stream's pieces in the order the receive thread cuts them.
class CZRFlvContainer {
public:
    static constexpr uint32_t kExpectFileHeader = 1;
    static constexpr uint32_t kExpectTagHeader = 2;
    static constexpr uint32_t kExpectTagBody = 3;

    explicit CZRFlvContainer(IZRStreamDataNotify* sink);

    static constexpr int kTagHeaderSize = 11;

    // Takes a piece of the size last asked for and returns the size of the
    // next piece wanted (0 in no valid state). `position` is the piece's
    // stream offset minus 11; not used. The cutting of tags is defined below
    // the class so that the receive pass, which calls it for every piece,
    // compiles it in place; video bodies go out of line to the H.264 parser.
    int parseData(char* data, int size, long position);
    // Start at the file header (true) or at a tag header (false).
    void reset(bool atFileHeader);
    void Stop() { m_parser.Stop(); }

    uint32_t state() const { return m_state; }

private:
    int readFlvHeader();
    int readTagHeader(char* data, int size);
    int readTagData(char* data, int size);
    void parseVideoData(char* body, int length);
    void parseAudioData(char* body, int length);

    IZRStreamDataNotify* m_sink;  // not owned
    uint32_t m_state = kExpectFileHeader;
    uint32_t m_tagType = 0;
    uint32_t m_dataSize = 0;
    uint32_t m_timestamp = 0;
    CZRH264Parser m_parser;
    int32_t m_bytesTaken = 0;                           // kept, not read
    [[maybe_unused]] double m_reals[2] = {-1.0, -1.0};  // kept, not read
    [[maybe_unused]] uint64_t m_count = 0;              // kept, not read
    bool m_flag = false;
};

inline int CZRFlvContainer::parseData(char* data, int size, long position) {
    // Wraps rather than overflows on a long stream; nothing reads it.
    m_bytesTaken =
        static_cast<int32_t>(static_cast<uint32_t>(m_bytesTaken) + static_cast<uint32_t>(size));
    switch (m_state) {
        case kExpectFileHeader:
            return readFlvHeader();
        case kExpectTagHeader:
            return readTagHeader(data, size);
        case kExpectTagBody:
            return readTagData(data, size);
        default:
            return 0;
    }
}

inline int CZRFlvContainer::readFlvHeader() {
    // The header's contents are not examined: the stream is taken as it comes.
    m_state = kExpectTagHeader;
    return kTagHeaderSize;
}

inline int CZRFlvContainer::readTagHeader(char* data, int size) {
    if (size != kTagHeaderSize)
        return kTagHeaderSize;
    // Two 4-byte reads (each one load and a byte swap) instead of a 1-, two 3-
    // and another 1-byte read: type and data size, then the timestamp's lower
    // 24 bits and its extension byte.
    const uint32_t typeAndSize = static_cast<uint32_t>(getIntFromBuffer(data, 4));
    const uint32_t stamp = static_cast<uint32_t>(getIntFromBuffer(data + 4, 4));
    m_tagType = typeAndSize >> 24;
    m_dataSize = typeAndSize & 0xFFFFFF;
    m_timestamp = stamp >> 8 | stamp << 24;
    m_state = kExpectTagBody;
    // The body and the trailing size; the size is trusted once in step.
    return static_cast<int>(m_dataSize + 4);
}

inline int CZRFlvContainer::readTagData(char* data, int size) {
    const int bodyLength = size - 4;
    if (bodyLength >= 0) {
        if (m_tagType == 8)
            parseAudioData(data, bodyLength);
        else if (m_tagType == 9)
            parseVideoData(data, bodyLength);
    }
    m_state = kExpectTagHeader;
    return kTagHeaderSize;
}

inline void CZRFlvContainer::parseAudioData(char* body, int length) {
    if (m_sink != nullptr)
        m_sink->AddAudioBuf(body, static_cast<unsigned short>(length));
}

class CZRFlvStreamRecvThread : public zelTrans::XThread {
public:
    static constexpr size_t kInitialCapacity = 10485760;
    static constexpr size_t kHeadroom = 102400;  // compaction keeps this much room
    static constexpr size_t kGrowthSlack = 1048576;
    static constexpr uint32_t kMaxCandidateSize = 0xFFFFF;
    // Once this much has been read and no lease is out, an append first moves
    // the unread rest (at most a sixteenth of what was read) to the front of
    // the block: a reader that keeps up works in the first few hundred KiB,
    // which stay in cache, and the rest of the block is never touched.
    static constexpr size_t kRewindAfter = 131072;

    // `initialCapacity` other than the default only for tests and fuzzing,
    // where a small block makes every append compact or grow.
    explicit CZRFlvStreamRecvThread(IZRStreamDataNotify* sink,
                                    size_t initialCapacity = kInitialCapacity);
    ~CZRFlvStreamRecvThread() override;

    void init() EXCLUDES(m_bufferLock);
    // Appends a chunk (download thread). Dropped after recv_end. Returns the
    // next size the container wants.
    int writeData(char* data, int length) EXCLUDES(m_bufferLock);
    // Finds the start of the FLV data: its offset in the buffer, or -1.
    int checkFlvTag() EXCLUDES(m_bufferLock);
    // The next `size` bytes as a new block the caller frees with delete[].
    char* queryFrame(int size) EXCLUDES(m_bufferLock);
    // One pass: search while not synced, then hand at most one piece to the
    // container, parsed in place. True when a piece was taken. Defined below
    // the class: the piece's path compiles into the caller's loop, and only a
    // pass that needs the lock goes out of line.
    bool runPass() EXCLUDES(m_bufferLock);
    void recv_end() EXCLUDES(m_bufferLock);
    void clear() EXCLUDES(m_bufferLock);

    // For tests and the benchmark, under the buffer lock. The positions are
    // those of the last lease returned, as after a pass that took nothing.
    bool synced() EXCLUDES(m_bufferLock);
    size_t capacity() EXCLUDES(m_bufferLock);
    size_t buffered() EXCLUDES(m_bufferLock);  // write - read
    uint64_t discarded() EXCLUDES(m_bufferLock);

protected:
    void onThreadRun(unsigned int nowMs) override;

private:
    // The candidate tag starting at stream offset s, wholly in the buffer.
    bool candidateMatches(uint64_t s) const REQUIRES(m_bufferLock);
    int checkFlvTagLocked() REQUIRES(m_bufferLock);
    void resetSearch() REQUIRES(m_bufferLock);
    // Brings the shared read position and next size up to the lease and ends
    // it (receive thread).
    void returnLeaseLocked() REQUIRES(m_bufferLock);
    // The block is going away (clear, init); a lease on it must not be used
    // again.
    void revokeLeaseLocked() REQUIRES(m_bufferLock);
    // Returns the lease and, when in step (searching first if not) and the next
    // piece has arrived, leases what is buffered. False when there is no piece.
    bool renewLease() EXCLUDES(m_bufferLock);
    // What the container wants next.
    uint32_t nextSizeLocked() const REQUIRES(m_bufferLock) {
        return m_leased ? m_leaseNext.load(std::memory_order_relaxed) : m_nextSize;
    }

    // Not owned; the container reports to it.
    [[maybe_unused]] IZRStreamDataNotify* m_sink;
    std::atomic<bool> m_stop{false};

    Mutex m_bufferLock;
    // Held in place, so that a pass reaches its state directly; it lives as
    // long as the receive thread. Not guarded: it belongs to the receive
    // thread, which parses without the lock and resets it under the lock
    // (checkFlvTag, renewLease); other threads only stop its parser, through
    // an atomic flag (recv_end).
    CZRFlvContainer m_container;
    std::unique_ptr<char[]> m_buffer GUARDED_BY(m_bufferLock);
    const size_t m_initialCapacity;
    size_t m_capacity GUARDED_BY(m_bufferLock) = 0;
    size_t m_write GUARDED_BY(m_bufferLock) = 0;
    size_t m_read GUARDED_BY(m_bufferLock) = 0;
    uint32_t m_nextSize GUARDED_BY(m_bufferLock) = 13;
    bool m_synced GUARDED_BY(m_bufferLock) = false;
    uint64_t m_discarded GUARDED_BY(m_bufferLock) = 0;  // stream offset of buffer byte 0
    // The resumable search, in stream offsets. Candidates before m_searchFrom
    // are judged, except those whose tag has not fully arrived yet: they wait
    // in m_pendingByEnd (end of the tag and trailing size, start) until it has.
    uint64_t m_searchFrom GUARDED_BY(m_bufferLock) = 0;
    std::priority_queue<std::pair<uint64_t, uint64_t>,
                        std::vector<std::pair<uint64_t, uint64_t>>,
                        std::greater<std::pair<uint64_t, uint64_t>>>
        m_pendingByEnd GUARDED_BY(m_bufferLock);
    std::multiset<uint64_t> m_pendingStarts GUARDED_BY(m_bufferLock);
    // A lease is out: the receive thread may be reading bytes from m_read on
    // without the lock (in m_retired when a compaction has moved them since).
    bool m_leased GUARDED_BY(m_bufferLock) = false;
    std::unique_ptr<char[]> m_retired GUARDED_BY(m_bufferLock);

    // The lease, receive thread only: the bytes from m_leaseBase (stream
    // offset m_leaseOffset) to m_leaseEnd, handed to the container up to
    // m_leaseAt. All null when no lease is held.
    char* m_leaseBase = nullptr;
    char* m_leaseAt = nullptr;
    char* m_leaseEnd = nullptr;
    uint64_t m_leaseOffset = 0;
    // The size the container wants next while a lease is out: written by
    // passes, read under the buffer lock by writeData's answer and by the end
    // of reception.
    std::atomic<uint32_t> m_leaseNext{0};
    // Set under the buffer lock when the leased block is gone; read by passes.
    std::atomic<bool> m_leaseRevoked{false};
};

inline bool CZRFlvStreamRecvThread::runPass() {
    if (m_stop.load())
        return false;
    // The lock only when the lease is gone or runs short of the next piece
    // (a next size of 0 wraps to the largest number: never held).
    uint32_t size = m_leaseNext.load(std::memory_order_relaxed);
    if (static_cast<size_t>(size) - 1 >= static_cast<size_t>(m_leaseEnd - m_leaseAt) ||
        m_leaseRevoked.load(std::memory_order_relaxed)) {
        if (!renewLease())
            return false;
        size = m_leaseNext.load(std::memory_order_relaxed);
    }
    char* piece = m_leaseAt;
    m_leaseAt += size;
    const long position =
        static_cast<long>(m_leaseOffset + static_cast<uint64_t>(piece - m_leaseBase) -
                          CZRFlvContainer::kTagHeaderSize);
    m_leaseNext.store(
        static_cast<uint32_t>(m_container.parseData(piece, static_cast<int>(size), position)),
        std::memory_order_relaxed);
    return true;
}

}  // namespace zel_ru2d
