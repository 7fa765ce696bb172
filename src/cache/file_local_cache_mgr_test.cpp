#include "cache/file_local_cache_mgr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/peer_stats_id.h"
#include "base/run_log_test_util.h"
#include "base/utils.h"
#include "cache/file_local_errors.h"
#include "cache/file_local_test_util.h"
#include "support/wait.h"

namespace zel_ru2d {
namespace {

using cachetest::dataOf;
using cachetest::digest;
using cachetest::resId;
using cachetest::writeWhole;

class FileLocalCacheMgrTest : public ::testing::Test {
protected:
    // A cache file of `onDisk` of `size` data bytes; its path.
    std::string file(unsigned seed, long long size, long long onDisk = -1) {
        const std::string path = dir.path() + "/" + resId(seed);
        writeWhole(path, cachetest::headerBytes(resId(seed), digest('a'), size) +
                             dataOf(seed, 0, onDisk < 0 ? size : onDisk));
        return path;
    }

    static long long get(FileLocalCacheMgr& cache,
                         unsigned seed,
                         const std::string& path,
                         long long offset,
                         long long len,
                         std::string* out = nullptr) {
        std::string buf(static_cast<size_t>(std::max(len, 1LL)), '\0');
        const long long r = cache.getData(resId(seed), path, offset, &buf[0], len);
        if (out != nullptr)
            *out = buf.substr(0, r > 0 ? static_cast<size_t>(r) : 0);
        return r;
    }

    cachetest::TempDir dir;
};

// A cache whose every disk read, once done, runs afterRead (on the reading
// thread) before the block is filed: a test puts its event in that window.
class AfterDiskRead : public FileLocalCacheMgr {
public:
    AfterDiskRead() : FileLocalCacheMgr(32768, 67108864) {}
    long long getDataFromDisk(const std::string& id,
                              const std::string& path,
                              char* buf,
                              long long len,
                              long long offset) override {
        const long long r = FileLocalCacheMgr::getDataFromDisk(id, path, buf, len, offset);
        if (afterRead)
            afterRead();
        return r;
    }
    std::function<void()> afterRead;  // set before the reads start
};

TEST_F(FileLocalCacheMgrTest, APieceIsAssembledFromTheBlocksItSpans) {
    const std::string small = file(1, 40000);  // block 1 holds 7232 bytes
    const std::string even = file(2, 65536);   // ends exactly at a block boundary
    struct Case {
        const char* what;
        unsigned seed;
        long long offset, len;
        long long result;
        uint32_t lookups;
        std::vector<long long> blocksAfter;
    };
    const Case cases[] = {
        {"across blocks 0 and 1", 1, 32000, 1024, 1024, 2, {0, 1}},
        {"the last 100 bytes", 1, 39900, 100, 100, 1, {1}},
        {"running past the end: cut", 1, 39900, 200, 100, 1, {1}},
        {"the whole file", 1, 0, 40000, 40000, 2, {0, 1}},
        {"length 0", 1, 0, 0, 0, 0, {}},
        {"negative length", 1, 0, -5, 0, 0, {}},
        {"starting at the end of the data", 1, 40000, 10, 0, 1, {1}},
        {"starting past the data in its last block", 1, 40001, 10, kFileErrRead, 1, {1}},
        {"in a block wholly past the data", 1, 70000, 10, kFileErrRead, 1, {}},
        {"negative offset", 1, -1, 10, kFileErrRead, 0, {}},
        {"at the end of a file of whole blocks", 2, 65536, 1024, 0, 1, {2}},
        {"the last bytes of a file of whole blocks", 2, 65000, 1024, 536, 2, {1, 2}},
    };
    for (const Case& c : cases) {
        FileLocalCacheMgr cache(32768, 67108864);
        ASSERT_EQ(cache.init(), 0);
        std::string got;
        EXPECT_EQ(get(cache, c.seed, c.seed == 1 ? small : even, c.offset, c.len, &got), c.result)
            << c.what;
        if (c.result > 0) {
            EXPECT_EQ(got, dataOf(c.seed, c.offset, c.result)) << c.what;
        }
        EXPECT_EQ(cache.getRequestCount(), c.lookups) << c.what;
        EXPECT_EQ(cache.blockCount(), c.blocksAfter.size()) << c.what;
        for (long long b : c.blocksAfter)
            EXPECT_TRUE(cache.hasBlock(resId(c.seed), b)) << c.what << " block " << b;
    }
}

TEST_F(FileLocalCacheMgrTest, TheFirstReadOfABlockGoesToDiskTheNextOnesHit) {
    const std::string path = file(3, 40000);
    FileLocalCacheMgr cache(32768, 67108864);
    ASSERT_EQ(cache.init(), 0);
    EXPECT_EQ(cache.getCapacity(), 2048);
    EXPECT_EQ(cache.calCacheHitRate(), 0);

    std::string got;
    ASSERT_EQ(get(cache, 3, path, 39000, 1000, &got), 1000);
    EXPECT_EQ(got, dataOf(3, 39000, 1000));
    EXPECT_EQ(cache.getMissCount(), 1u);
    EXPECT_EQ(cache.stats().pending(PS_FILE_DISK_READ_COUNT), 1u);
    EXPECT_EQ(cache.stats().pending(PS_FILE_DISK_READ_SIZE), 7232u);
    EXPECT_EQ(
        cache.stats().pending(PS_DISK_READ_LE_100) + cache.stats().pending(PS_DISK_READ_GT_100),
        1u);
    EXPECT_EQ(cache.stats().pending(PS_FILE_CACHE_READ_COUNT), 0u);

    ASSERT_EQ(get(cache, 3, path, 32768, 1024, &got), 1024);
    EXPECT_EQ(got, dataOf(3, 32768, 1024));
    EXPECT_EQ(cache.getMissCount(), 1u);
    EXPECT_EQ(cache.stats().pending(PS_FILE_CACHE_READ_COUNT), 1u);
    EXPECT_EQ(cache.stats().pending(PS_FILE_CACHE_READ_SIZE), 7232u);
    EXPECT_EQ(cache.calCacheHitRate(), 50);
}

TEST_F(FileLocalCacheMgrTest, OnlyCompleteFilesAreServedAndCached) {
    std::string shortFile = dir.path() + "/short";
    writeWhole(shortFile, std::string(60, 'x'));
    std::string badMagic = file(4, 1000);
    {
        std::string b = cachetest::readWhole(badMagic);
        b[3] = 'V';
        writeWhole(badMagic, b);
    }
    struct Case {
        const char* what;
        std::string path;
        long long result;
    };
    const Case cases[] = {
        {"still downloading", file(5, 1000, 999), kFileErrIncomplete},
        {"header only", file(6, 1000, 0), kFileErrIncomplete},
        {"missing", dir.path() + "/none/" + resId(7), kFileErrOpen},
        {"damaged header", badMagic, kFileErrBadHead},
        {"shorter than a header", shortFile, kFileErrBadHead},
    };
    for (const Case& c : cases) {
        FileLocalCacheMgr cache(32768, 67108864);
        ASSERT_EQ(cache.init(), 0);
        EXPECT_EQ(get(cache, 5, c.path, 0, 100), c.result) << c.what;
        EXPECT_EQ(cache.blockCount(), 0u) << c.what;
    }
    FileLocalCacheMgr none(32768, 67108864);
    EXPECT_EQ(get(none, 5, file(8, 10), 0, 10), kFileErrNoObject) << "before init";
    FileLocalCacheMgr zero(0, 67108864);
    EXPECT_EQ(zero.init(), -1);
}

// The cache against a plain least-recently-used list, on a random sequence
// of reads over more blocks than it holds.
TEST_F(FileLocalCacheMgrTest, TheLeastRecentlyUsedBlockIsTheOneEvicted) {
    const long long block = 1024;
    const int capacity = 8;
    const std::string path = file(9, 24 * block);
    FileLocalCacheMgr cache(block, capacity * block);
    ASSERT_EQ(cache.init(), 0);

    // Loaded in order, block 0 used again: block 1 goes first.
    for (int b = 0; b < capacity; ++b)
        ASSERT_EQ(get(cache, 9, path, b * block, 10), 10);
    ASSERT_EQ(get(cache, 9, path, 0, 10), 10);
    ASSERT_EQ(get(cache, 9, path, capacity * block, 10), 10);
    EXPECT_TRUE(cache.hasBlock(resId(9), 0));
    EXPECT_FALSE(cache.hasBlock(resId(9), 1));
    EXPECT_EQ(cache.blockCount(), static_cast<size_t>(capacity));

    std::list<long long> model = {8, 0, 7, 6, 5, 4, 3, 2};  // most recent first
    std::mt19937 random(7);
    for (int i = 0; i < 3000; ++i) {
        // Mostly a hot few, sometimes anything: hits and evictions both.
        long long b = std::uniform_int_distribution<int>(0, 9)(random);
        if (random() % 4 == 0)
            b = std::uniform_int_distribution<int>(0, 23)(random);
        const uint32_t missesBefore = cache.getMissCount();
        std::string got;
        ASSERT_EQ(get(cache, 9, path, b * block + 100, 200, &got), 200);
        ASSERT_EQ(got, dataOf(9, b * block + 100, 200));

        auto at = std::find(model.begin(), model.end(), b);
        const bool modelHit = at != model.end();
        if (modelHit)
            model.erase(at);
        model.push_front(b);
        if (model.size() > static_cast<size_t>(capacity))
            model.pop_back();
        ASSERT_EQ(cache.getMissCount() == missesBefore, modelHit) << "read " << i << " block " << b;
    }
    for (long long b : model)
        EXPECT_TRUE(cache.hasBlock(resId(9), b)) << b;
}

// Once the cache is full every load reuses what an eviction let go of: the
// blocks of one file pushing out another's are found again by their own name
// and bytes, and the other's are gone.
TEST_F(FileLocalCacheMgrTest, BlocksLoadedInPlaceOfEvictedOnesAreFoundByTheirOwnName) {
    const long long block = 1024;
    const int capacity = 4;
    const std::string first = file(30, capacity * block);
    const std::string second = file(31, capacity * block);
    FileLocalCacheMgr cache(block, capacity * block);
    ASSERT_EQ(cache.init(), 0);
    for (const auto& [n, path] : {std::pair<int, std::string>{30, first}, {31, second}}) {
        for (int b = 0; b < capacity; ++b)
            ASSERT_EQ(get(cache, n, path, b * block, 10), 10);
    }
    const uint32_t misses = cache.getMissCount();
    for (int b = 0; b < capacity; ++b) {
        std::string got;
        ASSERT_EQ(get(cache, 31, second, b * block + 5, 100, &got), 100);
        EXPECT_EQ(got, dataOf(31, b * block + 5, 100)) << b;
        EXPECT_TRUE(cache.hasBlock(resId(31), b)) << b;
        EXPECT_FALSE(cache.hasBlock(resId(30), b)) << b;
    }
    EXPECT_EQ(cache.getMissCount(), misses);
    EXPECT_EQ(cache.blockCount(), static_cast<size_t>(capacity));
}

TEST_F(FileLocalCacheMgrTest, AShrunkCacheKeepsItsMostRecentBlocksAndIdleBlocksGo) {
    const long long block = 1024;
    const std::string path = file(12, 16 * block);
    FileLocalCacheMgr cache(block, 8 * block);
    ASSERT_EQ(cache.init(), 0);
    for (int b = 0; b < 8; ++b)
        ASSERT_EQ(get(cache, 12, path, b * block, 10), 10);
    ASSERT_EQ(get(cache, 12, path, 0, 10), 10);  // 0 is the most recent now
    cache.setCapacity(3);
    EXPECT_EQ(cache.getCapacity(), 3);
    EXPECT_EQ(cache.blockCount(), 3u);
    for (long long b : {0, 7, 6})
        EXPECT_TRUE(cache.hasBlock(resId(12), b)) << b;
    ASSERT_EQ(get(cache, 12, path, 9 * block, 10), 10);
    EXPECT_EQ(cache.blockCount(), 3u) << "the new size holds";
    EXPECT_FALSE(cache.hasBlock(resId(12), 6));

    // Idle for two seconds: released; one in use stays.
    EXPECT_EQ(cache.onSecond(2), 0u);
    EXPECT_EQ(cache.onSecond(2), 0u);
    ASSERT_EQ(get(cache, 12, path, 9 * block, 10), 10);
    EXPECT_EQ(cache.onSecond(2), 2u);
    EXPECT_TRUE(cache.hasBlock(resId(12), 9));
    EXPECT_EQ(cache.onSecond(2), 0u);
    EXPECT_EQ(cache.onSecond(2), 1u);
    EXPECT_EQ(cache.blockCount(), 0u);
}

// A read's time as the file manager takes it (its start tick in, the last
// tick out) is split by where each block came from: a block loaded from disk
// counts in the disk read time and its bucket, a block found in memory in
// the cache read time, never in the disk's. The clock moves a second while
// a load runs, so a load's share is plain.
TEST_F(FileLocalCacheMgrTest, LoadsAreTimedAsDiskReadsAndHitsAsCacheReads) {
    const std::string path = file(13, 40000);
    struct Path : FileLocalCacheMgr::FilePath {
        explicit Path(const std::string& p) : p(p) {}
        const std::string& path() const override { return p; }
        const std::string& p;
    } given(path);
    AfterDiskRead cache;
    ASSERT_EQ(cache.init(), 0);
    const uint32_t kLoadMs = 1000;
    const uint32_t offset0 = Utils::getTickOffset();
    cache.afterRead = [&] { Utils::setTickOffset(Utils::getTickOffset() + kLoadMs); };
    FileLocalStats& stats = cache.stats();
    std::string buf(1000, '\0');
    // As FileLocalMgr::readData reads: no load time asked for, the ticks.
    auto read = [&](long long offset) {
        FileLocalCacheMgr::ReadTicks ticks;
        ticks.start = Utils::getTickCount();
        EXPECT_EQ(cache.getData(resId(13), given, offset, &buf[0], 1000, nullptr, nullptr, &ticks),
                  1000);
        return ticks.last - ticks.start;
    };
    // A load (of block 1): its time is the disk's, over 100 ms.
    const uint32_t loaded = read(33000);
    EXPECT_GE(loaded, kLoadMs);
    EXPECT_EQ(stats.pending(PS_FILE_DISK_READ_TIME), loaded);
    EXPECT_EQ(stats.pending(PS_DISK_READ_GT_100), 1u);
    EXPECT_EQ(stats.pending(PS_DISK_READ_LE_100), 0u);
    EXPECT_EQ(stats.pending(PS_FILE_CACHE_READ_COUNT), 0u);
    EXPECT_EQ(stats.pending(PS_FILE_CACHE_READ_TIME), 0u);
    // A hit: its time is the cache's; the disk's figures stay.
    const uint32_t hit = read(34000);
    EXPECT_LT(hit, kLoadMs);
    EXPECT_EQ(stats.pending(PS_FILE_CACHE_READ_COUNT), 1u);
    EXPECT_EQ(stats.pending(PS_FILE_CACHE_READ_TIME), hit);
    EXPECT_EQ(stats.pending(PS_FILE_DISK_READ_COUNT), 1u);
    EXPECT_EQ(stats.pending(PS_FILE_DISK_READ_TIME), loaded);
    // One read across a block loaded (0) and then one in memory (1): each
    // block's time goes to its own figure (the hit's not from the read's
    // start), and the two make the read's.
    const uint64_t cache0 = stats.pending(PS_FILE_CACHE_READ_TIME);
    const uint64_t disk0 = stats.pending(PS_FILE_DISK_READ_TIME);
    const uint32_t both = read(32000);
    const uint64_t diskPart = stats.pending(PS_FILE_DISK_READ_TIME) - disk0;
    const uint64_t cachePart = stats.pending(PS_FILE_CACHE_READ_TIME) - cache0;
    EXPECT_GE(diskPart, kLoadMs);
    EXPECT_LT(cachePart, kLoadMs);
    EXPECT_EQ(diskPart + cachePart, both);
    EXPECT_EQ(stats.pending(PS_FILE_CACHE_READ_COUNT), 2u);
    EXPECT_EQ(stats.pending(PS_FILE_DISK_READ_COUNT), 2u);
    EXPECT_EQ(stats.pending(PS_DISK_READ_GT_100), 2u);
    Utils::setTickOffset(offset0);
}

// A hold serves only the block it holds, of the file it was taken for (ids
// of any length); a read elsewhere moves it, looking the block up once; a
// drop of any file sends it back to the table; a read through it counts as
// a hit of the cache.
TEST_F(FileLocalCacheMgrTest, AHoldServesOnlyItsOwnBlockOfItsOwnFile) {
    const long long size = 3 * 32768;
    const std::string longId = resId(21) + "0123456789";  // past the hold's own room
    const std::string paths[] = {file(20, size), file(21, size), dir.path() + "/long"};
    writeWhole(paths[2],
               cachetest::headerBytes(resId(22), digest('a'), size) + dataOf(22, 0, size));
    const std::string ids[] = {resId(20), resId(21), longId};
    const unsigned seeds[] = {20, 21, 22};
    FileLocalCacheMgr cache(32768, 67108864);
    ASSERT_EQ(cache.init(), 0);
    FileLocalCacheMgr::BlockHold hold;
    struct Step {
        int file;
        long long offset;
        uint32_t lookups;  // table look-ups the read makes
        bool load;         // and whether it loads from disk
    };
    const Step steps[] = {
        {0, 0, 1, true},          {0, 1024, 0, false},  {0, 31744, 0, false},  // block 0, held
        {1, 1024, 1, true},       {0, 2048, 1, false},                         // another file
        {0, 32768 + 10, 1, true}, {0, 40000, 0, false},                        // the next block
        {0, 30000, 1, false},                                                  // back to block 0
        {2, 0, 1, true},          {2, 500, 0, false},   {0, 500, 1, false},    // a long id
        {2, 33000, 1, true},      {2, 34000, 0, false},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(testing::Message() << "file " << st.file << " offset " << st.offset);
        const uint32_t lookups0 = cache.getLookupCount();
        const uint32_t misses0 = cache.getMissCount();
        const uint64_t hits0 = cache.stats().pending(PS_FILE_CACHE_READ_COUNT);
        std::string buf(1000, '\0');
        ASSERT_EQ(
            cache.getData(ids[st.file], paths[st.file], st.offset, &buf[0], 1000, nullptr, &hold),
            1000);
        EXPECT_EQ(buf, dataOf(seeds[st.file], st.offset, 1000));
        EXPECT_EQ(cache.getLookupCount() - lookups0, st.lookups);
        EXPECT_EQ(cache.getMissCount() - misses0, st.load ? 1u : 0u);
        EXPECT_EQ(cache.stats().pending(PS_FILE_CACHE_READ_COUNT) - hits0, st.load ? 0u : 1u);
        EXPECT_TRUE(hold.covers(st.offset));
    }
    // A drop, of another file too, makes the next read look again.
    cache.dropFile(resId(20));
    const uint32_t lookups0 = cache.getLookupCount();
    std::string buf(1000, '\0');
    ASSERT_EQ(cache.getData(ids[2], paths[2], 35000, &buf[0], 1000, nullptr, &hold), 1000);
    EXPECT_EQ(buf, dataOf(22, 35000, 1000));
    EXPECT_EQ(cache.getLookupCount() - lookups0, 1u);
    hold.release();
    EXPECT_FALSE(hold.held());
}

TEST_F(FileLocalCacheMgrTest, DroppingAFileForgetsItsBlocksOnly) {
    const std::string a = file(10, 100000);
    const std::string b = file(11, 100000);
    FileLocalCacheMgr cache(32768, 67108864);
    ASSERT_EQ(cache.init(), 0);
    ASSERT_EQ(get(cache, 10, a, 0, 100000), 100000);
    ASSERT_EQ(get(cache, 11, b, 0, 100000), 100000);
    ASSERT_EQ(cache.blockCount(), 8u);
    cache.dropFile(resId(10));
    EXPECT_EQ(cache.blockCount(), 4u);
    EXPECT_FALSE(cache.hasBlock(resId(10), 0));
    EXPECT_TRUE(cache.hasBlock(resId(11), 3));
    cache.dropFile(resId(12));
    EXPECT_EQ(cache.blockCount(), 4u);
}

TEST_F(FileLocalCacheMgrTest, ARangePastTheDataIsCutOrRefusedWithItsLogLines) {
    const std::string path = file(12, 40000);
    logtest::RunLogCapture log;
    ASSERT_TRUE(log.ok());
    {
        FileLocalCacheMgr cache(32768, 67108864);
        ASSERT_EQ(cache.init(), 0);
        EXPECT_EQ(get(cache, 12, path, 39900, 200), 100);
        EXPECT_EQ(get(cache, 12, path, 70000, 10), kFileErrRead);
    }
    const std::string text = log.finish();
    const std::string key = resId(12) + "_1";
    EXPECT_NE(text.find("msg:get data out of range|key:" + key +
                        "|start:32768|end:65535|itemReadStart:7132|itemReadSize:200|"
                        "itemDataSize:7232|itemReadEnd:7331"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("msg:get data out of range|key:" + key +
                        "|start:32768|end:65535|readStart:7132|changeReadEnd:7231|"
                        "itemDataSize:7232|changereadSize:100"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("ERROR [getData-"), std::string::npos) << text;
    EXPECT_NE(text.find("msg:getDataFromDisk fail|key:" + resId(12) + "_2|resId:" + resId(12) +
                        "|filePath:" + path + "|start:65536|size:32768|readLen:-20014"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("|msg:read cache|totalreadcount:1|diskereadcount:1|rangeStart:39900|"
                        "dataLen:200|readLen:100"),
              std::string::npos)
        << text;
}

// The file is replaced (and its blocks dropped) while a reader is loading a
// block of the old one: that reader gets the old bytes, but they are not
// kept, so the next read serves the new file.
TEST_F(FileLocalCacheMgrTest, ABlockLoadedWhileItsFileIsReplacedIsNotKept) {
    const std::string path = file(13, 5000);
    AfterDiskRead cache;
    ASSERT_EQ(cache.init(), 0);
    bool replaced = false;
    cache.afterRead = [&] {
        if (replaced)
            return;
        replaced = true;
        writeWhole(path,
                   cachetest::headerBytes(resId(13), digest('a'), 5000) + dataOf(14, 0, 5000));
        cache.dropFile(resId(13));
    };
    std::string got;
    ASSERT_EQ(get(cache, 13, path, 0, 5000, &got), 5000);
    EXPECT_EQ(got, dataOf(13, 0, 5000)) << "the load under way serves what it read";
    EXPECT_FALSE(cache.hasBlock(resId(13), 0));
    ASSERT_EQ(get(cache, 13, path, 0, 5000, &got), 5000);
    EXPECT_EQ(got, dataOf(14, 0, 5000));
}

// Readers copy from blocks that other readers' loads evict at the same time,
// while whole files are dropped (and their kept descriptors closed): every
// byte they get is the file's own, and no buffer or descriptor is used after
// it is freed (run under ASan and TSan).
TEST_F(FileLocalCacheMgrTest, ReadersEvictionsAndDropsRaceSafely) {
    const long long block = 4096;
    const int files = 4;
    const long long size = 40 * block + 123;
    std::vector<std::string> paths, contents;
    for (int f = 0; f < files; ++f) {
        paths.push_back(file(20 + f, size));
        contents.push_back(dataOf(20 + f, 0, size));
    }
    // Files opened for every load, kept in turn by two, or all kept.
    for (size_t openFiles : {size_t{0}, size_t{2}, size_t{files}}) {
        FileLocalCacheMgr cache(block, 16 * block);
        ASSERT_EQ(cache.init(), 0);
        cache.setOpenFileLimit(openFiles);

        std::atomic<bool> readersDone{false};
        std::atomic<int> bad{0};
        std::vector<std::thread> readers;
        for (int t = 0; t < 4; ++t) {
            readers.emplace_back([&, t] {
                std::mt19937 random(100 + t);
                std::string buf(3 * block, '\0');
                for (int i = 0; i < 1500; ++i) {
                    const int f = random() % files;
                    // Mostly within a few hot blocks, so hits and loads mix.
                    const long long offset = (random() % 3 == 0)
                                                 ? static_cast<long long>(random() % size)
                                                 : static_cast<long long>(random() % (3 * block));
                    const long long len = 1 + random() % (2 * block);
                    const long long r =
                        cache.getData(resId(20 + f), paths[f], offset, &buf[0], len);
                    const long long want = std::min(len, size - offset);
                    if (r != want ||
                        buf.compare(0, static_cast<size_t>(r), contents[f],
                                    static_cast<size_t>(offset), static_cast<size_t>(r)) != 0)
                        bad.fetch_add(1);
                }
            });
        }
        std::thread dropper([&] {
            std::mt19937 random(5);
            for (int drops = 0; drops < 300 && !readersDone.load(); ++drops) {
                cache.dropFile(resId(20 + random() % files));
                for (int i = 0; i < 20; ++i)
                    std::this_thread::yield();
            }
        });
        for (auto& t : readers)
            t.join();
        readersDone = true;
        dropper.join();
        EXPECT_EQ(bad.load(), 0) << openFiles << " files kept open";
        EXPECT_LE(cache.blockCount(), 16u);
        EXPECT_LE(cache.openFileCount(), openFiles);
    }
}

// Two readers that miss the same block at the same time both load it and
// serve their own copy; the table keeps one.
TEST_F(FileLocalCacheMgrTest, TwoReadersMissingTheSameBlockEachServeAndOneCopyIsKept) {
    std::mutex lock;
    std::condition_variable changed;
    int loading = 0;
    bool bothIn = false;
    const std::string path = file(70, 3 * 32768);
    AfterDiskRead cache;
    ASSERT_EQ(cache.init(), 0);
    cache.afterRead = [&] {
        std::unique_lock<std::mutex> hold(lock);
        ++loading;
        changed.notify_all();
        // Both loads under way before either is filed (or the deadline,
        // should one reader wait for the other).
        bothIn = changed.wait_for(hold, std::chrono::milliseconds(support::scaledMs(10000)),
                                  [&] { return loading == 2; });
    };
    cache.setOpenFileLimit(4);
    std::string got[2];
    {
        support::JoiningThread a([&] { get(cache, 70, path, 32768 + 10, 500, &got[0]); });
        support::JoiningThread b([&] { get(cache, 70, path, 32768 + 600, 500, &got[1]); });
    }
    EXPECT_TRUE(bothIn);
    EXPECT_EQ(got[0], dataOf(70, 32768 + 10, 500));
    EXPECT_EQ(got[1], dataOf(70, 32768 + 600, 500));
    EXPECT_EQ(cache.getMissCount(), 2u);
    EXPECT_EQ(cache.blockCount(), 1u);
    EXPECT_EQ(cache.openFileCount(), 1u);
    std::string again;
    EXPECT_EQ(get(cache, 70, path, 32768, 100, &again), 100);
    EXPECT_EQ(cache.getMissCount(), 2u) << "a hit on the block kept";
}

}  // namespace
}  // namespace zel_ru2d
