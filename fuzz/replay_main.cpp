// Runs the fuzz target without libFuzzer, as a plain test: every file of the given
// directories, and every prefix of each (short and cut frames reach every decoder).
//
//   <replay> [--shard=K/N] DIR...
//
// With --shard, only every N-th input from the K-th on (inputs counted over the files in
// name order, prefixes in length order): N such runs share one corpus's work evenly, so
// each is a ctest of its own that a busy machine finishes well within its time-out.
#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// "--shard=K/N" with 0 <= K < N; false for anything else.
bool parseShard(const char* arg, unsigned long& k, unsigned long& n) {
    const char* prefix = "--shard=";
    if (std::strncmp(arg, prefix, std::strlen(prefix)) != 0)
        return false;
    char* end = nullptr;
    k = std::strtoul(arg + std::strlen(prefix), &end, 10);
    if (end == nullptr || *end != '/')
        return false;
    const char* rest = end + 1;
    n = std::strtoul(rest, &end, 10);
    return end != rest && *end == '\0' && n > 0 && k < n;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned long shard = 0;
    unsigned long shards = 1;
    int first = 1;
    if (argc > 1 && std::strncmp(argv[1], "--", 2) == 0) {
        if (!parseShard(argv[1], shard, shards)) {
            std::fprintf(stderr, "bad option %s (--shard=K/N, 0 <= K < N)\n", argv[1]);
            return 2;
        }
        first = 2;
    }
    size_t files = 0;
    size_t runs = 0;
    unsigned long long input = 0;
    for (int i = first; i < argc; ++i) {
        DIR* d = opendir(argv[i]);
        if (d == nullptr) {
            std::fprintf(stderr, "cannot open %s\n", argv[i]);
            return 1;
        }
        std::vector<std::string> names;
        while (dirent* ent = readdir(d)) {
            if (ent->d_name[0] != '.')
                names.push_back(ent->d_name);
        }
        closedir(d);
        // Name order: every shard counts the inputs the same way.
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            std::ifstream in(std::string(argv[i]) + "/" + name, std::ios::binary);
            std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
            ++files;
            for (size_t n = 0; n <= bytes.size(); ++n) {
                if (input++ % shards != shard)
                    continue;
                std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + n);
                LLVMFuzzerTestOneInput(prefix.data(), prefix.size());
                ++runs;
            }
        }
    }
    std::printf("%zu files, %zu inputs\n", files, runs);
    return files > 0 && runs > 0 ? 0 : 1;
}
