#include "cache/file_local_write_disk.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>

#include "base/log_file.h"
#include "base/peer_stats_id.h"
#include "base/utils.h"
#include "cache/file_local_mgr.h"
#include "stats/store/stats_mgr.h"

namespace zel_ru2d {

namespace {

constexpr const char* kThreadName = "FileLocalWriteDiskThread";

bool statfsMeasure(const std::string& path, uint64_t& total, uint64_t& avail) {
    struct statfs64 fs;
    if (statfs64(path.c_str(), &fs) != 0) {
        return false;
    }
    // Free blocks including the super-user's reserve: the node runs as root
    // and may write into it.
    total = static_cast<uint64_t>(fs.f_bsize) * static_cast<uint64_t>(fs.f_blocks);
    avail = static_cast<uint64_t>(fs.f_bsize) * static_cast<uint64_t>(fs.f_bfree);
    return true;
}

// Regular-file status of dir/name; false for anything else.
bool regularFile(const std::string& path, struct stat& st) {
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The write figures the tracker reads count one write per block, as when
// every block had a write of its own. The file manager counts each call as
// one write with its time: a run written whole adds its other blocks, in the
// time class of the write that carried them (the total time stays the run's).
void countRunBlocks(uint64_t more, uint32_t elapsedMs) {
    StatsMgr* stats = StatsMgr::instance();
    if (stats == nullptr || more == 0) {
        return;
    }
    stats->peerStatsInc(PS_FILE_WRITE_COUNT, more);
    stats->peerStatsInc(elapsedMs <= 100 ? PS_WRITE_LE_100 : PS_WRITE_GT_100, more);
}

}  // namespace

FileLocalWriteDisk::FileLocalWriteDisk(const std::string& cachePath, FileLocalWriteDiskEnv env)
    : XThread(kThreadName, 1000, false),
      m_cachePath(cachePath),
      m_env(std::move(env)),
      m_sizeQueue([this] { wakeUp(); }),
      m_deleteQueue([this] { wakeUp(); }),
      m_statQueue([this] { wakeUp(); }) {
    if (!m_env.measure) {
        m_env.measure = statfsMeasure;
    }
    if (!m_env.clock) {
        m_env.clock = [] { return Utils::getTickCount(); };
    }
}

FileLocalWriteDisk::~FileLocalWriteDisk() {
    stopThread();
    mediaLog(0, TRANS_LOG_DEBUG, "end of FileLocalWriteDiskThread");
}

// ---------------------------------------------------------------- queues

int FileLocalWriteDisk::addWriteDataMsg(WriteDiskReq& req) {
    bool full = false;
    bool wake = false;
    {
        MutexLock lock(m_queueMutex);
        // Only what is queued already counts, so one block may pass 16 MiB.
        full = m_writeQueueBytes > kWriteQueueLimit;
        if (full) {
            ZEL_LOG(0, TRANS_LOG_ERROR, "[file]",
                    "write queue full resId %s taskId %u offset %lld size %u", req.resId.c_str(),
                    req.taskId, static_cast<long long>(req.offset),
                    static_cast<unsigned>(req.data.size()));
        } else {
            m_writeQueueBytes += req.data.size();
            // A download's blocks are written a run at a time: the thread is
            // woken once a run's worth is queued or a file's last block is,
            // not for every block (its own tick takes what a stalled
            // download left queued). A block of a partial file is of no use
            // before its file is complete, and a failed download's blocks
            // are dropped unwritten anyway.
            wake = m_writeQueueBytes >= kMaxRunBytes ||
                   req.offset + static_cast<int64_t>(req.data.size()) >= req.fileSize;
            m_writeQueue.push_back(std::move(req));
            req.data.clear();
            if (!m_spareBlocks.empty()) {
                req.data.swap(m_spareBlocks.back());
                m_spareBlocks.pop_back();
            }
        }
    }
    if (full) {
        m_refusedBlocks.fetch_add(1, std::memory_order_relaxed);
        clearWriteMsg(req.taskId);
        return kQueueFullError;
    }
    if (wake)
        wakeUp();
    return 0;
}

int FileLocalWriteDisk::clearWriteMsg(unsigned int taskId) {
    MutexLock lock(m_queueMutex);
    const size_t before = m_writeQueue.size();
    for (auto it = m_writeQueue.begin(); it != m_writeQueue.end();) {
        if (it->taskId == taskId) {
            const uint64_t len = it->data.size();
            m_writeQueueBytes = m_writeQueueBytes > len ? m_writeQueueBytes - len : 0;
            it = m_writeQueue.erase(it);
        } else {
            ++it;
        }
    }
    // Blocks of this task that a running batch holds, or that a producer
    // still sends, must not be written after the task gave up its file.
    markFailedLocked(taskId);
    ZEL_LOG(0, TRANS_LOG_INFO, "[file]", "queue sizes %d after clear change to %d",
            static_cast<int>(before), static_cast<int>(m_writeQueue.size()));
    return 0;
}

void FileLocalWriteDisk::markFailedLocked(uint32_t taskId) {
    if (!m_failedTasks.insert(taskId).second) {
        return;
    }
    m_failedOrder.push_back(taskId);
    while (m_failedOrder.size() > kFailedTaskMemory) {
        m_failedTasks.erase(m_failedOrder.front());
        m_failedOrder.pop_front();
    }
}

bool FileLocalWriteDisk::isFailedTask(uint32_t taskId) {
    MutexLock lock(m_queueMutex);
    return m_failedTasks.count(taskId) != 0;
}

int FileLocalWriteDisk::addDeleteFileMsg(DeleteFileReqV2& req) {
    m_deleteQueue.post(req);
    return 0;
}

void FileLocalWriteDisk::addStatAllFileMsg(InventoryAnswer answer) {
    m_statQueue.post(std::move(answer));
}

void FileLocalWriteDisk::addSize(long long size) {
    if (size <= 0) {
        return;
    }
    m_sizeQueue.post(size);
}

bool FileLocalWriteDisk::canHold(long long size) const {
    if (size < 0) {
        return false;
    }
    const uint64_t s = static_cast<uint64_t>(size);
    const uint64_t total = m_diskTotalSize.load();
    if (total != 0 && s > total) {
        return false;
    }
    return s <= limitCap(total);
}

uint64_t FileLocalWriteDisk::limitCap(uint64_t total) const {
    const CacheLimits lim = m_env.limits ? m_env.limits() : CacheLimits{};
    uint64_t cap = UINT64_MAX;
    if (lim.sizeLimitMiB > 0) {
        cap = static_cast<uint64_t>(lim.sizeLimitMiB) * 1048576ULL;
    }
    // The percentage needs the file system's size: unmeasured, it bounds nothing.
    if (total != 0 && lim.percentLimit > 0 && lim.percentLimit < 100) {
        cap = std::min(cap, total / 100 * static_cast<uint64_t>(lim.percentLimit));
    }
    return cap;
}

void FileLocalWriteDisk::addRunningRes(const std::string& resId) {
    MutexLock lock(m_runningMutex);
    m_running.insert(resId);
}

void FileLocalWriteDisk::removeRunningRes(const std::string& resId) {
    const uint32_t now = m_env.clock();
    MutexLock lock(m_runningMutex);
    auto it = m_running.find(resId);
    if (it != m_running.end()) {
        m_running.erase(it);
    }
    for (auto e = m_justEnded.begin(); e != m_justEnded.end();) {
        e = now - e->second >= kFreshGraceMs ? m_justEnded.erase(e) : std::next(e);
    }
    m_justEnded[resId] = now;
}

bool FileLocalWriteDisk::isEvictionProtected(const std::string& resId, uint32_t nowMs) const {
    MutexLock lock(m_runningMutex);
    if (m_running.count(resId) != 0) {
        return true;
    }
    auto e = m_justEnded.find(resId);
    return e != m_justEnded.end() && nowMs - e->second < kFreshGraceMs;
}

bool FileLocalWriteDisk::isRunningRes(const std::string& resId) const {
    MutexLock lock(m_runningMutex);
    return m_running.count(resId) != 0;
}

void FileLocalWriteDisk::notify(uint32_t taskId, int32_t error) {
    if (m_env.writeResult) {
        m_env.writeResult({taskId, error});
    }
}

// ---------------------------------------------------------------- the cycle

void FileLocalWriteDisk::onThreadRun(unsigned int now) {
    // Drained before the queues are taken: work queued after the take has
    // woken the thread again.
    resetWakeUpEvent();
    handleAddSizeMsg();
    handleDeleteFileMsg();
    handleWriteDataMsg();
    handleStatAllFileMsg();
    checkTimer(now);
    checkGetDispathSize(now);
    const uint32_t used = Utils::getTickCount() - now;
    if (used != 0) {
        if (StatsMgr* stats = StatsMgr::instance()) {
            stats->peerStatsSet(PS_WIN_DISK_THREAD_TIME, used);
        }
    }
}

void FileLocalWriteDisk::handleWriteDataMsg() {
    std::deque<WriteDiskReq> batch;
    {
        MutexLock lock(m_queueMutex);
        batch.swap(m_writeQueue);
        m_writeQueueBytes = 0;
    }
    const uint32_t now = m_env.clock();
    if (batch.empty()) {
        // No download has run for a while: give the buffers back.
        if (m_holdsBuffers && now - m_lastBlockTick >= kSpareIdleMs) {
            std::vector<std::string> spares;
            {
                MutexLock lock(m_queueMutex);
                spares.swap(m_spareBlocks);
            }
            m_holdsBuffers = false;
        }
        return;
    }
    m_lastBlockTick = now;
    m_holdsBuffers = true;
    cacheChanged();
    // The current run: the blocks first..i of one task, acc bytes.
    size_t first = 0;
    uint64_t acc = 0;
    for (size_t i = 0; i < batch.size(); ++i) {
        const WriteDiskReq& b = batch[i];
        // A failed task's blocks are dropped, in this batch and in later
        // ones: writing them would rebuild part of a file the task gave up.
        if (isFailedTask(b.taskId)) {
            first = i + 1;
            acc = 0;
            continue;
        }
        acc += b.data.size();
        const bool last = i + 1 >= batch.size();
        if (!last && acc < kMaxRunBytes && i + 1 - first < kMaxRunBlocks &&
            batch[i + 1].taskId == b.taskId) {
            continue;
        }
        // The run's blocks go to the disk from where they are, in one call.
        iovec parts[kMaxRunBlocks];
        for (size_t k = first; k <= i; ++k)
            parts[k - first] = iovec{const_cast<char*>(batch[k].data.data()), batch[k].data.size()};
        const int count = static_cast<int>(i + 1 - first);
        const long long end = b.offset + static_cast<long long>(b.data.size());
        const long long w = end - static_cast<long long>(acc);
        long long ret = -20009;
        if (m_env.fileMgr != nullptr) {
            const uint32_t t0 = Utils::getTickCount();
            ret = m_env.fileMgr->writeData(b.resId, parts, count, w, b.fileSize, b.fileSha);
            // A run that failed counts as the one write it was: the blocks
            // after a failed one are never written.
            if (ret == static_cast<long long>(acc)) {
                countRunBlocks(static_cast<uint64_t>(count - 1), Utils::getTickCount() - t0);
            }
        }
        if (m_env.onWrite) {
            m_env.onWrite(b.resId, w, static_cast<long long>(acc), ret);
        }
        if (isFailedTask(b.taskId)) {
            // The task failed while this run was on its way to the disk: it
            // has its answer already and may have deleted its file (a write
            // that then failed found none): leave no part of it behind.
            if (m_env.fileMgr != nullptr) {
                m_env.fileMgr->delFile(b.resId);
            }
        } else if (ret == static_cast<long long>(acc)) {
            if (end == b.fileSize) {
                notify(b.taskId, 0);
            }
        } else {
            ZEL_LOG(0, TRANS_LOG_ERROR, "[file]",
                    "writeData error  taskId %u resId %s offset %lld dataLen %lld ret %lld",
                    b.taskId, b.resId.c_str(), w, static_cast<long long>(acc), ret);
            {
                MutexLock lock(m_queueMutex);
                markFailedLocked(b.taskId);
            }
            const int32_t code = ret < 0 ? static_cast<int32_t>(ret) : -20008;
            if (StatsMgr* stats = StatsMgr::instance()) {
                stats->errorCodeInc(code);
            }
            notify(b.taskId, code);
            if (m_env.fileMgr != nullptr) {
                const int d = m_env.fileMgr->delFile(b.resId);
                if (d != 0) {
                    ZEL_LOG(0, TRANS_LOG_ERROR, "[file]", "taskId %u resId %s  delFile error %d",
                            b.taskId, b.resId.c_str(), d);
                }
            }
        }
        first = i + 1;
        acc = 0;
    }
    // Whole blocks' buffers are kept for the producers' next blocks.
    MutexLock lock(m_queueMutex);
    for (WriteDiskReq& b : batch) {
        if (m_spareBlocks.size() >= kSpareBlocks)
            break;
        if (b.data.capacity() >= Task::kBufferSize) {
            b.data.clear();
            m_spareBlocks.push_back(std::move(b.data));
        }
    }
}

void FileLocalWriteDisk::handleDeleteFileMsg() {
    std::deque<DeleteFileReqV2> orders = m_deleteQueue.takeAll();
    if (!orders.empty()) {
        cacheChanged();
    }
    for (auto& order : orders) {
        std::vector<SingleDeleteFileRsp> results;
        results.reserve(order.resIds.size());
        for (const std::string& resId : order.resIds) {
            int ret = -1;
            // A file being downloaded stays: deleting it under the task would
            // let the task write the rest into a file missing its start.
            if (isRunningRes(resId)) {
                ZEL_LOG(0, TRANS_LOG_INFO, "[distribution]",
                        "handleDeleteFile %s is downloading, kept", resId.c_str());
            } else if (m_env.fileMgr != nullptr) {
                ret = m_env.fileMgr->delFile(resId);
            }
            ZEL_LOG(0, TRANS_LOG_DEBUG, "[distribution]", "handleDeleteFile delFile:%s ret:%d",
                    resId.c_str(), ret);
            SingleDeleteFileRsp rsp;
            rsp.resId = resId;
            rsp.result = ret;
            results.push_back(std::move(rsp));
        }
        if (m_env.sendDeleteFileUpdate) {
            m_env.sendDeleteFileUpdate(order.taskId, results);
        }
    }
}

// ---------------------------------------------------------------- space

void FileLocalWriteDisk::handleAddSizeMsg() {
    std::deque<long long> sizes = m_sizeQueue.takeAll();
    if (sizes.empty()) {
        return;
    }
    diskCheck();
    long long need = 0;
    for (long long s : sizes) {
        // A reservation the cache could never hold would only empty it.
        if (!canHold(s)) {
            ZEL_LOG(0, TRANS_LOG_ERROR, "[file]",
                    "reservation %lld larger than the cache may grow, ignored", s);
            continue;
        }
        need += s;
    }
    check(need);
}

void FileLocalWriteDisk::checkTimer(unsigned int now) {
    if (m_lastCheckTick == 0) {
        m_lastCheckTick = now;
        return;
    }
    if (static_cast<uint32_t>(now - m_lastCheckTick) > kCheckPeriodMs - 1) {
        m_lastCheckTick = now;
        check(0);
    }
}

void FileLocalWriteDisk::diskCheck() {
    uint32_t flags = 0;
    struct stat st;
    if (stat(m_cachePath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        m_dirFlags.store(flags);
        return;
    }
    flags |= 2;
    if ((st.st_mode & 0600) == 0600) {
        flags |= 4;
    }
    m_dirFlags.store(flags);
    uint64_t total = 0;
    uint64_t avail = 0;
    if (!m_env.measure(m_cachePath, total, avail)) {
        return;
    }
    if (total < avail || total > kMaxPlausibleDisk) {
        m_diskTotalSize.store(0);
        m_diskFreeSize.store(0);
        return;
    }
    m_diskTotalSize.store(total);
    m_diskFreeSize.store(avail);
}

void FileLocalWriteDisk::check(long long need) {
    diskCheck();
    const uint64_t t = m_diskTotalSize.load();
    const uint64_t f = m_diskFreeSize.load();
    if (t == 0 && f == 0) {
        return;
    }
    const uint64_t n = need > 0 ? static_cast<uint64_t>(need) : 0;
    uint64_t x = 0;
    bool short_of_room = false;
    if (!(n < f && f > kReserveBytes)) {
        short_of_room = true;
        x = n;
        if (f < kReserveBytes) {
            x = n + (kReserveBytes - f);
            ZEL_LOG(0, TRANS_LOG_DEBUG, "[file]",
                    "change freeSize to %lld diskTotalSize %llu diskFreeSize %llu",
                    static_cast<long long>(x), static_cast<unsigned long long>(t),
                    static_cast<unsigned long long>(f));
        }
    }
    // The storage limits the node was given bound the cache itself.
    const uint64_t cap = limitCap(t);
    if (cap != UINT64_MAX) {
        const uint64_t cached = cachedBytes();
        if (cached + n > cap) {
            const uint64_t over = cached + n - cap;
            ZEL_LOG(0, TRANS_LOG_DEBUG, "[file]", "cache %llu + %llu over limit %llu",
                    static_cast<unsigned long long>(cached), static_cast<unsigned long long>(n),
                    static_cast<unsigned long long>(cap));
            x = std::max(x, over);
            short_of_room = true;
        }
    }
    if (!short_of_room) {
        return;
    }
    evict(x);
}

uint64_t FileLocalWriteDisk::cachedBytes() {
    // Read before the walk: a delete while it runs makes the next check walk again.
    const uint64_t deletions = m_env.fileMgr != nullptr ? m_env.fileMgr->deletions() : 0;
    if (m_cachedBytesValid && deletions == m_cachedBytesDeletions) {
        return m_cachedBytes;
    }
    std::vector<CachedFile> files;
    uint64_t total = 0;
    if (listCachedFiles(files)) {
        for (const CachedFile& f : files) {
            total += static_cast<uint64_t>(f.st.st_size);
        }
    }
    m_cachedBytes = total;
    m_cachedBytesValid = true;
    m_cachedBytesDeletions = deletions;
    return total;
}

void FileLocalWriteDisk::evict(uint64_t target) {
    const uint32_t start = Utils::getTickCount();
    cacheChanged();
    std::vector<std::string> dirs;
    if (loadDir(m_cachePath, dirs) != 0) {
        ZEL_LOG(0, TRANS_LOG_ERROR, "[file]", "readDir error dirPath %s", m_cachePath.c_str());
        return;
    }
    for (size_t i = 1; i < dirs.size(); ++i) {
        std::swap(dirs[i], dirs[static_cast<size_t>(rand()) % (i + 1)]);
    }
    uint64_t freed = 0;
    bool done = false;
    for (int days = 3; days >= 0 && !done; --days) {
        for (const std::string& dir : dirs) {
            const uint64_t r = freeSpaceInDir(dir, days);
            if (static_cast<int64_t>(r) > 0) {
                freed += r;
            }
            if (freed > target) {
                done = true;
                break;
            }
        }
    }
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[file]", "freeSpace cost %u ms", Utils::getTickCount() - start);
}

uint64_t FileLocalWriteDisk::freeSpaceInDir(const std::string& dir, int days) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        return static_cast<uint64_t>(-1);
    }
    const time_t now = time(nullptr);
    const int64_t limit = static_cast<int64_t>(days) * 86400;
    uint64_t total = 0;
    while (struct dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (!xDigit(name.c_str())) {
            continue;
        }
        const std::string path = dir + "/" + name;
        struct stat st;
        if (!regularFile(path, st)) {
            continue;
        }
        const int64_t age = static_cast<int64_t>(now) - static_cast<int64_t>(st.st_mtime);
        if (age <= limit) {
            continue;
        }
        if (isEvictionProtected(name, m_env.clock())) {
            continue;
        }
        const int r = m_env.fileMgr != nullptr ? m_env.fileMgr->delFile(name) : -1;
        struct stat after;
        // Only a file that is really gone frees room or is reported removed
        // (delFile answers 0 for an id whose own path held nothing).
        if (r != 0 || lstat(path.c_str(), &after) == 0) {
            ZEL_LOG(0, TRANS_LOG_ERROR, "[file]", "delFile error %s", path.c_str());
            continue;
        }
        if (StatsMgr* stats = StatsMgr::instance()) {
            stats->peerStatsInc(PS_DELETED_FILES, 1);
        }
        if (m_env.sendFileSyncV2) {
            m_env.sendFileSyncV2(name, 3);
        }
        ZEL_LOG(0, TRANS_LOG_DEBUG, "[file]", "freeSpace to delFile %s fileSize %lu deltaTime %d",
                path.c_str(), static_cast<unsigned long>(st.st_size), static_cast<int>(age));
        total += static_cast<uint64_t>(st.st_size);
    }
    closedir(d);
    return total;
}

int FileLocalWriteDisk::loadDir(const std::string& root, std::vector<std::string>& dirs) {
    DIR* d = opendir(root.c_str());
    if (d == nullptr) {
        return -1;
    }
    while (struct dirent* e = readdir(d)) {
        if (!xDigit(e->d_name)) {
            continue;
        }
        const std::string path = root + "/" + e->d_name;
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            dirs.push_back(path);
        }
    }
    closedir(d);
    return 0;
}

int FileLocalWriteDisk::xDigit(const char* name) {
    for (const char* p = name; *p != '\0'; ++p) {
        if (!isxdigit(static_cast<unsigned char>(*p))) {
            return 0;
        }
    }
    return 1;
}

bool FileLocalWriteDisk::listCachedFiles(std::vector<CachedFile>& files) {
    std::vector<std::string> dirs;
    if (loadDir(m_cachePath, dirs) != 0) {
        return false;
    }
    for (const std::string& dir : dirs) {
        DIR* d = opendir(dir.c_str());
        if (d == nullptr) {
            continue;
        }
        while (struct dirent* e = readdir(d)) {
            CachedFile f;
            if (regularFile(dir + "/" + e->d_name, f.st)) {
                f.name = e->d_name;
                files.push_back(std::move(f));
            }
        }
        closedir(d);
    }
    return true;
}

uint64_t FileLocalWriteDisk::GetDispathFileSize() {
    std::vector<CachedFile> files;
    if (!listCachedFiles(files)) {
        ZEL_LOG(0, TRANS_LOG_ERROR, "[file]", "readDir error dirPath %s", m_cachePath.c_str());
        return 0;
    }
    uint64_t total = 0;
    unsigned count = 0;
    for (const CachedFile& f : files) {
        total += static_cast<uint64_t>(f.st.st_size);
        ++count;
        ZEL_LOG(0, TRANS_LOG_DEBUG, "[file]", "GetDispathFileSize file:%s fileSize:%ld",
                f.name.c_str(), static_cast<long>(f.st.st_size));
    }
    ZEL_LOG(0, TRANS_LOG_INFO, "[file]", "GetDispathFileSize totalNum:%u TotalfileSize:%llu", count,
            static_cast<unsigned long long>(total));
    return total;
}

void FileLocalWriteDisk::checkGetDispathSize(unsigned int now) {
    if (m_lastDispathScanTick != 0 &&
        static_cast<uint32_t>(now - m_lastDispathScanTick) < kScanPeriodMs) {
        return;
    }
    m_lastDispathScanTick = now;
    const uint32_t start = Utils::getTickCount();
    m_diskDispathSize.store(GetDispathFileSize());
    ZEL_LOG(
        0, TRANS_LOG_INFO, "[file]", "checkGetDispathSize spendTime %u(ms) dispathTotalSize %llu",
        Utils::getTickCount() - start, static_cast<unsigned long long>(m_diskDispathSize.load()));
}

// ---------------------------------------------------------------- inventory

void FileLocalWriteDisk::handleStatAllFileMsg() {
    for (InventoryAnswer& answer : m_statQueue.takeAll()) {
        // Each request walks the cache anew; the batches empty the list.
        handleStatAllFile();
        std::vector<std::vector<FileDetail>> batches;
        bool done = false;
        while (!done) {
            batches.emplace_back();
            getPartialFileInfo(batches.back(), done);
        }
        if (answer) {
            answer(std::move(batches));
        }
    }
}

void FileLocalWriteDisk::handleStatAllFile() {
    std::vector<CachedFile> files;
    if (!listCachedFiles(files)) {
        ZEL_LOG(0, TRANS_LOG_ERROR, "[file]", "readDir error dirPath %s", m_cachePath.c_str());
        return;
    }
    for (const CachedFile& f : files) {
        FileDetail fd;
        fd.name = f.name;
        fd.size = static_cast<int64_t>(f.st.st_size);
        fd.atime = static_cast<int64_t>(f.st.st_atime);
        fd.ctime = static_cast<int64_t>(f.st.st_ctime);
        ZEL_LOG(0, TRANS_LOG_DEBUG, "[file]", "handleStatAllFile file:%s fileSize:%llu",
                f.name.c_str(), static_cast<unsigned long long>(fd.size));
        m_fileInfoList.push_back(std::move(fd));
    }
    ZEL_LOG(0, TRANS_LOG_INFO, "[file]", "handleStatAllFile totalNum:%d",
            static_cast<int>(m_fileInfoList.size()));
}

void FileLocalWriteDisk::getPartialFileInfo(std::vector<FileDetail>& out, bool& done) {
    if (m_fileInfoList.size() <= kReportBatch) {
        out.assign(std::make_move_iterator(m_fileInfoList.begin()),
                   std::make_move_iterator(m_fileInfoList.end()));
        m_fileInfoList.clear();
        done = true;
        return;
    }
    out.clear();
    auto it = m_fileInfoList.begin();
    for (size_t i = 0; i < kReportBatch; ++i, ++it) {
        out.push_back(*it);
    }
    m_fileInfoList.erase(m_fileInfoList.begin(), it);
    done = false;
}

}  // namespace zel_ru2d
