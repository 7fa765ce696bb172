#include "cache/file_local_cache_mgr.h"

#include <malloc.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <map>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/log_file.h"
#include "base/mutex.h"
#include "base/thread_stripe.h"
#include "base/utils.h"
#include "cache/file_local.h"
#include "cache/file_local_errors.h"

// The block cache's lines carry no tag: "<LEVEL> [<function>-<line>] msg:...".
#define CACHE_LOG(level, format, ...)                                                       \
    ::zel_ru2d::mediaLog(0, (level), "%s [%s-%d] " format, ::zel_ru2d::logLevelWord(level), \
                         __FUNCTION__, __LINE__, ##__VA_ARGS__)

namespace zel_ru2d {

namespace {

// A block is named by its file's resId and its index in the file, and
// sorted by a hash of both first: a lookup compares numbers on its way down
// an index and the id's text once, at the end. Lookups use a view of the
// caller's id, so a hit builds no key text.
struct BlockKey {
    uint64_t hash;
    long long index;
    std::string resId;
};
struct BlockKeyView {
    uint64_t hash;
    long long index;
    std::string_view resId;
};
struct BlockKeyLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
        if (a.hash != b.hash) {
            return a.hash < b.hash;
        }
        if (a.index != b.index) {
            return a.index < b.index;
        }
        return std::string_view(a.resId) < std::string_view(b.resId);
    }
};

BlockKeyView blockName(const std::string& resId, long long index) {
    uint64_t h = std::hash<std::string_view>()(resId);
    h ^= static_cast<uint64_t>(index) * 0x9e3779b97f4a7c15ull;
    return BlockKeyView{h ^ (h >> 31), index, resId};
}

// The key text of the log lines: resId, "_" and the block index.
std::string keyText(const std::string& resId, long long index) {
    return resId + "_" + std::to_string(index);
}

// Takes a lock whose holders keep it only for a moment: a thread that finds
// it taken retries for a while before it sleeps. A sleep and a wake-up cost
// far more than the wait (and the holder pays the wake-up while it holds
// whatever else it holds); a writer that sleeps on a read-write lock keeps
// the readers who come meanwhile waiting until it has been woken and run.
const int kBriefTries = 200;

inline void pauseBriefly() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// The retries, then the sleeping take: tryTake() and take() in either mode.
template <class TryTake, class Take>
void takeBriefly(TryTake tryTake, Take take) {
    for (int i = 0; i < kBriefTries; ++i) {
        if (tryTake()) {
            return;
        }
        pauseBriefly();
    }
    take();
}

// Holds a SharedMutex exclusively, taken as above.
class SCOPED_CAPABILITY BriefLock {
public:
    explicit BriefLock(SharedMutex& lock) ACQUIRE(lock) : m_lock(lock) { take(lock); }
    ~BriefLock() RELEASE() { m_lock.unlock(); }
    BriefLock(const BriefLock&) = delete;
    BriefLock& operator=(const BriefLock&) = delete;

private:
    // Unanalysable (taken in a try loop); safe: returns only with it held, as ACQUIRE states.
    static void take(SharedMutex& lock) NO_THREAD_SAFETY_ANALYSIS {
        takeBriefly([&]() NO_THREAD_SAFETY_ANALYSIS { return lock.try_lock(); },
                    [&]() NO_THREAD_SAFETY_ANALYSIS { lock.lock(); });
    }

    SharedMutex& m_lock;
};

// Holds a SharedMutex shared, taken as above.
class SCOPED_CAPABILITY BriefReaderLock {
public:
    explicit BriefReaderLock(SharedMutex& lock) ACQUIRE_SHARED(lock) : m_lock(lock) { take(lock); }
    ~BriefReaderLock() RELEASE() { m_lock.unlock_shared(); }
    BriefReaderLock(const BriefReaderLock&) = delete;
    BriefReaderLock& operator=(const BriefReaderLock&) = delete;

private:
    // Unanalysable (taken in a try loop); safe: returns only holding it, as ACQUIRE_SHARED states.
    static void take(SharedMutex& lock) NO_THREAD_SAFETY_ANALYSIS {
        takeBriefly([&]() NO_THREAD_SAFETY_ANALYSIS { return lock.try_lock_shared(); },
                    [&]() NO_THREAD_SAFETY_ANALYSIS { lock.lock_shared(); });
    }

    SharedMutex& m_lock;
};

// At most `Bound` spare objects for threads to hand round instead of
// freeing and allocating them again. Nearly every load evicts a block, mostly
// one another thread loaded: what the eviction lets go of goes round here,
// which spares the allocator the locking that freeing memory made by another
// thread costs it.
template <class T, size_t Bound>
class SpareStack {
public:
    SpareStack() { m_spare.reserve(Bound); }
    SpareStack(const SpareStack&) = delete;
    SpareStack& operator=(const SpareStack&) = delete;

    // A spare one, or null.
    T* pop() EXCLUDES(m_lock) {
        AdaptiveMutexLock guard(m_lock);
        if (m_spare.empty()) {
            return nullptr;
        }
        T* t = m_spare.back();
        m_spare.pop_back();
        return t;
    }
    // Whether `t` was kept; the caller frees it otherwise.
    bool push(T* t) EXCLUDES(m_lock) {
        AdaptiveMutexLock guard(m_lock);
        if (m_spare.size() >= Bound) {
            return false;
        }
        m_spare.push_back(t);
        return true;
    }
    // Every spare one, for the caller to free.
    std::vector<T*> takeAll() EXCLUDES(m_lock) {
        std::vector<T*> all;
        all.reserve(Bound);
        AdaptiveMutexLock guard(m_lock);
        all.swap(m_spare);
        return all;
    }

private:
    AdaptiveMutex m_lock;
    std::vector<T*> m_spare GUARDED_BY(m_lock);
};

// Block buffers the loads take and evictions give back.
class BufferPool {
public:
    explicit BufferPool(long long size) : m_size(static_cast<size_t>(size)) {}
    ~BufferPool() { release(); }
    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;

    char* take() {
        char* b = m_spare.pop();
        if (b != nullptr) {
            return b;
        }
        m_inMemory.fetch_add(1, std::memory_order_relaxed);
        return new char[m_size];
    }
    void give(char* b) {
        if (!m_spare.push(b)) {
            m_inMemory.fetch_sub(1, std::memory_order_relaxed);
            delete[] b;
        }
    }
    // Frees the spare buffers (the cache shrank or went idle).
    void release() {
        for (char* b : m_spare.takeAll()) {
            m_inMemory.fetch_sub(1, std::memory_order_relaxed);
            delete[] b;
        }
    }
    // Buffers allocated and not freed: in use and spare.
    size_t inMemory() const { return m_inMemory.load(std::memory_order_relaxed); }

private:
    const size_t m_size;
    SpareStack<char, 8> m_spare;
    std::atomic<size_t> m_inMemory{0};
};

bool debugLogOn() {
    LogFile* log = LogFile::instance();
    return log != nullptr && log->getLogLevel(0) <= TRANS_LOG_DEBUG;
}

}  // namespace

// One cached block; its buffer goes back to the pool with it. Shared by the
// table and whoever reads from it (a load under way, a hold).
struct FileLocalCacheMgr::Block {
    explicit Block(BufferPool& from) : pool(from), bytes(from.take()) {}
    ~Block() { pool.give(bytes); }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;

    BufferPool& pool;
    char* const bytes;
    long long count = 0;  // valid data bytes: the block size, less at the end of a file
    // The use stamp of its last read (see BlockTable): on the block, not its
    // table entry, so a read through a hold stamps it without a look-up.
    mutable std::atomic<uint64_t> lastUse{0};
};

// The blocks are spread over shards by key, each with its own read-write
// lock and index: a hit takes its shard's lock shared, so an insertion or an
// eviction makes only the readers of one shard wait, and only for as long as
// it changes that shard's index. The order of use is one for all shards:
// least-recently-used without reordering on a hit. Each use stamps its block
// (possible under a shared lock, or through a hold), and the recency queue (under m_orderLock,
// which readers never take) holds every entry by the stamp it had when last
// queued. Eviction looks at the oldest queued entry: stamped since, it is
// queued again by its newest stamp; otherwise it is the least recently used
// block. Each entry is queued again at most once per eviction, and a hit
// costs no more than the stamp.
//
// A stamp is the table's clock, which every insertion (and every second)
// moves on, followed by a count of the uses the caller's thread stripe made
// since, and the stripe: a hit writes only its stripe's line, never a line
// all readers share. Uses between two insertions are ordered per thread, and
// across threads only as far as any order between them is defined; with one
// thread the order is exact. A hit on the entry that holds its stripe's
// newest stamp takes none (the stripe used nothing after it), so a reader
// going through a block piece by piece writes nothing.
class FileLocalCacheMgr::BlockTable {
public:
    struct Entry;
    struct Shard;
    using Recency = std::multimap<uint64_t, Entry*>;
    struct Entry {
        BlockRef block;  // set before the entry is indexed, fixed from then on
        // m_orderLock:
        Recency::iterator place;        // its position in the recency queue
        const BlockKey* key = nullptr;  // its key in its shard's index
        Shard* shard = nullptr;
    };
    using Index = std::map<BlockKey, Entry, BlockKeyLess>;
    // Every hit writes its shard's lock word and reads the index's root:
    // each on a cache line of its own, so the readers' writes to the one do
    // not take the other (or a neighbouring shard's lock) from the others.
    struct alignas(64) Shard {
        // Shared by a hit, which copies its piece while the block cannot go;
        // exclusive to change the index (with m_orderLock held).
        mutable SharedMutex lock;
        alignas(64) Index index GUARDED_BY(lock);
    };
    // At the largest capacity (128 blocks) two blocks a shard on average: a
    // hit's look-up walks a node or two, each likely a cache miss after the
    // reader's own sends, where 16 shards made it three or four.
    static const size_t kShards = 64;

    BlockTable(long long blockSize, long long capacity)
        : m_buffers(blockSize), m_capacity(capacity) {}
    // No thread uses the table any more.
    ~BlockTable() {
        Filing* f = m_waiting.exchange(nullptr);
        while (f != nullptr) {
            std::unique_ptr<Filing> gone(f);
            f = f->next;
        }
        for (Filing* spare : m_spare.takeAll()) {
            delete spare;
        }
    }
    BlockTable(const BlockTable&) = delete;
    BlockTable& operator=(const BlockTable&) = delete;

    // Declared first: it outlives every block.
    BufferPool m_buffers;

    Shard& shardOf(const BlockKeyView& name) { return m_shards[(name.hash >> 7) % kShards]; }

    // A use: under the entry's shard lock in either mode, or through a hold
    // (the block may have left the table then, which the stamp does not mind).
    void touch(const Block& b) {
        StampStripe& stripe = m_stamps[stripeOfThisThread() % kStampStripes];
        const uint64_t used = b.lastUse.load(std::memory_order_relaxed);
        const uint64_t clock = m_clock.load(std::memory_order_relaxed);
        if (used == stripe.last.load(std::memory_order_relaxed) && (used >> kClockShift) == clock) {
            return;
        }
        const uint64_t now = useStamp(stripe);
        stripe.last.store(now, std::memory_order_relaxed);
        b.lastUse.store(now, std::memory_order_relaxed);
    }

    // Moves the clock on: the stamp of an insertion, and of each second.
    // Later than every use stamp handed out before it, earlier than every
    // one after.
    uint64_t clockStamp() { return (m_clock.fetch_add(1) + 1) << kClockShift; }

    // What an eviction takes out of the table, let go of after the locks
    // are (the block's buffer freed, the nodes kept for the next load: see
    // recycle).
    struct Evicted {
        Index::node_type entry;
        Recency::node_type place;
    };
    // A loaded block waiting to be filed. Once filed it carries what the
    // table let go of meanwhile: nodes it did not take and the block its
    // filing pushed out.
    struct Filing {
        Index::node_type entry;
        Recency::node_type place;
        Entry* e = nullptr;  // in `entry` until filed
        uint64_t epochSeen = 0;
        Filing* next = nullptr;
        Evicted evicted;
    };
    // What filing and evicting leave to be freed once the lock is let go:
    // declared before the lock's guard, so destroyed after it.
    class Leftovers {
    public:
        explicit Leftovers(BlockTable& table) : m_table(table) {}
        ~Leftovers() { m_table.recycle(filed); }
        Leftovers(const Leftovers&) = delete;
        Leftovers& operator=(const Leftovers&) = delete;

        Filing* filed = nullptr;
        std::vector<Evicted> evicted;  // a shrink's

    private:
        BlockTable& m_table;
    };

    // Files a block loaded after the drop count read epochSeen, unless a
    // drop came since (the file may be gone or new by now). A block another
    // reader filed meanwhile stays (a complete file's blocks do not change);
    // the caller serves from its own buffer either way. The table's nodes are
    // made (or taken from what earlier filings left) before the lock is taken
    // and kept for the next load after it (recycle): under it, only links
    // change. A loader never waits for the order lock: when another thread
    // holds it, the block is left on the waiting list and that thread files
    // it before it lets go (then the block is found a moment later).
    void insert(const BlockKeyView& name, BlockRef block, uint64_t epochSeen)
        EXCLUDES(m_orderLock) {
        Filing* spare = m_spare.pop();
        std::unique_ptr<Filing> f(spare != nullptr ? spare : new Filing);
        if (f->entry.empty() || f->place.empty()) {
            Index made;
            auto at = made.emplace(std::piecewise_construct,
                                   std::forward_as_tuple(
                                       BlockKey{name.hash, name.index, std::string(name.resId)}),
                                   std::forward_as_tuple())
                          .first;
            f->entry = made.extract(at);
            Recency queue;
            f->place = queue.extract(queue.emplace(0, nullptr));
        } else {
            // Nodes of an earlier filing: the key's text keeps its room.
            BlockKey& key = f->entry.key();
            key.hash = name.hash;
            key.index = name.index;
            key.resId.assign(name.resId.data(), name.resId.size());
        }
        f->e = &f->entry.mapped();
        f->e->block = std::move(block);
        f->e->key = &f->entry.key();
        f->e->shard = &shardOf(name);
        f->place.key() = 0;
        f->place.mapped() = f->e;
        f->epochSeen = epochSeen;
        Filing* head = m_waiting.load();
        do {
            f->next = head;
        } while (!m_waiting.compare_exchange_weak(head, f.get()));
        f.release();
        fileWaiting();
    }

    // With no lock of the table held: lets go of the blocks the filings
    // carry and keeps the carriers, with an index node and a queue node each
    // where they have them, for the next loads (which take them in insert).
    void recycle(Filing* list) EXCLUDES(m_orderLock) {
        while (list != nullptr) {
            std::unique_ptr<Filing> f(list);
            list = f->next;
            if (!f->entry.empty()) {
                f->entry.mapped().block.reset();  // refused: another copy, or a drop came
            }
            if (!f->evicted.entry.empty()) {
                f->evicted.entry.mapped().block.reset();
            }
            if (f->entry.empty()) {
                f->entry = std::move(f->evicted.entry);
            }
            if (f->place.empty()) {
                f->place = std::move(f->evicted.place);
            }
            f->evicted = Evicted();
            if (m_spare.push(f.get())) {
                f.release();
            }
        }
    }

    // Files what waits, unless another thread holds the order lock (it files
    // it then). Called after every change of the list and every release of
    // the lock, so nothing is left waiting once the callers are done.
    void fileWaiting() EXCLUDES(m_orderLock) {
        while (anyWaiting()) {
            Leftovers left(*this);  // freed after the lock is let go
            if (!m_orderLock.try_lock()) {
                return;
            }
            fileAll(&left);
            m_orderLock.unlock();
        }
    }

    // Whether a block waits. An empty list is read with a read-modify-write
    // that leaves it empty, not a plain load: a loader's later push reads from
    // it, so this thread's release of the order lock happens before that
    // loader's try_lock, which then finds the lock free and files its block.
    // A plain load after the release would let a weakly ordered CPU (the
    // routers' MIPS) miss the push while the loader misses the release, and
    // the block would wait for the next cache operation.
    bool anyWaiting() {
        Filing* head = nullptr;
        return !m_waiting.compare_exchange_strong(head, nullptr);
    }

    // Takes the least recently used block out of the table.
    void evictOne(Evicted* out) REQUIRES(m_orderLock) {
        while (!m_recency.empty()) {
            auto oldest = m_recency.begin();
            Entry* e = oldest->second;
            const uint64_t queued = oldest->first;
            const uint64_t used = e->block->lastUse.load(std::memory_order_relaxed);
            if (used != queued) {
                Recency::node_type again = m_recency.extract(oldest);
                again.key() = used;
                // Mostly among the newest: looked for from the end first.
                e->place = m_recency.insert(m_recency.end(), std::move(again));
                continue;
            }
            Shard& shard = *e->shard;
            out->place = m_recency.extract(oldest);
            BriefLock guard(shard.lock);
            out->entry = shard.index.extract(shard.index.find(*e->key));
            --m_count;
            return;
        }
    }

    // Forgets every block not used since the use stamp `since` (or, given a
    // resId, every block of it); the count forgotten.
    size_t forget(uint64_t since, const std::string* resId) EXCLUDES(m_orderLock) {
        const size_t n = forgetLocked(since, resId);
        fileWaiting();
        return n;
    }

    // Holds at most `blocks` from now on; the count evicted.
    size_t resize(long long blocks) EXCLUDES(m_orderLock) {
        size_t n = 0;
        {
            Leftovers left(*this);
            MutexLock order(m_orderLock);
            fileAll(&left);
            m_capacity = blocks;
            while (m_count > m_capacity) {
                left.evicted.emplace_back();
                evictOne(&left.evicted.back());
                ++n;
            }
        }
        fileWaiting();
        return n;
    }

    long long count() EXCLUDES(m_orderLock) {
        long long n = 0;
        {
            Leftovers left(*this);
            MutexLock order(m_orderLock);
            fileAll(&left);
            n = m_count;
        }
        fileWaiting();
        return n;
    }

    // The drop count, read before a load.
    uint64_t epoch() const { return m_epoch.load(); }

    Shard m_shards[kShards];

private:
    size_t forgetLocked(uint64_t since, const std::string* resId) EXCLUDES(m_orderLock) {
        std::vector<BlockRef> freed;  // freed after the locks are let go
        Leftovers left(*this);
        MutexLock order(m_orderLock);
        if (resId != nullptr) {
            m_epoch.fetch_add(1);
        }
        // Blocks loaded before a drop are refused here; the others join
        // before the look over the shards.
        fileAll(&left);
        for (Shard& shard : m_shards) {
            WriterLock guard(shard.lock);
            for (auto it = shard.index.begin(); it != shard.index.end();) {
                Entry& e = it->second;
                const bool goes = resId != nullptr
                                      ? it->first.resId == *resId
                                      : e.block->lastUse.load(std::memory_order_relaxed) <= since;
                if (!goes) {
                    ++it;
                    continue;
                }
                m_recency.erase(e.place);
                freed.push_back(std::move(e.block));
                it = shard.index.erase(it);
                --m_count;
            }
        }
        return freed.size();
    }

    // Files every block waiting, oldest first.
    void fileAll(Leftovers* left) REQUIRES(m_orderLock) {
        Filing* list = m_waiting.exchange(nullptr);
        Filing* ordered = nullptr;
        while (list != nullptr) {
            Filing* next = list->next;
            list->next = ordered;
            ordered = list;
            list = next;
        }
        while (ordered != nullptr) {
            Filing* f = ordered;
            ordered = f->next;
            f->next = left->filed;
            left->filed = f;
            fileOne(*f);
        }
    }

    void fileOne(Filing& f) REQUIRES(m_orderLock) {
        if (m_epoch.load() != f.epochSeen) {
            return;
        }
        const uint64_t now = clockStamp();
        f.e->block->lastUse.store(now, std::memory_order_relaxed);
        Shard& shard = *f.e->shard;
        {
            BriefLock guard(shard.lock);
            auto filed = shard.index.insert(std::move(f.entry));
            if (!filed.inserted) {
                touch(*filed.position->second.block);
                f.entry = std::move(filed.node);
                return;
            }
        }
        f.place.key() = now;
        // The newest stamp of all: its place is the end, found without a walk
        // down the queue (whose nodes other threads' insertions made).
        f.e->place = m_recency.insert(m_recency.end(), std::move(f.place));
        ++m_count;
        if (m_count > m_capacity) {
            evictOne(&f.evicted);
        }
    }

    static const int kStripeBits = 4;
    static const int kCountBits = 24;
    static const int kClockShift = kStripeBits + kCountBits;
    static const uint32_t kStampStripes = 1u << kStripeBits;
    struct alignas(64) StampStripe {
        std::atomic<uint64_t> clock{0};  // the clock its count belongs to
        std::atomic<uint64_t> count{0};
        std::atomic<uint64_t> last{0};  // its newest stamp
    };

    uint64_t useStamp(StampStripe& stripe) {
        const uint64_t index = static_cast<uint64_t>(&stripe - m_stamps);
        for (;;) {
            uint64_t clock = m_clock.load(std::memory_order_relaxed);
            if (stripe.clock.load(std::memory_order_relaxed) != clock) {
                stripe.clock.store(clock, std::memory_order_relaxed);
                stripe.count.store(0, std::memory_order_relaxed);
            }
            const uint64_t n = stripe.count.fetch_add(1, std::memory_order_relaxed) + 1;
            if (n < (1ull << kCountBits)) {
                return (clock << kClockShift) | (n << kStripeBits) | index;
            }
            // Every count of this clock used up: move it on.
            m_clock.compare_exchange_strong(clock, clock + 1);
        }
    }

    StampStripe m_stamps[kStampStripes];
    // Moved on by every insertion and every second; read by every hit, so
    // apart from the order lock, the queue and the count (the stripes before
    // it end a cache line).
    std::atomic<uint64_t> m_clock{0};

    // Taken first, then one shard lock at a time.
    alignas(64) Mutex m_orderLock;
    Recency m_recency GUARDED_BY(m_orderLock);
    long long m_count GUARDED_BY(m_orderLock) = 0;
    long long m_capacity GUARDED_BY(m_orderLock);
    // Raised by every drop, under m_orderLock; a load files its block only if
    // no drop came between its lookup and its insertion.
    std::atomic<uint64_t> m_epoch{0};
    // Loaded blocks waiting for the order lock, newest first.
    std::atomic<Filing*> m_waiting{nullptr};
    // Carriers of filings done, for the next loads: about one per loading
    // thread is in use at a time.
    SpareStack<Filing, 16> m_spare;
};

namespace {

// The descriptor of a complete cache file, kept open between block loads,
// with the path it was opened at and the size its header announced (the file
// is complete, so 124 bytes more are on disk). Closed when the last holder
// lets it go.
struct KeptFile {
    KeptFile(int descriptor, const std::string& at, long long size)
        : fd(descriptor), path(at), dataSize(size) {}
    ~KeptFile() { ::close(fd); }
    KeptFile(const KeptFile&) = delete;
    KeptFile& operator=(const KeptFile&) = delete;

    // The file (as fstat sees it) is still what was opened: not removed
    // (which replacing it by another also does to it), at its length.
    bool unchanged(const struct stat& st) const {
        return st.st_nlink > 0 &&
               static_cast<long long>(st.st_size) == FileLocalHead::kHeadSize + dataSize;
    }

    const int fd;
    const std::string path;
    const long long dataSize;
};
using KeptRef = std::shared_ptr<const KeptFile>;

}  // namespace

// The kept descriptors by resource. A load holds its own reference while it
// reads, so a file closed here meanwhile (dropped, pushed out) is closed by
// that load when it is done; the bound can be passed by one file per loading
// thread for that long. Descriptors are closed outside the lock.
class FileLocalCacheMgr::OpenFiles {
public:
    // The kept file of resId if it was opened at `path` (else null), and the
    // drop count now, which keep() wants back.
    KeptRef find(const std::string& resId, const std::string& path, uint64_t* epoch)
        EXCLUDES(m_lock) {
        BriefReaderLock guard(m_lock);
        *epoch = m_epoch;
        auto it = m_files.find(resId);
        if (it == m_files.end() || it->second.file->path != path) {
            return nullptr;
        }
        Slot& slot = it->second;
        slot.lastUse.store(m_uses.fetch_add(1, std::memory_order_relaxed) + 1,
                           std::memory_order_relaxed);
        slot.lastSecond.store(m_second.load(std::memory_order_relaxed), std::memory_order_relaxed);
        return slot.file;
    }

    // Keeps `file` for resId unless a drop came after `epoch` was read (the
    // file may be gone or new by now) or another load kept one already;
    // closes the least recently used beyond the bound.
    void keep(const std::string& resId, KeptRef file, uint64_t epoch) EXCLUDES(m_lock) {
        std::vector<KeptRef> closing;  // destroyed after the lock is let go
        BriefLock guard(m_lock);
        if (epoch != m_epoch || m_limit == 0) {
            closing.push_back(std::move(file));
            return;
        }
        Slot& slot = m_files[resId];
        if (slot.file && slot.file->path == file->path) {
            closing.push_back(std::move(file));
            return;
        }
        closing.push_back(std::move(slot.file));
        slot.file = std::move(file);
        slot.lastUse.store(m_uses.fetch_add(1, std::memory_order_relaxed) + 1,
                           std::memory_order_relaxed);
        slot.lastSecond.store(m_second.load(std::memory_order_relaxed), std::memory_order_relaxed);
        trim(&closing);
    }

    // Closes the resource's file and refuses what loads under way would keep.
    void drop(const std::string& resId) EXCLUDES(m_lock) {
        KeptRef closing;
        WriterLock guard(m_lock);
        ++m_epoch;
        auto it = m_files.find(resId);
        if (it != m_files.end()) {
            closing = std::move(it->second.file);
            m_files.erase(it);
        }
    }

    void setLimit(size_t files) EXCLUDES(m_lock) {
        std::vector<KeptRef> closing;
        WriterLock guard(m_lock);
        m_limit = files;
        m_limitSeen.store(files, std::memory_order_relaxed);
        trim(&closing);
    }

    // Without taking the lock: whether a file would be kept at all.
    bool keepsAny() const { return m_limitSeen.load(std::memory_order_relaxed) != 0; }

    // Once a second: closes the files that loaded nothing for idleSeconds.
    size_t closeIdle(uint32_t idleSeconds) EXCLUDES(m_lock) {
        std::vector<KeptRef> closing;
        WriterLock guard(m_lock);
        const uint32_t now = m_second.fetch_add(1, std::memory_order_relaxed) + 1;
        for (auto it = m_files.begin(); it != m_files.end();) {
            if (now - it->second.lastSecond.load(std::memory_order_relaxed) >= idleSeconds) {
                closing.push_back(std::move(it->second.file));
                it = m_files.erase(it);
            } else {
                ++it;
            }
        }
        return closing.size();
    }

    size_t count() const EXCLUDES(m_lock) {
        ReaderLock guard(m_lock);
        return m_files.size();
    }
    bool has(const std::string& resId) const EXCLUDES(m_lock) {
        ReaderLock guard(m_lock);
        return m_files.find(resId) != m_files.end();
    }

private:
    struct Slot {
        KeptRef file;
        std::atomic<uint64_t> lastUse{0};     // from m_uses
        std::atomic<uint32_t> lastSecond{0};  // from m_second
    };

    void trim(std::vector<KeptRef>* closing) REQUIRES(m_lock) {
        while (m_files.size() > m_limit) {
            auto oldest = m_files.begin();
            for (auto it = m_files.begin(); it != m_files.end(); ++it) {
                if (it->second.lastUse.load(std::memory_order_relaxed) <
                    oldest->second.lastUse.load(std::memory_order_relaxed)) {
                    oldest = it;
                }
            }
            closing->push_back(std::move(oldest->second.file));
            m_files.erase(oldest);
        }
    }

    // Shared to look a file up (its use marks are atomic), exclusive to
    // file, close or count one.
    mutable SharedMutex m_lock;
    std::map<std::string, Slot, std::less<>> m_files GUARDED_BY(m_lock);
    size_t m_limit GUARDED_BY(m_lock) = 0;
    uint64_t m_epoch GUARDED_BY(m_lock) = 0;  // raised by every drop
    std::atomic<uint64_t> m_uses{0};
    std::atomic<uint32_t> m_second{0};
    std::atomic<size_t> m_limitSeen{0};
};

FileLocalCacheMgr::FileLocalCacheMgr(long long blockSize, long long cacheSize)
    : m_blockSize(blockSize), m_cacheSize(cacheSize), m_files(new OpenFiles()) {}

FileLocalCacheMgr::~FileLocalCacheMgr() = default;

int FileLocalCacheMgr::init() {
    if (m_blockSize <= 0) {
        m_capacity = 0;
        return -1;
    }
    if (!m_table) {
        m_capacity = m_cacheSize > 0 ? m_cacheSize / m_blockSize : 0;
        m_table.reset(new BlockTable(m_blockSize, m_capacity));
    }
    return 0;
}

void FileLocalCacheMgr::countLookup(bool miss) {
    CountStripe& stripe = m_counts[stripeOfThisThread() % kCountStripes];
    std::atomic<uint32_t>& count = miss ? stripe.misses : stripe.requests;
    count.fetch_add(1, std::memory_order_relaxed);
}

void FileLocalCacheMgr::countIndexLookup() {
    m_counts[stripeOfThisThread() % kCountStripes].lookups.fetch_add(1, std::memory_order_relaxed);
}

uint32_t FileLocalCacheMgr::sumOf(std::atomic<uint32_t> CountStripe::*count) const {
    uint32_t sum = 0;
    for (const CountStripe& s : m_counts)
        sum += (s.*count).load(std::memory_order_relaxed);
    return sum;
}

uint32_t FileLocalCacheMgr::getLookupCount() const {
    return sumOf(&CountStripe::lookups);
}

size_t FileLocalCacheMgr::buffersInMemory() const {
    return m_table ? m_table->m_buffers.inMemory() : 0;
}

FileLocalCacheMgr::BlockHold::BlockHold() = default;

FileLocalCacheMgr::BlockHold::~BlockHold() = default;

void FileLocalCacheMgr::BlockHold::prefetch(long long offset, long long len) const {
    if (!covers(offset) || len <= 0)
        return;
    const long long from = offset - m_start;
    const long long to = std::min(from + len, m_block->count);
    for (long long at = from; at < to; at += 64)
        __builtin_prefetch(m_block->bytes + at);
}

void FileLocalCacheMgr::BlockHold::setId(const std::string& resId) {
    m_idLength = resId.size();
    if (m_idLength <= kIdRoom) {
        memcpy(m_id, resId.data(), m_idLength);
        m_longId.clear();
    } else {
        m_longId = resId;
    }
}

void FileLocalCacheMgr::BlockHold::release() {
    m_block.reset();
    m_index = -1;
}

uint32_t FileLocalCacheMgr::getRequestCount() const {
    return sumOf(&CountStripe::requests);
}

uint32_t FileLocalCacheMgr::getMissCount() const {
    return sumOf(&CountStripe::misses);
}

namespace {

class GivenPath : public FileLocalCacheMgr::FilePath {
public:
    explicit GivenPath(const std::string& path) : m_path(path) {}
    const std::string& path() const override { return m_path; }

private:
    const std::string& m_path;
};

}  // namespace

long long FileLocalCacheMgr::getData(const std::string& resId,
                                     const std::string& filePath,
                                     long long rangeStart,
                                     char* dst,
                                     long long readLen,
                                     uint32_t* loadMs,
                                     BlockHold* hold) {
    return getData(resId, GivenPath(filePath), rangeStart, dst, readLen, loadMs, hold);
}

long long FileLocalCacheMgr::getData(const std::string& resId,
                                     const FilePath& file,
                                     long long rangeStart,
                                     char* dst,
                                     long long readLen,
                                     uint32_t* loadMs,
                                     BlockHold* hold,
                                     ReadTicks* ticks) {
    if (loadMs != nullptr) {
        *loadMs = 0;
    }
    if (ticks != nullptr) {
        ticks->last = ticks->start;
    }
    if (readLen <= 0) {
        CACHE_LOG(
            TRANS_LOG_DEBUG,
            "|msg:read cache|totalreadcount:%ld|diskereadcount:%ld|rangeStart:%lld|dataLen:%lld|"
            "readLen:%lld\n",
            static_cast<long>(getRequestCount()), static_cast<long>(getMissCount()), rangeStart,
            readLen, 0LL);
        return 0;
    }
    if (!m_table) {
        return kFileErrNoObject;
    }
    if (rangeStart < 0 || readLen > LLONG_MAX - rangeStart || dst == nullptr) {
        ZEL_LOG(0, TRANS_LOG_ERROR, "[file]",
                "read refused resId %s rangeStart %lld readLen %lld\n", resId.c_str(), rangeStart,
                readLen);
        return kFileErrRead;
    }
    BlockTable& table = *m_table;
    const long long rangeEnd = rangeStart + readLen - 1;
    const bool debug = debugLogOn();
    long long pos = rangeStart;
    long long total = 0;
    // Each block is timed from the tick before it (the read's start, or the
    // end of the block before) to the tick after its copy: one clock read
    // per block, hits included.
    uint32_t tick = ticks != nullptr ? ticks->start : Utils::getTickCount();
    for (;;) {
        const long long k = pos / m_blockSize;
        const long long blockStart = k * m_blockSize;
        const long long blockEnd = blockStart + m_blockSize - 1;
        const long long start = std::max(rangeStart, blockStart);
        const long long end = std::min(rangeEnd, blockEnd);
        const long long inOff = start - blockStart;
        long long size = end - start + 1;
        const uint32_t t0 = tick;
        countLookup(false);

        bool hit = false;
        long long dataCount = 0;
        if (hold != nullptr && hold->m_index == k && hold->m_block && hold->m_cache == this &&
            hold->m_epoch == table.epoch() && hold->isOf(resId)) {
            // The block this reader holds: no look-up, no lock; the hold
            // keeps the buffer whatever the table did with it.
            hit = true;
            const Block& block = *hold->m_block;
            table.touch(block);
            dataCount = block.count;
            const long long n = std::min(size, dataCount - inOff);
            if (n > 0) {
                memcpy(dst, block.bytes + inOff, static_cast<size_t>(n));
            }
        }
        BlockRef found;
        uint64_t epochSeen = 0;
        if (!hit) {
            countIndexLookup();
            const BlockKeyView name = blockName(resId, k);
            // Read before the look-up: a drop after it makes the hold taken
            // here look again (and refuses the block a miss files).
            epochSeen = table.epoch();
            BlockTable::Shard& shard = table.shardOf(name);
            BriefReaderLock guard(shard.lock);
            auto it = shard.index.find(name);
            if (it != shard.index.end()) {
                hit = true;
                const Block& block = *it->second.block;
                table.touch(block);
                dataCount = block.count;
                if (hold != nullptr) {
                    // Copied below from the reference the hold keeps.
                    found = it->second.block;
                } else {
                    // Eviction needs the exclusive lock: the buffer stays while we copy.
                    const long long n = std::min(size, dataCount - inOff);
                    if (n > 0) {
                        memcpy(dst, block.bytes + inOff, static_cast<size_t>(n));
                    }
                }
            }
        }
        if (found) {
            const long long n = std::min(size, dataCount - inOff);
            if (n > 0) {
                memcpy(dst, found->bytes + inOff, static_cast<size_t>(n));
            }
        }
        if (!hit) {
            countLookup(true);
            // A fresh buffer, loaded with no lock held: readers of other
            // blocks go on meanwhile.
            std::shared_ptr<Block> loaded = std::make_shared<Block>(table.m_buffers);
            const std::string& filePath = file.path();
            const long long r =
                getDataFromDisk(resId, filePath, loaded->bytes, m_blockSize, blockStart);
            if (r < 0) {
                CACHE_LOG(
                    TRANS_LOG_ERROR,
                    "msg:getDataFromDisk fail|key:%s|resId:%s|filePath:%s|start:%lld|size:%lld|"
                    "readLen:%lld\n",
                    keyText(resId, k).c_str(), resId.c_str(), filePath.c_str(), blockStart,
                    m_blockSize, r);
                if (ticks != nullptr) {
                    ticks->last = Utils::getTickCount();
                }
                return r;
            }
            loaded->count = r;
            dataCount = r;
            // A file dropped while we read it may be gone or new by now: its
            // old bytes are served to this reader only.
            table.insert(blockName(resId, k), loaded, epochSeen);
            // Our own reference keeps the buffer, whatever the table did with it.
            const long long n = std::min(size, dataCount - inOff);
            if (n > 0) {
                memcpy(dst, loaded->bytes + inOff, static_cast<size_t>(n));
            }
            found = std::move(loaded);
        }
        tick = Utils::getTickCount();
        const uint32_t elapsed = tick - t0;
        if (found && hold != nullptr) {
            // The hold moves here; the block it let go of (when no one else
            // has it) goes back to the pool.
            hold->m_block = std::move(found);
            hold->m_cache = this;
            if (!hold->isOf(resId)) {
                hold->setId(resId);
            }
            hold->m_index = k;
            hold->m_start = blockStart;
            hold->m_size = m_blockSize;
            hold->m_epoch = epochSeen;
        }

        if (hit) {
            m_stats.add(PS_FILE_CACHE_READ_COUNT, 1);
            m_stats.add(PS_FILE_CACHE_READ_SIZE, static_cast<uint64_t>(dataCount));
            m_stats.add(PS_FILE_CACHE_READ_TIME, elapsed);
        } else {
            if (loadMs != nullptr) {
                *loadMs += elapsed;
            }
            m_stats.add(PS_FILE_DISK_READ_COUNT, 1);
            m_stats.add(PS_FILE_DISK_READ_SIZE, static_cast<uint64_t>(dataCount));
            m_stats.add(PS_FILE_DISK_READ_TIME, elapsed);
            m_stats.add(elapsed <= 100 ? PS_DISK_READ_LE_100 : PS_DISK_READ_GT_100, 1);
        }

        bool last = false;
        if (inOff + size - 1 >= dataCount) {
            // The range runs past the end of the file's data.
            const std::string key = keyText(resId, k);
            CACHE_LOG(TRANS_LOG_ERROR,
                      "msg:get data out of range|key:%s|start:%lld|end:%lld|itemReadStart:%lld|"
                      "itemReadSize:%lld|itemDataSize:%lld|itemReadEnd:%lld\n",
                      key.c_str(), blockStart, blockEnd, inOff, size, dataCount, inOff + size - 1);
            size = dataCount - inOff;
            CACHE_LOG(TRANS_LOG_ERROR,
                      "msg:get data out of range|key:%s|start:%lld|end:%lld|readStart:%lld|"
                      "changeReadEnd:%lld|itemDataSize:%lld|changereadSize:%lld\n",
                      key.c_str(), blockStart, blockEnd, inOff, dataCount - 1, dataCount, size);
            last = true;
            if (size < 0) {
                // Only the first piece can start inside a block and past its
                // data: the range starts beyond the end of the file.
                if (ticks != nullptr) {
                    ticks->last = tick;
                }
                return kFileErrRead;
            }
        }
        if (debug) {
            CACHE_LOG(TRANS_LOG_DEBUG,
                      "msg:get data|key:%s|rangeStart:%lld|len:%lld|start:%lld|end:%lld|"
                      "readStart:%lld|readSize:%lld|readEnd:%lld|itemDataLen:%lld\n",
                      keyText(resId, k).c_str(), rangeStart, readLen, blockStart, blockEnd, inOff,
                      size, inOff + size - 1, dataCount);
        }
        total += size;
        pos += size;
        dst += size;
        if (last || pos > rangeEnd) {
            break;
        }
    }
    if (ticks != nullptr) {
        ticks->last = tick;
    }
    if (debug) {
        CACHE_LOG(
            TRANS_LOG_DEBUG,
            "|msg:read cache|totalreadcount:%ld|diskereadcount:%ld|rangeStart:%lld|dataLen:%lld|"
            "readLen:%lld\n",
            static_cast<long>(getRequestCount()), static_cast<long>(getMissCount()), rangeStart,
            readLen, total);
    }
    return total < 0 ? static_cast<long long>(kFileErrNegativeTotal) : total;
}

long long FileLocalCacheMgr::getDataFromDisk(const std::string& resId,
                                             const std::string& filePath,
                                             char* buf,
                                             long long len,
                                             long long offset) {
    const uint32_t t0 = Utils::getTickCount();
    uint64_t epoch = 0;
    KeptRef kept = m_files->find(resId, filePath, &epoch);
    if (kept) {
        struct stat st;
        if (fstat(kept->fd, &st) == 0 && kept->unchanged(st)) {
            const uint32_t t1 = Utils::getTickCount();
            // The file is complete and does not change any more: cut at the
            // end of its data as a fresh open would.
            if (len > kept->dataSize - offset) {
                len = kept->dataSize - offset;
            }
            const long long r = FileLocal::readDataAt(kept->fd, kept->dataSize, buf, len, offset);
            m_stats.add(PS_FILE_DISK_OPEN_ONLY_TIME, t1 - t0);
            m_stats.add(PS_FILE_DISK_READ_ONLY_TIME, Utils::getTickCount() - t1);
            return r;
        }
        // Removed, replaced or changed behind the cache's back: neither the
        // descriptor nor blocks read through it serve any more.
        ZEL_LOG(0, TRANS_LOG_WARN, "[file]", "cache file of resId %s changed on disk: reopened\n",
                resId.c_str());
        kept.reset();
        dropFile(resId);
        m_files->find(resId, filePath, &epoch);
    }

    FileLocal file(resId, filePath, 0, "");
    const int opened = file.openFile(0);
    if (opened != 0) {
        return opened;
    }
    const uint32_t t1 = Utils::getTickCount();
    // One measurement decides both completeness and the cut: a file that is
    // completed between two measurements would otherwise give a block cut at
    // the length it had before, short for as long as it stays cached.
    const long long onDisk = file.getFileSize();
    const bool complete = onDisk == file.announcedSize();
    long long r;
    if (!complete) {
        r = kFileErrIncomplete;
    } else {
        // Cut at the end of the data; a block that starts past it asks for a
        // negative length, which the read refuses. A complete file does not
        // change any more.
        if (len > onDisk - offset) {
            len = onDisk - offset;
        }
        r = FileLocal::readDataAt(file.descriptor(), onDisk, buf, len, offset);
    }
    const uint32_t t2 = Utils::getTickCount();
    if (complete && r >= 0 && m_files->keepsAny()) {
        // Served on: the next block of this file is likely read soon.
        m_files->keep(resId,
                      std::make_shared<const KeptFile>(file.detachDescriptor(), filePath, onDisk),
                      epoch);
    }
    file.closeFile();
    const uint32_t t3 = Utils::getTickCount();
    m_stats.add(PS_FILE_DISK_OPEN_ONLY_TIME, t1 - t0);
    m_stats.add(PS_FILE_DISK_READ_ONLY_TIME, t2 - t1);
    m_stats.add(PS_FILE_DISK_CLOSE_ONLY_TIME, t3 - t2);
    return r;
}

void FileLocalCacheMgr::setCapacity(long long blocks) {
    if (!m_table || blocks < 1 || blocks == m_capacity.load()) {
        return;
    }
    m_capacity = blocks;
    const size_t released = m_table->resize(blocks);
    ZEL_LOG(0, TRANS_LOG_INFO, "[file]", "block cache capacity %lld blocks (%lld KiB), %u released",
            blocks, blocks * m_blockSize / 1024, static_cast<unsigned>(released));
    if (released > 0) {
        m_table->m_buffers.release();
        returnFreedMemory();
    }
}

void FileLocalCacheMgr::setOpenFileLimit(size_t files) {
    m_files->setLimit(files);
}

size_t FileLocalCacheMgr::openFileCount() const {
    return m_files->count();
}

bool FileLocalCacheMgr::isFileOpen(const std::string& resId) const {
    return m_files->has(resId);
}

size_t FileLocalCacheMgr::onSecond(uint32_t idleSeconds) {
    const size_t closed = m_files->closeIdle(idleSeconds);
    if (closed > 0) {
        ZEL_LOG(0, TRANS_LOG_DEBUG, "[file]", "block cache closed %u files idle for %u s",
                static_cast<unsigned>(closed), idleSeconds);
    }
    if (!m_table) {
        return 0;
    }
    // The use clock's value at each of the last seconds, moved on each time:
    // a block whose last use is not later than the value idleSeconds ago has
    // been idle as long (a block in use takes a later stamp at its next hit).
    const uint64_t nowStamp = m_table->clockStamp();
    m_secondStamps.push_back(nowStamp);
    if (m_secondStamps.size() <= idleSeconds) {
        return 0;
    }
    const uint64_t since = m_secondStamps.front();
    m_secondStamps.pop_front();
    const size_t released = m_table->count() > 0 ? m_table->forget(since, nullptr) : 0;
    if (released > 0) {
        ZEL_LOG(0, TRANS_LOG_INFO, "[file]", "block cache released %u blocks idle for %u s",
                static_cast<unsigned>(released), idleSeconds);
        m_table->m_buffers.release();
        returnFreedMemory();
    }
    return released;
}

void FileLocalCacheMgr::returnFreedMemory() {
#if defined(__GLIBC__)
    // Freed blocks sit in the allocator's arenas; give their pages back.
    malloc_trim(0);
#endif
}

void FileLocalCacheMgr::dropFile(const std::string& resId) {
    m_files->drop(resId);
    if (m_table) {
        m_table->forget(0, &resId);
    }
}

int FileLocalCacheMgr::calCacheHitRate() const {
    const uint32_t requests = getRequestCount();
    if (requests == 0) {
        return 0;
    }
    return static_cast<int>((static_cast<uint64_t>(requests) - getMissCount()) * 100 / requests);
}

size_t FileLocalCacheMgr::blockCount() const {
    if (!m_table) {
        return 0;
    }
    return static_cast<size_t>(m_table->count());
}

bool FileLocalCacheMgr::hasBlock(const std::string& resId, long long index) const {
    if (!m_table) {
        return false;
    }
    const BlockKeyView name = blockName(resId, index);
    BlockTable::Shard& shard = m_table->shardOf(name);
    ReaderLock guard(shard.lock);
    return shard.index.count(name) != 0;
}

}  // namespace zel_ru2d
