// Read path of the file cache: four threads read 1024-byte pieces of cached
// files through FileLocalMgr::readData, and in the same run through plain
// pread() of the same bytes of the same files from the page cache. The block
// cache has the node's size (two blocks per substream of the default limit
// of 100). Two working sets: one that fits in the block cache and one four
// times its size. Two orders: sequential per substream, as serving reads
// (100 substreams, 25 per thread, each reading its range in order, two
// pieces per turn like a send pass), and random pieces (the worst case).
// Prints pieces per second of both and their ratio (medians of five
// interleaved rounds) and the share of block reads that went to disk; for the
// sequential orders also the pieces per second of readers that hold their
// block as a substream does (one look-up per block).
// Writes its files into a temporary directory under /tmp (about 20 MiB) and
// removes them again; takes under a minute. An argument runs only the
// working sets whose name contains it ("4x", "random", ...), for profiling.

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cache/file_local_cache_mgr.h"
#include "cache/file_local_mgr.h"
#include "stats/store/stats_mgr.h"

using namespace zel_ru2d;
using Clock = std::chrono::steady_clock;

namespace {

const int kThreads = 4;
const long long kPiece = 1024;
const long long kHeadSize = 124;

struct Piece {
    int file;
    long long offset;
    int stream;  // the thread's substream reading it (sequential); -1 for random pieces
};

const int kSubstreamsPerThread = 25;

struct WorkingSet {
    const char* name;
    int files;
    long long fileSize;
    long long piecesPerThread;
    bool sequential;
};

std::string idOf(int n) {
    char buf[48];
    snprintf(buf, sizeof(buf), "%08x%032x", 0xbe000000u + n, n * 2654435761u);
    return buf;
}

// Each thread's pieces. Random: a random file, a piece-aligned offset in it.
// Sequential: the thread's substreams each start at a random piece of a
// random file and read on in order, two pieces each per turn (wrapping at
// the end of the file).
std::vector<std::vector<Piece>> makePieces(const WorkingSet& set) {
    std::vector<std::vector<Piece>> all(kThreads);
    const long long piecesPerFile = set.fileSize / kPiece;
    for (int t = 0; t < kThreads; ++t) {
        std::mt19937_64 random(1000 + t);
        if (!set.sequential) {
            for (long long i = 0; i < set.piecesPerThread; ++i) {
                const int f = static_cast<int>(random() % set.files);
                const long long k = static_cast<long long>(random() % piecesPerFile);
                all[t].push_back({f, k * kPiece, -1});
            }
            continue;
        }
        std::vector<Piece> at(kSubstreamsPerThread);
        int stream = 0;
        for (Piece& p : at) {
            p.file = static_cast<int>(random() % set.files);
            p.offset = static_cast<long long>(random() % piecesPerFile) * kPiece;
            p.stream = stream++;
        }
        while (static_cast<long long>(all[t].size()) < set.piecesPerThread) {
            for (Piece& p : at) {
                for (int i = 0; i < 2; ++i) {
                    all[t].push_back(p);
                    p.offset += kPiece;
                    if (p.offset >= set.fileSize)
                        p.offset = 0;
                }
            }
        }
    }
    return all;
}

template <class ReadOne>
double piecesPerSecond(const std::vector<std::vector<Piece>>& pieces,
                       ReadOne readOne,
                       long long* failed) {
    std::vector<long long> fails(kThreads, 0);
    std::vector<std::thread> threads;
    const auto t0 = Clock::now();
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            char buf[kPiece];
            for (const Piece& p : pieces[t]) {
                if (readOne(p, buf, t) != kPiece)
                    ++fails[t];
            }
        });
    }
    for (auto& th : threads)
        th.join();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    long long n = 0;
    for (const auto& v : pieces)
        n += static_cast<long long>(v.size());
    for (long long f : fails)
        *failed += f;
    return n / s;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    char tmpl[] = "/tmp/cache_read_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    const std::string root = std::string(tmpl) + "/";
    StatsMgr::create();

    const long long cacheBytes =
        FileLocalMgr::blockCacheBlocks(100) * FileLocalCacheMgr::kDefaultBlockSize;
    const int mib = 1 << 20;
    const int fitFiles = static_cast<int>(cacheBytes / 2 / mib);
    const int largeFiles = static_cast<int>(4 * cacheBytes / mib);
    const WorkingSet sets[] = {
        {"fits, sequential", fitFiles, mib, 200000, true},
        {"4x, sequential", largeFiles, mib, 200000, true},
        {"fits, random", fitFiles, mib, 200000, false},
        {"4x, random", largeFiles, mib, 100000, false},
    };
    printf(
        "1024-byte pieces, %d threads, block cache %lld KiB; working sets of 1 MiB files: %d "
        "(fits) and %d (4x the cache); pieces/s are medians of five interleaved rounds\n",
        kThreads, cacheBytes / 1024, fitFiles, largeFiles);
    printf("%-18s %16s %16s %16s %8s %8s\n", "working set", "readData /s", "held /s", "pread /s",
           "ratio", "misses");
    int status = 0;
    for (const WorkingSet& set : sets) {
        if (std::string(set.name).find(only) == std::string::npos)
            continue;
        FileLocalMgr mgr;
        mgr.init(root, 2);
        std::vector<int> fds;
        std::string data(static_cast<size_t>(set.fileSize), '\0');
        for (int f = 0; f < set.files; ++f) {
            for (long long i = 0; i < set.fileSize; ++i)
                data[static_cast<size_t>(i)] = static_cast<char>(i * 7 + f);
            const std::string id = idOf(f);
            for (long long off = 0; off < set.fileSize; off += 131072)
                mgr.writeData(id, data.data() + off, 131072, off, set.fileSize,
                              std::string(40, 'a'));
            fds.push_back(open(mgr.getFilePath(id).c_str(), O_RDONLY));
        }
        const auto pieces = makePieces(set);
        // The ids are made before the clock runs, as a caller keeps its own.
        std::vector<std::string> ids;
        for (int f = 0; f < set.files; ++f)
            ids.push_back(idOf(f));
        auto viaCache = [&](const Piece& p, char* buf, int) {
            unsigned elapsed = 0;
            return mgr.readData(ids[p.file], buf, kPiece, p.offset, elapsed);
        };
        // As a substream reads: each holds the block it reads (made after
        // the manager, so let go before it).
        std::vector<std::vector<FileLocalCacheMgr::BlockHold>> holds(kThreads);
        for (auto& h : holds)
            h = std::vector<FileLocalCacheMgr::BlockHold>(kSubstreamsPerThread);
        auto viaHold = [&](const Piece& p, char* buf, int t) {
            unsigned elapsed = 0;
            return mgr.readData(ids[p.file], buf, kPiece, p.offset, elapsed, &holds[t][p.stream]);
        };
        auto viaPread = [&](const Piece& p, char* buf, int) {
            return static_cast<long long>(pread(fds[p.file], buf, kPiece, kHeadSize + p.offset));
        };
        long long failed = 0;
        // Warm both: page cache and, where it fits, the block cache.
        piecesPerSecond(pieces, viaCache, &failed);
        piecesPerSecond(pieces, viaPread, &failed);
        std::vector<double> cache, held, plain;
        const uint32_t lookups0 = mgr.getCacheMgr()->getRequestCount();
        const uint32_t misses0 = mgr.getCacheMgr()->getMissCount();
        for (int round = 0; round < 5; ++round) {
            cache.push_back(piecesPerSecond(pieces, viaCache, &failed));
            if (set.sequential)
                held.push_back(piecesPerSecond(pieces, viaHold, &failed));
            plain.push_back(piecesPerSecond(pieces, viaPread, &failed));
            mgr.flushStats();
        }
        const double c = median(cache), p = median(plain);
        const uint32_t lookups = mgr.getCacheMgr()->getRequestCount() - lookups0;
        const uint32_t misses = mgr.getCacheMgr()->getMissCount() - misses0;
        const std::string h =
            set.sequential ? std::to_string(static_cast<long long>(median(held))) : "-";
        printf("%-18s %16.0f %16s %16.0f %8.2f %7.1f%%\n", set.name, c, h.c_str(), p, c / p,
               lookups != 0 ? 100.0 * misses / lookups : 0.0);
        if (failed != 0) {
            printf("  %lld pieces came back short\n", failed);
            status = 1;
        }
        for (int fd : fds)
            close(fd);
        for (int f = 0; f < set.files; ++f)
            mgr.delFile(idOf(f));
    }
    StatsMgr::release();
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    return status;
}
