// Read path of the file cache: four threads read 1024-byte pieces of cached
// files through FileLocalMgr::readData, and in the same run through plain
// pread() of the same bytes of the same files from the page cache. Two
// working sets: one that fits in the 64 MiB block cache and one larger than
// it. Prints pieces per second of both and their ratio (medians of five
// interleaved rounds). Writes its files into a temporary directory under
// /tmp (about 100 MiB) and removes them again; takes under a minute.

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
};

struct WorkingSet {
    const char* name;
    int files;
    long long fileSize;
    long long piecesPerThread;
};

std::string idOf(int n) {
    char buf[48];
    snprintf(buf, sizeof(buf), "%08x%032x", 0xbe000000u + n, n * 2654435761u);
    return buf;
}

// Each thread's pieces: a random file, a piece-aligned offset in it, as
// peers' substreams ask for them.
std::vector<std::vector<Piece>> makePieces(const WorkingSet& set) {
    std::vector<std::vector<Piece>> all(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        std::mt19937_64 random(1000 + t);
        for (long long i = 0; i < set.piecesPerThread; ++i) {
            const int f = static_cast<int>(random() % set.files);
            const long long k = static_cast<long long>(random() % (set.fileSize / kPiece));
            all[t].push_back({f, k * kPiece});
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
                if (readOne(p, buf) != kPiece)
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

int main() {
    char tmpl[] = "/tmp/cache_read_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    const std::string root = std::string(tmpl) + "/";
    StatsMgr::create();

    const WorkingSet sets[] = {
        {"16 MiB (fits)", 16, 1 << 20, 400000},
        {"96 MiB (larger)", 48, 2 << 20, 100000},
    };
    printf("1024-byte pieces, %d threads; pieces/s are medians of five interleaved rounds\n",
           kThreads);
    printf("%-18s %16s %16s %8s\n", "working set", "readData /s", "pread /s", "ratio");
    int status = 0;
    for (const WorkingSet& set : sets) {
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
        auto viaCache = [&](const Piece& p, char* buf) {
            unsigned elapsed = 0;
            return mgr.readData(idOf(p.file), buf, kPiece, p.offset, elapsed);
        };
        auto viaPread = [&](const Piece& p, char* buf) {
            return static_cast<long long>(pread(fds[p.file], buf, kPiece, kHeadSize + p.offset));
        };
        long long failed = 0;
        // Warm both: page cache and, where it fits, the block cache.
        piecesPerSecond(pieces, viaCache, &failed);
        piecesPerSecond(pieces, viaPread, &failed);
        std::vector<double> cache, plain;
        for (int round = 0; round < 5; ++round) {
            cache.push_back(piecesPerSecond(pieces, viaCache, &failed));
            plain.push_back(piecesPerSecond(pieces, viaPread, &failed));
            mgr.flushStats();
        }
        const double c = median(cache), p = median(plain);
        printf("%-18s %16.0f %16.0f %8.2f\n", set.name, c, p, c / p);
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
