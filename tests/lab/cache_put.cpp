// Lab tool: puts a complete cache file for a resource id into a cache
// directory, written by the node's own file cache, so that an end-to-end
// test can serve a file the node did not download itself.
//
//     cache_put <cache root> <40-hex resource id> <source file>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "cache/file_local_mgr.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: cache_put <cache root> <resource id> <source file>\n");
        return 2;
    }
    std::ifstream in(argv[3], std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    zel_ru2d::FileLocalMgr cache;
    if (!zel_ru2d::FileLocalMgr::isValidResId(argv[2]) || cache.init(argv[1], 2) != 0) {
        fprintf(stderr, "cache_put: bad resource id or cache root\n");
        return 1;
    }
    const long long size = static_cast<long long>(data.size());
    const std::string sha(40, 'a');
    for (long long off = 0; off < size; off += 65536) {
        long long n = size - off < 65536 ? size - off : 65536;
        if (cache.writeData(argv[2], data.data() + off, n, off, size, sha) != n) {
            fprintf(stderr, "cache_put: write failed at %lld\n", off);
            return 1;
        }
    }
    return cache.getFileSize(argv[2]) == size ? 0 : 1;
}
