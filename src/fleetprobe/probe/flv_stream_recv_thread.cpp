#include "fleetprobe/probe/flv_stream_recv_thread.h"

#include <unistd.h>

#include <cstring>

#include "fleetprobe/probe/probe_log.h"

namespace zel_ru2d {

namespace {

constexpr int kTagHeaderSize = CZRFlvContainer::kTagHeaderSize;

}  // namespace

// ---- container ----

CZRFlvContainer::CZRFlvContainer(IZRStreamDataNotify* sink) : m_sink(sink) {}

void CZRFlvContainer::reset(bool atFileHeader) {
    m_flag = false;
    m_state = atFileHeader ? kExpectFileHeader : kExpectTagHeader;
}

void CZRFlvContainer::parseVideoData(char* body, int length) {
    tag_decode_data out;
    out.frameKind = 0;
    if (m_parser.parseData(body, length, out) == CZRH264Parser::kFrame && m_sink != nullptr)
        m_sink->AddVideoBuf(static_cast<int>(out.frameKind), static_cast<int>(m_timestamp));
}

// ---- receive thread ----

CZRFlvStreamRecvThread::CZRFlvStreamRecvThread(IZRStreamDataNotify* sink, size_t initialCapacity)
    : XThread("FlvStream Thread", 1, false),
      m_sink(sink),
      m_container(sink),
      m_initialCapacity(initialCapacity) {
    init();
}

CZRFlvStreamRecvThread::~CZRFlvStreamRecvThread() {
    // A pass under way must finish before the members go; the container goes
    // with them.
    stopThread();
    recv_end();
}

void CZRFlvStreamRecvThread::init() {
    MutexLock lock(m_bufferLock);
    revokeLeaseLocked();
    m_capacity = m_initialCapacity;
    m_buffer.reset(new char[m_capacity]);
    m_write = 0;
    m_read = 0;
    m_synced = false;
    m_nextSize = 13;
    m_discarded = 0;
    resetSearch();
}

void CZRFlvStreamRecvThread::resetSearch() {
    m_searchFrom = 0;
    m_pendingByEnd = decltype(m_pendingByEnd)();
    m_pendingStarts.clear();
}

int CZRFlvStreamRecvThread::writeData(char* data, int length) {
    MutexLock lock(m_bufferLock);
    const int next = static_cast<int>(nextSizeLocked());
    if (!m_buffer || data == nullptr || length <= 0)
        return next;
    const size_t len = static_cast<size_t>(length);
    // While the reader keeps up, the few bytes it has not taken yet go back to
    // the front of the block now and then (no lease out: nobody reads them
    // right now), so that appends and passes stay in the same cache-warm
    // stretch at the front instead of walking through the whole block.
    const bool rewind = !m_leased && m_read >= kRewindAfter && m_write - m_read <= m_read / 16;
    if (m_write + len + kHeadroom <= m_capacity && !rewind) {
        std::memcpy(m_buffer.get() + m_write, data, len);
        m_write += len;
        return next;
    }
    // Compact: drop what was consumed, grow only when the rest does not fit.
    // The kept bytes start at the last position the receive thread reported;
    // an outstanding lease may have read further, and it goes on from there.
    m_discarded += m_read;
    const size_t kept = m_write - m_read;
    const size_t needed = kept + len;
    if (needed > m_capacity || m_leased) {
        // Leased bytes may be in use right now: they are copied, not moved,
        // and their block stays until the lease comes back.
        const size_t capacity = needed > m_capacity ? needed + kGrowthSlack : m_capacity;
        std::unique_ptr<char[]> block(new char[capacity]);
        std::memcpy(block.get(), m_buffer.get() + m_read, kept);
        std::memcpy(block.get() + kept, data, len);
        // A second compaction under the same lease frees the block the first
        // one made: the lease points into the one retired before.
        if (m_leased && !m_retired)
            m_retired = std::move(m_buffer);
        m_buffer = std::move(block);
        m_capacity = capacity;
    } else {
        std::memmove(m_buffer.get(), m_buffer.get() + m_read, kept);
        std::memcpy(m_buffer.get() + kept, data, len);
    }
    m_write = needed;
    m_read = 0;
    return next;
}

bool CZRFlvStreamRecvThread::candidateMatches(uint64_t s) const {
    const char* p = m_buffer.get() + (s - m_discarded);
    const uint32_t size = static_cast<uint32_t>(getIntFromBuffer(p + 1, 3));
    const uint32_t trailing = static_cast<uint32_t>(getIntFromBuffer(p + kTagHeaderSize + size, 4));
    if (trailing != size + kTagHeaderSize)
        return false;
    const uint8_t type = static_cast<uint8_t>(p[0]);
    const uint8_t first = static_cast<uint8_t>(p[kTagHeaderSize]);
    return (type == 8 && (first >> 4) == 10) || (type == 9 && (first & 0x0F) == 7);
}

int CZRFlvStreamRecvThread::checkFlvTag() {
    MutexLock lock(m_bufferLock);
    returnLeaseLocked();
    return checkFlvTagLocked();
}

int CZRFlvStreamRecvThread::checkFlvTagLocked() {
    if (!m_buffer)
        return -1;
    const char* buf = m_buffer.get();
    // The stream's very first bytes may be the file header.
    if (m_read + m_discarded == 0 && m_write > 9 && std::memcmp(buf, "FLV", 3) == 0) {
        m_nextSize = 13;
        m_container.reset(true);
        m_synced = true;
        resetSearch();
        return 0;
    }
    const uint64_t writeAt = m_discarded + m_write;
    // Candidates whose tag has arrived by now are judged first; being the
    // earlier ones, the lowest match among them is the first match.
    bool found = false;
    uint64_t match = 0;
    while (!m_pendingByEnd.empty() && m_pendingByEnd.top().first <= writeAt) {
        const uint64_t s = m_pendingByEnd.top().second;
        m_pendingByEnd.pop();
        m_pendingStarts.erase(m_pendingStarts.find(s));
        if (candidateMatches(s) && (!found || s < match)) {
            found = true;
            match = s;
        }
    }
    uint64_t s = m_searchFrom < m_discarded + m_read ? m_discarded + m_read : m_searchFrom;
    if (!found) {
        for (; s + kTagHeaderSize < writeAt && !m_stop.load(); ++s) {
            const char* p = buf + (s - m_discarded);
            const uint8_t type = static_cast<uint8_t>(p[0]);
            if (type != 8 && type != 9)
                continue;
            const uint8_t first = static_cast<uint8_t>(p[kTagHeaderSize]);
            if (type == 8 ? (first >> 4) != 10 : (first & 0x0F) != 7)
                continue;
            const uint32_t size = static_cast<uint32_t>(getIntFromBuffer(p + 1, 3));
            if (size > kMaxCandidateSize)
                continue;
            const uint64_t end = s + size + kTagHeaderSize + 4;
            if (end > writeAt) {
                // Not all here yet: judged once it is.
                m_pendingByEnd.emplace(end, s);
                m_pendingStarts.insert(s);
                continue;
            }
            if (candidateMatches(s)) {
                found = true;
                match = s;
                break;
            }
        }
        m_searchFrom = s;
    }
    if (found) {
        m_nextSize = kTagHeaderSize;
        m_container.reset(false);
        m_synced = true;
        resetSearch();
        return static_cast<int>(match - m_discarded);
    }
    // Bytes before every undecided candidate can never start a tag: let
    // compaction drop them.
    uint64_t keepFrom = m_searchFrom;
    if (!m_pendingStarts.empty() && *m_pendingStarts.begin() < keepFrom)
        keepFrom = *m_pendingStarts.begin();
    if (keepFrom > m_discarded + m_read)
        m_read = static_cast<size_t>(keepFrom - m_discarded);
    return -1;
}

char* CZRFlvStreamRecvThread::queryFrame(int size) {
    if (size < 0 || m_stop.load())
        return nullptr;
    MutexLock lock(m_bufferLock);
    returnLeaseLocked();
    if (!m_buffer || m_write - m_read < static_cast<size_t>(size))
        return nullptr;
    char* block = new char[size > 0 ? size : 1];
    std::memcpy(block, m_buffer.get() + m_read, static_cast<size_t>(size));
    m_read += static_cast<size_t>(size);
    return block;
}

void CZRFlvStreamRecvThread::returnLeaseLocked() {
    if (m_leased) {
        m_read += static_cast<size_t>(m_leaseAt - m_leaseBase);
        m_nextSize = m_leaseNext.load(std::memory_order_relaxed);
        m_leased = false;
    }
    m_retired.reset();
    m_leaseBase = nullptr;
    m_leaseAt = nullptr;
    m_leaseEnd = nullptr;
}

void CZRFlvStreamRecvThread::revokeLeaseLocked() {
    if (!m_leased)
        return;
    // A pass may be reading the leased bytes now: the block outlives it.
    m_nextSize = m_leaseNext.load(std::memory_order_relaxed);
    if (!m_retired)
        m_retired = std::move(m_buffer);
    m_leased = false;
    m_leaseRevoked.store(true);
}

bool CZRFlvStreamRecvThread::renewLease() {
    MutexLock lock(m_bufferLock);
    returnLeaseLocked();
    m_leaseRevoked.store(false, std::memory_order_relaxed);
    if (!m_buffer)
        return false;
    if (!m_synced) {
        const int at = checkFlvTagLocked();
        if (at < 0)
            return false;
        m_read = static_cast<size_t>(at);
    }
    const size_t size = m_nextSize;
    if (size == 0 || m_write - m_read < size)
        return false;
    m_leased = true;
    m_leaseBase = m_buffer.get() + m_read;
    m_leaseAt = m_leaseBase;
    m_leaseEnd = m_buffer.get() + m_write;
    m_leaseNext.store(m_nextSize, std::memory_order_relaxed);
    m_leaseOffset = m_discarded + m_read;
    return true;
}

void CZRFlvStreamRecvThread::onThreadRun(unsigned int nowMs) {
    if (isQuit())
        return;
    if (!runPass() && !m_stop.load())
        usleep(5);
}

void CZRFlvStreamRecvThread::recv_end() {
    m_stop.store(true);
    {
        MutexLock lock(m_bufferLock);
        m_container.Stop();
    }
    clear();
}

void CZRFlvStreamRecvThread::clear() {
    MutexLock lock(m_bufferLock);
    revokeLeaseLocked();
    m_buffer.reset();
    m_write = 0;
    m_read = 0;
    m_synced = false;
    resetSearch();
}

bool CZRFlvStreamRecvThread::synced() {
    MutexLock lock(m_bufferLock);
    return m_synced;
}
size_t CZRFlvStreamRecvThread::capacity() {
    MutexLock lock(m_bufferLock);
    return m_capacity;
}
size_t CZRFlvStreamRecvThread::buffered() {
    MutexLock lock(m_bufferLock);
    return m_write - m_read;
}
uint64_t CZRFlvStreamRecvThread::discarded() {
    MutexLock lock(m_bufferLock);
    return m_discarded;
}

}  // namespace zel_ru2d
