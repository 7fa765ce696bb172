#include "cache/file_local_mgr.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/utils.h"
#include "cache/file_local_cache_mgr.h"
#include "cache/file_local_errors.h"
#include "cache/file_local_helper.h"
#include "cache/file_local_test_util.h"
#include "core/config_mgr.h"
#include "core/server_config.h"
#include "stats/store/stats_mgr.h"
#include "support/wait.h"

namespace zel_ru2d {
namespace {

using cachetest::dataOf;
using cachetest::digest;
using cachetest::readWhole;
using cachetest::resId;
using cachetest::writeWhole;

// Descriptors of this process open on `path` (also once it is removed), as
// /proc/self/fd shows them.
int descriptorsOn(const std::string& given) {
    // The kernel shows the canonical path: no doubled slash, no symbolic link.
    const std::filesystem::path p(given);
    std::error_code ec;
    const std::string path =
        (std::filesystem::canonical(p.parent_path(), ec) / p.filename()).string();
    int n = 0;
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr)
        return -1;
    while (const dirent* e = readdir(fds)) {
        char target[4096];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t len = readlink(link.c_str(), target, sizeof(target) - 1);
        if (len <= 0)
            continue;
        const std::string t(target, static_cast<size_t>(len));
        if (t == path || t == path + " (deleted)")
            ++n;
    }
    closedir(fds);
    return n;
}

class FileLocalMgrTest : public ::testing::Test {
protected:
    void SetUp() override {
        StatsMgr::create();
        root = dir.path() + "/cache/";
        ASSERT_EQ(FileLocalHelper::mkdirP(root), 0);
        ASSERT_EQ(mgr.init(root, 2), 0);
    }
    void TearDown() override { StatsMgr::release(); }

    uint64_t counter(uint32_t id) {
        mgr.flushStats();
        return StatsMgr::instance()->getPeerStat(id);
    }

    // Writes the resource the way the disk-write thread does: runs of at
    // most `run` bytes from the front.
    void store(FileLocalMgr& m,
               unsigned seed,
               long long size,
               char sha = 'a',
               long long run = 131072) {
        const std::string data = dataOf(seed, 0, size);
        for (long long off = 0; off < size || off == 0; off += run) {
            const long long n = std::min(run, size - off);
            ASSERT_EQ(m.writeData(resId(seed), data.data() + off, n, off, size, digest(sha)), n);
            if (size == 0)
                break;
        }
    }

    std::string read(FileLocalMgr& m,
                     unsigned seed,
                     long long offset,
                     long long len,
                     long long* result = nullptr) {
        std::string buf(static_cast<size_t>(len), '\0');
        unsigned elapsed = 12345;
        const long long r = m.readData(resId(seed), &buf[0], len, offset, elapsed);
        EXPECT_LT(elapsed, static_cast<unsigned>(support::scaledMs(10000)));
        if (result != nullptr)
            *result = r;
        buf.resize(r > 0 ? static_cast<size_t>(r) : 0);
        return buf;
    }

    cachetest::TempDir dir;
    std::string root;
    FileLocalMgr mgr;
};

TEST_F(FileLocalMgrTest, AResourceLivesUnderItsPrefixWithTheDoubledSlash) {
    const std::string id = resId(1);
    EXPECT_EQ(mgr.getFilePath(id), root + "/" + id.substr(0, 2) + "/" + id);
    store(mgr, 1, 70000);
    const std::string bytes = readWhole(root + id.substr(0, 2) + "/" + id);
    EXPECT_EQ(bytes.size(), 124u + 70000u);
    EXPECT_EQ(bytes.substr(124), dataOf(1, 0, 70000));
    EXPECT_TRUE(mgr.isFileExist(id));
    EXPECT_EQ(mgr.getFileSize(id), 70000);
    EXPECT_TRUE(mgr.checkFile(id, digest('a'), 70000));
    EXPECT_EQ(read(mgr, 1, 0, 70000), dataOf(1, 0, 70000));
    EXPECT_EQ(read(mgr, 1, 69000, 1024), dataOf(1, 69000, 1000)) << "short at the end";

    // Upper-case hexadecimal is an id like any other.
    std::string upper = resId(2);
    for (char& c : upper)
        c = static_cast<char>(toupper(c));
    EXPECT_TRUE(FileLocalMgr::isValidResId(upper));
}

// Ids arrive from the network. Anything but 40 hexadecimal characters is
// refused before a path is built: nothing inside or outside the root is made,
// read, written or removed.
TEST_F(FileLocalMgrTest, IdsThatAreNotFortyHexDigitsTouchNothing) {
    // Aimed at this file: "<root>/" + "./" + "/" + "./../<name>" is "<dir>/<name>".
    const std::string victimName = "victim" + std::string(29, 'x');
    const std::string victim = dir.path() + "/" + victimName;
    const std::string victimBytes =
        cachetest::headerBytes(resId(9), digest('a'), 10) + "0123456789";
    writeWhole(victim, victimBytes);

    const std::string ids[] = {
        "./../" + victimName,
        "../" + resId(3).substr(0, 37),
        "../../../../../../../../../../../../etc/",
        "/" + resId(3).substr(0, 39),
        "/",
        "a/b",
        "..",
        "",
        resId(3).substr(0, 39),
        resId(3) + "0",
        resId(3).substr(0, 39) + "g",
        resId(3).substr(0, 39) + " ",
        resId(3).substr(0, 20) + "/" + resId(3).substr(0, 19),
        resId(3).substr(0, 39) + std::string(1, '\0'),
        std::string(40, '.'),
    };
    for (const std::string& id : ids) {
        const std::string shown = cachetest::printableId(id);
        EXPECT_FALSE(FileLocalMgr::isValidResId(id)) << shown;
        EXPECT_EQ(mgr.getFilePath(id), "") << shown;
        // A delete of an id that cannot name a file: answered as for a
        // file that is not there, touching nothing.
        EXPECT_EQ(mgr.delFile(id), 0) << shown;
        EXPECT_EQ(mgr.writeData(id, "abc", 3, 0, 10, digest('a')), kFileErrOpen) << shown;
        EXPECT_EQ(mgr.getFileSize(id), kFileErrOpen) << shown;
        EXPECT_FALSE(mgr.isFileExist(id)) << shown;
        EXPECT_FALSE(mgr.checkFile(id, digest('a'), 10)) << shown;
        char buf[16];
        unsigned elapsed = 0;
        EXPECT_EQ(mgr.readData(id, buf, 10, 0, elapsed), kFileErrOpen) << shown;
    }
    std::set<std::string> left;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
        left.insert(e.path().string());
    EXPECT_EQ(left, (std::set<std::string>{dir.path() + "/cache", victim}));
    EXPECT_EQ(readWhole(victim), victimBytes);
    EXPECT_EQ(counter(PS_FILE_WRITE_COUNT), 0u);
}

TEST_F(FileLocalMgrTest, SizeAndExistenceOfMissingShortAndEmptyFiles) {
    const std::string id = resId(4);
    const std::string prefixDir = root + id.substr(0, 2);
    EXPECT_FALSE(mgr.isFileExist(id));
    struct ::stat st;
    EXPECT_NE(::stat(prefixDir.c_str(), &st), 0) << "asking whether it exists creates nothing";
    EXPECT_EQ(mgr.getFileSize(id), kFileErrOpen);
    EXPECT_EQ(::stat(prefixDir.c_str(), &st), 0) << "a size query makes the prefix directory";
    EXPECT_EQ(mgr.delFile(id), 0);

    writeWhole(prefixDir + "/" + id, std::string(100, 'h'));
    EXPECT_TRUE(mgr.isFileExist(id));
    EXPECT_EQ(mgr.getFileSize(id), kFileErrBadHead);

    writeWhole(prefixDir + "/" + id, cachetest::headerBytes(id, digest('a'), 0));
    EXPECT_EQ(mgr.getFileSize(id), 0);
    EXPECT_TRUE(mgr.checkFile(id, digest('a'), 0)) << "a resource of size 0 is complete";
    long long r = 1;
    read(mgr, 4, 0, 10, &r);
    EXPECT_EQ(r, 0);
}

TEST_F(FileLocalMgrTest, CheckFileWantsTheWholeAnnouncedFileWithItsDigest) {
    const std::string id = resId(5);
    const std::string path = mgr.getFilePath(id);
    struct Case {
        const char* what;
        long long announced, onDisk;
        char sha;
        bool cached;
    };
    const Case cases[] = {
        {"complete", 200, 200, 'a', true},
        {"partial", 200, 199, 'a', false},
        {"header only", 200, 0, 'a', false},
        {"another digest text", 200, 200, 'b', false},
        {"another size asked", 300, 300, 'a', false},
        // Announces more than it holds: it could never be read.
        {"asked size on disk, more announced", 300, 200, 'a', false},
        {"asked size on disk, less announced", 100, 200, 'a', false},
    };
    for (const Case& c : cases) {
        FileLocalHelper::mkdirP(root + id.substr(0, 2));
        writeWhole(path,
                   cachetest::headerBytes(id, digest(c.sha), c.announced) + dataOf(5, 0, c.onDisk));
        EXPECT_EQ(mgr.checkFile(id, digest('a'), 200), c.cached) << c.what;
    }
    std::string bad = cachetest::headerBytes(id, digest('a'), 200) + dataOf(5, 0, 200);
    bad[9] = 1;  // head size 380
    writeWhole(path, bad);
    EXPECT_FALSE(mgr.checkFile(id, digest('a'), 200)) << "damaged header";
    EXPECT_EQ(mgr.getFileSize(id), kFileErrBadHead);
    unlink(path.c_str());
    EXPECT_FALSE(mgr.checkFile(id, digest('a'), 200)) << "no file";
}

TEST_F(FileLocalMgrTest, DeleteSaysWhetherTheFileIsGone) {
    store(mgr, 6, 1000);
    EXPECT_EQ(mgr.delFile(resId(6)), 0);
    EXPECT_FALSE(mgr.isFileExist(resId(6)));
    EXPECT_EQ(mgr.delFile(resId(6)), 0) << "no file: nothing to do";

    const std::string locked = mgr.getFilePath(resId(7));
    store(mgr, 7, 10);
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    EXPECT_EQ(mgr.delFile(resId(7)), 0);
    struct ::stat st;
    EXPECT_NE(lstat(locked.c_str(), &st), 0) << "removed although not readable";

    const std::string blocked = mgr.getFilePath(resId(8));
    ASSERT_EQ(FileLocalHelper::mkdirP(blocked + "/inside"), 0);
    EXPECT_EQ(mgr.delFile(resId(8)), -1) << "still there is a failure";
}

TEST_F(FileLocalMgrTest, DataPastTheEndOfWhatIsOnDiskIsRefusedAndTheFileDeleted) {
    const std::string id = resId(10);
    const std::string data = dataOf(10, 0, 4096);
    ASSERT_EQ(mgr.writeData(id, data.data(), 1024, 0, 4096, digest('a')), 1024);
    EXPECT_EQ(mgr.writeData(id, data.data() + 2048, 1024, 2048, 4096, digest('a')), kFileErrGap);
    EXPECT_FALSE(mgr.isFileExist(id));
    // Nothing half-written is left to count as cached; the download starts over.
    EXPECT_FALSE(mgr.checkFile(id, digest('a'), 4096));
    store(mgr, 10, 4096);
    EXPECT_EQ(read(mgr, 10, 0, 4096), data);
    EXPECT_EQ(mgr.writeData(id, data.data(), 10, 4090, 4096, digest('a')), kFileErrBeyondSize);
    EXPECT_TRUE(mgr.checkFile(id, digest('a'), 4096)) << "a complete file is never written again";
}

// After a resource's file is deleted or started over, reads serve the new
// file's bytes, never blocks of the old one.
TEST_F(FileLocalMgrTest, NoOldBytesAfterTheFileIsReplaced) {
    const std::string id = resId(11);
    const std::string path = mgr.getFilePath(id);
    const std::string newData = dataOf(99, 0, 50000);
    enum Way { kDeleteThroughManager, kRemovedBehindItsBack };
    for (Way way : {kDeleteThroughManager, kRemovedBehindItsBack}) {
        store(mgr, 11, 50000);
        ASSERT_EQ(read(mgr, 11, 0, 50000), dataOf(11, 0, 50000));
        ASSERT_TRUE(mgr.getCacheMgr()->hasBlock(id, 0));
        if (way == kDeleteThroughManager) {
            EXPECT_EQ(mgr.delFile(id), 0);
        } else {
            ASSERT_EQ(unlink(path.c_str()), 0);
        }
        // The same resource anew, same size, other bytes.
        for (long long off = 0; off < 50000; off += 20000) {
            const long long n = std::min(20000LL, 50000 - off);
            ASSERT_EQ(mgr.writeData(id, newData.data() + off, n, off, 50000, digest('a')), n);
        }
        EXPECT_EQ(read(mgr, 11, 0, 50000), newData) << way;
        EXPECT_EQ(mgr.delFile(id), 0);
    }
}

// A run killed in the middle of a download leaves a file cut anywhere. It
// must read as partial (or damaged) and never be served; downloading it
// again from the front completes it.
TEST_F(FileLocalMgrTest, AFileCutAtAnyByteReadsAsPartialAndResumes) {
    const long long size = 300000;
    const std::string id = resId(12);
    const std::string data = dataOf(12, 0, size);
    store(mgr, 12, size);
    const std::string complete = readWhole(mgr.getFilePath(id));
    ASSERT_EQ(static_cast<long long>(complete.size()), 124 + size);

    std::vector<long long> cuts = {0, 1, 60, 123, 124, 125, 124 + 32768, 124 + size - 1};
    std::mt19937 random(20240612);
    for (int i = 0; i < 12; ++i)
        cuts.push_back(std::uniform_int_distribution<long long>(0, 124 + size - 1)(random));

    for (long long cut : cuts) {
        writeWhole(mgr.getFilePath(id), complete.substr(0, static_cast<size_t>(cut)));
        FileLocalMgr restarted;
        ASSERT_EQ(restarted.init(root, 2), 0);
        const long long sizeWant = cut < 124 ? static_cast<long long>(kFileErrBadHead) : cut - 124;
        EXPECT_EQ(restarted.getFileSize(id), sizeWant) << "cut at " << cut;
        EXPECT_FALSE(restarted.checkFile(id, digest('a'), size)) << "cut at " << cut;
        long long r = 0;
        read(restarted, 12, 0, 1024, &r);
        EXPECT_EQ(r, cut < 124 ? kFileErrBadHead : kFileErrIncomplete) << "cut at " << cut;
        EXPECT_EQ(restarted.getCacheMgr()->blockCount(), 0u) << "cut at " << cut;

        store(restarted, 12, size);
        EXPECT_TRUE(restarted.checkFile(id, digest('a'), size)) << "cut at " << cut;
        EXPECT_EQ(readWhole(mgr.getFilePath(id)).substr(124), data) << "cut at " << cut;
        EXPECT_EQ(read(restarted, 12, 0, size), data) << "cut at " << cut;
    }
}

TEST(FileLocalMgrCache, TheBlockCacheFollowsTheSubstreamLimit) {
    struct Case {
        uint32_t substreams;
        long long blocks;
    };
    for (const Case& c :
         {Case{0, 16}, Case{8, 16}, Case{50, 100}, Case{64, 128}, Case{100000, 128}}) {
        EXPECT_EQ(FileLocalMgr::blockCacheBlocks(c.substreams), c.blocks) << c.substreams;
    }
    ConfigMgr::create();
    cachetest::TempDir dir;
    {
        FileLocalMgr mgr;
        ASSERT_EQ(mgr.init(dir.path(), 2), 0);
        EXPECT_EQ(mgr.getCacheMgr()->getCapacity(), 128) << "default limit 100, at the most";
        ConfigMgr::instance()->getServerConfig()->setConfig(
            ServerConfig::KEY_UPLINK_MAX_TOTAL_SUPPORT_SUBSTREAM_NUM, 20);
        unsigned seconds = 1, tick = 1000;
        mgr.onTimeout(seconds, tick);
        EXPECT_EQ(mgr.getCacheMgr()->getCapacity(), 40);
    }
    ConfigMgr::release();
}

TEST_F(FileLocalMgrTest, ReadsAndWritesAreTimedAndCounted) {
    const std::string id = resId(13);
    const std::string data = dataOf(13, 0, 1000);
    ASSERT_EQ(mgr.writeData(id, data.data(), 600, 0, 1000, digest('a')), 600);
    ASSERT_EQ(mgr.writeData(id, data.data(), 1000, 0, 1000, digest('a')), 1000);
    // Already on disk: counted as written although nothing was.
    ASSERT_EQ(mgr.writeData(id, data.data(), 500, 0, 1000, digest('a')), 500);
    // Refused past the size: a write with nothing written.
    ASSERT_EQ(mgr.writeData(id, data.data(), 10, 995, 1000, digest('a')), kFileErrBeyondSize);
    // An open that fails counts nothing.
    ASSERT_EQ(mgr.writeData(resId(14), data.data(), 10, 0, 1000, "short"), kFileErrBadHead);
    EXPECT_EQ(counter(PS_FILE_WRITE_COUNT), 4u);
    EXPECT_EQ(counter(PS_FILE_WRITE_SIZE), 600u + 1000u + 500u);
    EXPECT_EQ(counter(PS_WRITE_LE_100) + counter(PS_WRITE_GT_100), 4u);

    unsigned elapsed = 0;
    char buf[1024];
    EXPECT_EQ(mgr.readData(id, buf, 1000, 0, elapsed), 1000);
    EXPECT_EQ(mgr.readData(resId(15), buf, 10, 0, elapsed), kFileErrOpen);
    EXPECT_EQ(mgr.readData(id, buf, 10, 5000, elapsed), kFileErrRead);
    // Gathered until the next second's flush, then in the store.
    EXPECT_EQ(StatsMgr::instance()->getPeerStat(PS_FILE_READ_COUNT), 0u);
    unsigned seconds = 1, tick = 0;
    mgr.onTimeout(seconds, tick);
    EXPECT_EQ(StatsMgr::instance()->getPeerStat(PS_FILE_READ_COUNT), 3u);
    EXPECT_EQ(counter(PS_FILE_DISK_READ_COUNT), 1u);
    EXPECT_EQ(counter(PS_FILE_DISK_READ_SIZE), 1000u);
    EXPECT_EQ(counter(PS_FILE_CACHE_READ_COUNT), 1u) << "the last read found block 0";
}

// A read answered from memory is timed as a load from disk is: its
// milliseconds count in the block cache's read time and in the manager's,
// also when it comes through a hold (which looks the block up once). A hit
// takes far less than a millisecond, so another thread moves the clock on
// while the reads run: the reads that see it move add their time.
TEST_F(FileLocalMgrTest, ReadsFromMemoryAreTimedLikeLoads) {
    store(mgr, 16, 40000);
    FileLocalCacheMgr& cache = *mgr.getCacheMgr();
    char buf[1024];
    unsigned elapsed = 0;
    ASSERT_EQ(mgr.readData(resId(16), buf, 1024, 0, elapsed), 1024);  // loads block 0
    ASSERT_EQ(counter(PS_FILE_DISK_READ_COUNT), 1u);
    const uint32_t offset0 = Utils::getTickOffset();
    std::atomic<bool> stop{false};
    support::JoiningThread clock([&] {
        while (!stop.load()) {
            Utils::setTickOffset(Utils::getTickOffset() + 1);
            std::this_thread::yield();
        }
    });
    struct Phase {
        const char* name;
        bool held;
    };
    FileLocalCacheMgr::BlockHold hold;
    for (const Phase& phase : {Phase{"plain", false}, Phase{"held", true}}) {
        SCOPED_TRACE(phase.name);
        const uint64_t cacheTime0 = counter(PS_FILE_CACHE_READ_TIME);
        const uint64_t readTime0 = counter(PS_FILE_READ_TIME);
        const uint64_t reads0 = counter(PS_FILE_READ_COUNT);
        const uint64_t hits0 = counter(PS_FILE_CACHE_READ_COUNT);
        const uint32_t lookups0 = cache.getLookupCount();
        uint64_t reads = 0;
        uint64_t summed = 0;
        EXPECT_TRUE(support::waitUntil("reads from memory that took time", [&] {
            for (int i = 0; i < 200; ++i, ++reads) {
                const long long at = 1024LL * (reads % 32);
                if (mgr.readData(resId(16), buf, 1024, at, elapsed, phase.held ? &hold : nullptr) !=
                    1024)
                    return true;  // fails below
                summed += elapsed;
            }
            return counter(PS_FILE_CACHE_READ_TIME) > cacheTime0 &&
                   counter(PS_FILE_READ_TIME) > readTime0;
        }));
        EXPECT_GT(summed, 0u) << "the readers see the time of their reads";
        EXPECT_EQ(counter(PS_FILE_READ_TIME) - readTime0, summed);
        EXPECT_EQ(counter(PS_FILE_READ_COUNT) - reads0, reads);
        EXPECT_EQ(counter(PS_FILE_CACHE_READ_COUNT) - hits0, reads) << "one hit per read";
        EXPECT_EQ(cache.getLookupCount() - lookups0, phase.held ? 1u : reads);
    }
    stop.store(true);
    clock.join();
    Utils::setTickOffset(offset0);
    EXPECT_EQ(counter(PS_FILE_DISK_READ_COUNT), 1u);
    EXPECT_EQ(counter(PS_FILE_DISK_READ_TIME) + counter(PS_FILE_CACHE_READ_TIME),
              counter(PS_FILE_READ_TIME))
        << "a one-block read's time is its block's";
}

// A file replaced while it is read: a reader sees one generation or the
// other (or that the file is not there or not complete), and once the last
// replacement is done, only its bytes.
TEST_F(FileLocalMgrTest, AFileReplacedUnderReadersEndsUpServingOnlyItsNewBytes) {
    const std::string id = resId(30);
    const long long size = 100000;
    auto storeGeneration = [&](unsigned gen) {
        const std::string data = dataOf(gen, 0, size);
        mgr.delFile(id);
        for (long long off = 0; off < size; off += 40000) {
            const long long n = std::min(40000LL, size - off);
            ASSERT_EQ(mgr.writeData(id, data.data() + off, n, off, size, digest('a')), n);
        }
    };
    storeGeneration(1000);

    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&, t] {
            std::mt19937 random(200 + t);
            char buf[1024];
            while (!stop.load()) {
                // Pieces inside one block: each comes from one load of one file.
                const long long offset = (random() % 3) * 32768 + random() % (32768 - 1024);
                unsigned elapsed = 0;
                const long long r = mgr.readData(id, buf, 1024, offset, elapsed);
                if (r < 0)
                    continue;
                const std::string got(buf, static_cast<size_t>(r));
                bool known = false;
                for (unsigned gen = 1000; gen <= 1010 && !known; ++gen)
                    known = r == 1024 && got == dataOf(gen, offset, 1024);
                if (!known)
                    torn.fetch_add(1);
            }
        });
    }
    for (unsigned gen = 1001; gen <= 1010; ++gen)
        storeGeneration(gen);
    stop = true;
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(torn.load(), 0);
    std::string all(static_cast<size_t>(size), '\0');
    unsigned elapsed = 0;
    ASSERT_EQ(mgr.readData(id, &all[0], size, 0, elapsed), size);
    EXPECT_EQ(all, dataOf(1010, 0, size));
}

TEST(FileLocalMgrCache, OpenFilesAreBoundedByTheSubstreamsAndTheDescriptorLimit) {
    struct Case {
        uint32_t substreams;
        long long fdLimit;  // negative: none
        long long files;
    };
    for (const Case& c :
         {Case{100, 1024, 100}, Case{100, 64, 16}, Case{100, -1, 100},
          Case{100000, 1 << 20, FileLocalMgr::kMaxOpenFiles},
          Case{100000, -1, FileLocalMgr::kMaxOpenFiles}, Case{0, 1024, 0}, Case{100, 3, 0}}) {
        EXPECT_EQ(FileLocalMgr::openFileLimit(c.substreams, c.fdLimit), c.files)
            << c.substreams << " substreams, limit " << c.fdLimit;
    }
}

// A served file is opened once and read on through the same descriptor for
// each block it misses; the descriptor goes when the resource is deleted or
// started anew, when the file has loaded nothing for the idle time, when the
// bound pushes it out, and with the manager.
TEST_F(FileLocalMgrTest, AServedFileStaysOpenAcrossMissesUntilItIsDeletedIdleOrStopped) {
    const long long size = 5 * 32768 + 100;
    const std::string path = mgr.getFilePath(resId(40));
    FileLocalCacheMgr& cache = *mgr.getCacheMgr();
    auto readBlocks = [&](unsigned seed) {
        for (long long off = 0; off < size; off += 32768) {
            const long long len = std::min(1000LL, size - off);
            EXPECT_EQ(read(mgr, seed, off, len), dataOf(seed, off, len)) << off;
        }
    };
    store(mgr, 40, size);
    const uint32_t missesBefore = cache.getMissCount();
    readBlocks(40);
    EXPECT_EQ(cache.getMissCount() - missesBefore, 6u) << "every block came from disk";
    EXPECT_EQ(descriptorsOn(path), 1) << "one descriptor for all six loads";
    EXPECT_TRUE(cache.isFileOpen(resId(40)));

    // Deleted: closed (and its disk space free).
    ASSERT_EQ(mgr.delFile(resId(40)), 0);
    EXPECT_EQ(descriptorsOn(path), 0);
    EXPECT_FALSE(cache.isFileOpen(resId(40)));

    // Removed behind the cache's back and downloaded again: the old file's
    // descriptor goes as soon as the new file is begun.
    store(mgr, 40, size);
    readBlocks(40);
    ASSERT_EQ(descriptorsOn(path), 1);
    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_EQ(descriptorsOn(path), 1) << "still open, removed";
    const std::string fresh = dataOf(42, 0, size);
    ASSERT_EQ(mgr.writeData(resId(40), fresh.data(), size, 0, size, digest('a')), size);
    EXPECT_EQ(descriptorsOn(path), 0) << "the removed file was closed";
    EXPECT_EQ(read(mgr, 40, 3 * 32768, 100), dataOf(42, 3 * 32768, 100));

    // Idle: closed once it has loaded nothing for the idle time.
    ASSERT_EQ(descriptorsOn(path), 1);
    unsigned seconds = 1, tick = 0;
    for (uint32_t i = 0; i + 1 < FileLocalMgr::kCacheIdleSeconds; ++i)
        mgr.onTimeout(seconds, tick);
    EXPECT_EQ(descriptorsOn(path), 1) << "not idle long enough yet";
    mgr.onTimeout(seconds, tick);
    EXPECT_EQ(descriptorsOn(path), 0);

    // The bound: the least recently loaded file is closed first.
    cache.setOpenFileLimit(2);
    for (unsigned seed : {43u, 44u, 45u}) {
        store(mgr, seed, 1000);
        EXPECT_EQ(read(mgr, seed, 0, 1000), dataOf(seed, 0, 1000));
    }
    EXPECT_EQ(cache.openFileCount(), 2u);
    EXPECT_FALSE(cache.isFileOpen(resId(43)));
    EXPECT_EQ(descriptorsOn(mgr.getFilePath(resId(43))), 0);
    EXPECT_EQ(descriptorsOn(mgr.getFilePath(resId(45))), 1);

    // Stop: everything closed with the manager.
    {
        FileLocalMgr other;
        ASSERT_EQ(other.init(root, 2), 0);
        store(other, 46, 1000);
        EXPECT_EQ(read(other, 46, 0, 1000), dataOf(46, 0, 1000));
        ASSERT_EQ(descriptorsOn(other.getFilePath(resId(46))), 1);
    }
    EXPECT_EQ(descriptorsOn(mgr.getFilePath(resId(46))), 0);
}

// A file replaced behind the cache's back (another file renamed over it, or
// removed) is not read on through the descriptor kept for the old one: the
// next load serves the new file, and blocks of the old one go with it.
TEST_F(FileLocalMgrTest, AFileReplacedBehindTheCachesBackIsNotReadOnThroughItsOldDescriptor) {
    const long long size = 4 * 32768;
    const std::string id = resId(50);
    const std::string path = mgr.getFilePath(id);
    enum Way { kRenamedOver, kRemoved };
    for (Way way : {kRenamedOver, kRemoved}) {
        store(mgr, 50, size);
        ASSERT_EQ(read(mgr, 50, 0, 1000), dataOf(50, 0, 1000)) << way;
        ASSERT_TRUE(mgr.getCacheMgr()->isFileOpen(id)) << way;
        long long r = 0;
        if (way == kRenamedOver) {
            const std::string other = path + ".new";
            writeWhole(other, cachetest::headerBytes(id, digest('a'), size) + dataOf(51, 0, size));
            ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
            EXPECT_EQ(read(mgr, 50, 2 * 32768, 1000), dataOf(51, 2 * 32768, 1000)) << way;
            EXPECT_EQ(read(mgr, 50, 0, 1000), dataOf(51, 0, 1000))
                << "the old file's blocks went with its descriptor";
        } else {
            ASSERT_EQ(unlink(path.c_str()), 0);
            read(mgr, 50, 2 * 32768, 1000, &r);
            EXPECT_EQ(r, kFileErrOpen) << "as for any missing file";
        }
        EXPECT_EQ(descriptorsOn(path), way == kRenamedOver ? 1 : 0) << way;
        mgr.delFile(id);
        EXPECT_EQ(descriptorsOn(path), 0) << way;
    }
}

// A reader whose block is cached, and a reader loading a block of another
// file, go on while a third thread's load is stuck in its disk read: here
// the "cache file" of the stuck load is a FIFO nobody writes to yet.
TEST_F(FileLocalMgrTest, ReadersGoOnWhileAnotherThreadsLoadIsStuckOnTheDisk) {
    store(mgr, 60, 3 * 32768);
    store(mgr, 61, 3 * 32768);
    ASSERT_EQ(read(mgr, 60, 0, 1000), dataOf(60, 0, 1000));  // block 0 of 60 cached
    const std::string stuck = resId(62);
    const std::string fifo = mgr.getFilePath(stuck);
    ASSERT_EQ(FileLocalHelper::mkdirP(fifo.substr(0, fifo.rfind('/'))), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    std::atomic<long long> stuckResult{1};
    std::atomic<pid_t> loaderTid{0};
    support::JoiningThread loader([&] {
        loaderTid = static_cast<pid_t>(syscall(SYS_gettid));
        char buf[1000];
        unsigned elapsed = 0;
        stuckResult = mgr.readData(stuck, buf, sizeof(buf), 0, elapsed);
    });
    // The loader opens the FIFO to load its block; the open waits for a
    // writer, which comes only once the other reads are done.
    auto loaderWaitsOnTheFifo = [&] {
        std::ifstream in("/proc/self/task/" + std::to_string(loaderTid.load()) + "/wchan");
        std::string where;
        in >> where;
        return loaderTid.load() != 0 && where == "wait_for_partner";
    };
    const bool waiting = support::waitUntil(loaderWaitsOnTheFifo);
    int writer = -1;
    if (!waiting) {
        writer = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // lets the loader go
        close(writer);
        GTEST_SKIP() << "this kernel does not show where a thread waits";
    }

    std::atomic<int> done{0};
    std::atomic<int> wrong{0};
    support::JoiningThread others([&] {
        struct Read {
            unsigned seed;
            long long offset;
        };
        // A hit, a load of another file's block, a load of a new block of the
        // cached file, and a hit on that.
        for (const Read& r : {Read{60, 100}, Read{61, 32768}, Read{60, 65536}, Read{60, 65636}}) {
            char buf[1000];
            unsigned elapsed = 0;
            if (mgr.readData(resId(r.seed), buf, sizeof(buf), r.offset, elapsed) != 1000 ||
                std::string(buf, 1000) != dataOf(r.seed, r.offset, 1000))
                wrong.fetch_add(1);
            done.fetch_add(1);
        }
    });
    EXPECT_TRUE(support::waitUntil("the other reads", [&] { return done.load() == 4; }));
    EXPECT_EQ(stuckResult.load(), 1) << "the stuck load was still stuck";
    EXPECT_TRUE(loaderWaitsOnTheFifo());
    writer = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    close(writer);
    others.join();
    loader.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(stuckResult.load(), kFileErrBadHead) << "no header: refused";
    EXPECT_EQ(mgr.getCacheMgr()->hasBlock(stuck, 0), false);
}

// A download writes block after block into one file: opened once, kept open
// while blocks come (one descriptor), closed as soon as the file is complete,
// when it is deleted, after the idle time without writes, beyond the bound,
// and with the manager. A download that goes on after its file was closed
// opens it again and continues where its data ends.
TEST_F(FileLocalMgrTest, ADownloadOpensItsFileOnceAndKeepsItOpenOnlyWhileItRuns) {
    const long long block = 32768;
    const long long size = 6 * block + 500;
    const std::string id = resId(70);
    const std::string path = mgr.getFilePath(id);
    const std::string data = dataOf(70, 0, size);
    auto write = [&](FileLocalMgr& m, long long off) {
        const long long n = std::min(block, size - off);
        return m.writeData(id, data.data() + off, n, off, size, digest('a')) == n;
    };

    const uint64_t opens = mgr.writeOpens();
    for (long long off = 0; off + block < size; off += block) {
        ASSERT_TRUE(write(mgr, off)) << off;
        EXPECT_EQ(descriptorsOn(path), 1) << off;
    }
    EXPECT_TRUE(mgr.isWriteOpen(id));
    // Written again (a retried block): skipped, nothing reopened.
    ASSERT_TRUE(write(mgr, 0));
    ASSERT_TRUE(write(mgr, 6 * block));
    EXPECT_EQ(mgr.writeOpens() - opens, 1u) << "seven blocks, one open";
    EXPECT_EQ(descriptorsOn(path), 0) << "complete: closed";
    EXPECT_FALSE(mgr.isWriteOpen(id));
    EXPECT_TRUE(mgr.checkFile(id, digest('a'), size));
    EXPECT_EQ(readWhole(path).substr(124), data);
    ASSERT_EQ(mgr.delFile(id), 0);

    // Interrupted after two blocks in each of these ways, then resumed.
    enum Way { kDeleted, kIdle, kStopped };
    for (Way way : {kDeleted, kIdle, kStopped}) {
        FileLocalMgr other;
        ASSERT_EQ(other.init(root, 2), 0);
        FileLocalMgr& m = way == kStopped ? other : mgr;
        ASSERT_TRUE(write(m, 0)) << way;
        ASSERT_TRUE(write(m, block)) << way;
        ASSERT_EQ(descriptorsOn(path), 1) << way;
        long long resumeAt = 2 * block;
        unsigned seconds = 1, tick = 0;
        switch (way) {
            case kDeleted:
                ASSERT_EQ(m.delFile(id), 0);
                EXPECT_FALSE(m.isFileExist(id));
                resumeAt = 0;
                break;
            case kIdle:
                for (uint32_t i = 0; i + 1 < FileLocalMgr::kCacheIdleSeconds; ++i)
                    m.onTimeout(seconds, tick);
                EXPECT_EQ(descriptorsOn(path), 1) << "not idle long enough yet";
                m.onTimeout(seconds, tick);
                break;
            case kStopped:
                break;
        }
        if (way == kStopped) {
            // `other` goes with the end of this pass; check after it.
            continue;
        }
        EXPECT_EQ(descriptorsOn(path), 0) << way;
        EXPECT_FALSE(m.isWriteOpen(id)) << way;
        const uint64_t before = m.writeOpens();
        for (long long off = resumeAt; off < size; off += block)
            ASSERT_TRUE(write(m, off)) << way << " " << off;
        EXPECT_EQ(m.writeOpens() - before, 1u) << way;
        EXPECT_EQ(readWhole(path).substr(124), data) << way;
        ASSERT_EQ(m.delFile(id), 0);
    }
    EXPECT_EQ(descriptorsOn(path), 0) << "closed with the manager";
    ASSERT_EQ(mgr.delFile(id), 0);

    // The bound: the least recently written download is closed first, and
    // goes on through a fresh open.
    std::vector<std::string> ids;
    for (unsigned i = 0; i <= FileLocalMgr::kMaxWriteFiles; ++i) {
        ids.push_back(resId(80 + i));
        ASSERT_EQ(mgr.writeData(ids.back(), data.data(), block, 0, size, digest('a')), block);
    }
    EXPECT_EQ(mgr.openWriteCount(), FileLocalMgr::kMaxWriteFiles);
    EXPECT_FALSE(mgr.isWriteOpen(ids.front()));
    EXPECT_EQ(descriptorsOn(mgr.getFilePath(ids.front())), 0);
    EXPECT_TRUE(mgr.isWriteOpen(ids.back()));
    EXPECT_EQ(mgr.writeData(ids.front(), data.data() + block, block, block, size, digest('a')),
              block);
    EXPECT_EQ(readWhole(mgr.getFilePath(ids.front())).substr(124), data.substr(0, 2 * block));
}

// A file removed, replaced or cut behind the manager's back in the middle of
// a download is never written through the descriptor kept for it: the next
// block opens the path afresh and fares exactly as with a first open (a new
// file has no data to continue: refused and deleted; a replacing partial
// file that ends where the block starts takes it).
TEST_F(FileLocalMgrTest,
       AFileChangedBehindTheManagersBackMidDownloadIsNotWrittenThroughItsOldDescriptor) {
    const long long block = 32768;
    const long long size = 4 * block;
    const std::string id = resId(90);
    const std::string path = mgr.getFilePath(id);
    const std::string data = dataOf(90, 0, size);
    enum Way { kRemoved, kRenamedOver, kRenamedOverKeepingALink, kCutBelowHeader, kCutInData };
    struct Case {
        Way way;
        long long result;       // of the third block's write
        bool fileAfter;         // a file at the path afterwards
        long long lengthAfter;  // its length
    };
    const Case cases[] = {
        {kRemoved, kFileErrGap, false, 0},
        {kRenamedOver, block, true, 124 + 3 * block},
        {kRenamedOverKeepingALink, block, true, 124 + 3 * block},
        {kCutBelowHeader, kFileErrGap, false, 0},
        {kCutInData, kFileErrGap, false, 0},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(mgr.writeData(id, data.data(), block, 0, size, digest('a')), block);
        ASSERT_EQ(mgr.writeData(id, data.data() + block, block, block, size, digest('a')), block);
        ASSERT_TRUE(mgr.isWriteOpen(id)) << c.way;
        // The old file as the kept descriptor sees it, to show it is not written.
        const int old = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(old, 0);
        const std::string oldBytes = readWhole(path);
        switch (c.way) {
            case kRemoved:
                ASSERT_EQ(unlink(path.c_str()), 0);
                break;
            case kRenamedOver:
            case kRenamedOverKeepingALink: {
                if (c.way == kRenamedOverKeepingALink) {
                    ASSERT_EQ(link(path.c_str(), (path + ".old").c_str()), 0);
                }
                const std::string other = path + ".new";
                writeWhole(other, cachetest::headerBytes(id, digest('a'), size) +
                                      dataOf(91, 0, 2 * block));
                ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
                break;
            }
            case kCutBelowHeader:
                ASSERT_EQ(truncate(path.c_str(), 60), 0);
                break;
            case kCutInData:
                ASSERT_EQ(truncate(path.c_str(), 124 + 1000), 0);
                break;
        }
        EXPECT_EQ(mgr.writeData(id, data.data() + 2 * block, block, 2 * block, size, digest('a')),
                  c.result)
            << c.way;
        struct stat st;
        ASSERT_EQ(fstat(old, &st), 0);
        if (c.way == kRemoved || c.way == kRenamedOver || c.way == kRenamedOverKeepingALink) {
            EXPECT_EQ(st.st_size, static_cast<off_t>(oldBytes.size()))
                << "old file untouched " << c.way;
            std::string now(oldBytes.size(), '\0');
            ASSERT_EQ(pread(old, &now[0], now.size(), 0), static_cast<ssize_t>(now.size()));
            EXPECT_EQ(now, oldBytes) << c.way;
        }
        close(old);
        EXPECT_EQ(mgr.isFileExist(id), c.fileAfter) << c.way;
        if (c.fileAfter) {
            const std::string bytes = readWhole(path);
            EXPECT_EQ(static_cast<long long>(bytes.size()), c.lengthAfter) << c.way;
            EXPECT_EQ(bytes.substr(124 + 2 * block), data.substr(2 * block, block)) << c.way;
            EXPECT_EQ(bytes.substr(124, 2 * block), dataOf(91, 0, 2 * block)) << c.way;
        }
        EXPECT_EQ(descriptorsOn(path), c.fileAfter ? 1 : 0) << c.way;
        unlink((path + ".old").c_str());
        ASSERT_EQ(mgr.delFile(id), 0);
        EXPECT_EQ(descriptorsOn(path), 0) << c.way;
    }
}

// The disk-write thread writes a download while another thread deletes its
// file and runs the second timer: every write either lands or finds no data
// to continue (the download then starts over); once the deletes stop, the
// download completes with exactly its bytes and its file is closed.
TEST_F(FileLocalMgrTest, DeletesAndTimersOnAnotherThreadMeetWritesOnlyBetweenThem) {
    const long long block = 8192;
    const long long size = 16 * block;
    const std::string id = resId(95);
    const std::string data = dataOf(95, 0, size);
    std::atomic<bool> deleting{true};
    std::atomic<int> deletes{0};
    std::thread other([&] {
        unsigned seconds = 1, tick = 0;
        while (deleting.load()) {
            mgr.delFile(id);
            mgr.onTimeout(seconds, tick);
            deletes.fetch_add(1);
        }
    });
    long long off = 0;
    int writes = 0;
    while (writes < 300 || deletes.load() < 300) {
        const long long r = mgr.writeData(id, data.data() + off, block, off, size, digest('a'));
        ++writes;
        if (r == block) {
            off = (off + block) % size;
        } else {
            EXPECT_EQ(r, kFileErrGap) << "at " << off;
            off = 0;
            if (r != kFileErrGap)
                break;
        }
    }
    deleting.store(false);
    other.join();
    for (off = 0; off < size; off += block)
        ASSERT_EQ(mgr.writeData(id, data.data() + off, block, off, size, digest('a')), block)
            << off;
    EXPECT_TRUE(mgr.checkFile(id, digest('a'), size));
    EXPECT_EQ(readWhole(mgr.getFilePath(id)).substr(124), data);
    EXPECT_EQ(descriptorsOn(mgr.getFilePath(id)), 0);
    EXPECT_EQ(mgr.openWriteCount(), 0u);
}

}  // namespace
}  // namespace zel_ru2d
