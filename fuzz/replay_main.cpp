// Runs the fuzz target without libFuzzer, as a plain test: every file of the given
// directories, and every prefix of each (short and cut frames reach every decoder).
#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
    size_t files = 0;
    size_t runs = 0;
    for (int i = 1; i < argc; ++i) {
        DIR* d = opendir(argv[i]);
        if (d == nullptr) {
            std::fprintf(stderr, "cannot open %s\n", argv[i]);
            return 1;
        }
        while (dirent* ent = readdir(d)) {
            if (ent->d_name[0] == '.')
                continue;
            std::ifstream in(std::string(argv[i]) + "/" + ent->d_name, std::ios::binary);
            std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
            ++files;
            for (size_t n = 0; n <= bytes.size(); ++n) {
                std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + n);
                LLVMFuzzerTestOneInput(prefix.data(), prefix.size());
                ++runs;
            }
        }
        closedir(d);
    }
    std::printf("%zu files, %zu inputs\n", files, runs);
    return files > 0 ? 0 : 1;
}
