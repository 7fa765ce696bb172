// The upload speed test's accuracy: the whole test (documents, five nearest
// servers, latency, three 15 MiB uploads) against the lab's speed-test service
// on loopback (tests/lab/speedtest_service.py: nginx and the upload sink),
// with the sink held to 20, 100 and 400 Mbit/s. For each rate it prints the
// test's upload and interface (lo) figures beside the rate the sink measured
// in the same run, and the upload figure's distance from it (target: 5 %).
// kbit/s are of 1024 bits, as the box counts them.
//
//   tests/lab/netns-run build/release/lab-hosts -- build/release/bench/speedtest_bench [Mbit/s...]
//
// Needs nginx and 127.0.0.21 on loopback (any Linux routes 127/8 there). In
// the lab's namespace loopback is the bench's own: on the machine's shared
// loopback the interface figure counts everyone's traffic. Exit status 1 when
// an upload figure is missing or more than 5 % off.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fleetprobe/routerstat/speedtest.h"

namespace fs = std::filesystem;
using zel_ru2d::fleetprobe::Speedtest;
using zel_ru2d::fleetprobe::SpeedtestSetup;

namespace {

const char* const kAddr = "127.0.0.21";
const int kPort = 8481;

// The service as a child process whose output lines are read from a pipe.
class Service {
public:
    Service(const std::string& dir, double mbit) {
        int fds[2];
        if (pipe(fds) != 0) {
            perror("pipe");
            exit(1);
        }
        m_pid = fork();
        if (m_pid == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            std::string script = std::string(ZEL_SOURCE_DIR) + "/tests/lab/speedtest_service.py";
            std::string rate = std::to_string(mbit);
            std::string port = std::to_string(kPort);
            execl(ZEL_PYTHON, ZEL_PYTHON, script.c_str(), "--addr", kAddr, "--port", port.c_str(),
                  "--rate-mbit", rate.c_str(), "--dir", dir.c_str(), static_cast<char*>(nullptr));
            perror("exec");
            _exit(127);
        }
        close(fds[1]);
        m_out = fdopen(fds[0], "r");
    }
    ~Service() {
        kill(m_pid, SIGTERM);
        int status = 0;
        waitpid(m_pid, &status, 0);
        fclose(m_out);
    }
    // The next line that starts with `prefix`; empty when the service ended.
    std::string line(const char* prefix) {
        char buf[512];
        while (fgets(buf, sizeof(buf), m_out) != nullptr) {
            if (strncmp(buf, prefix, strlen(prefix)) == 0)
                return buf;
        }
        return "";
    }

private:
    pid_t m_pid = -1;
    FILE* m_out = nullptr;
};

// Runs fn with the test's own output (libcurl's trace, progress lines, the
// sink's replies) sent to a file instead of the terminal.
template <class F>
void quietly(const std::string& file, F fn) {
    fflush(stdout);
    fflush(stderr);
    int saved1 = dup(1);
    int saved2 = dup(2);
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
    fn();
    fflush(stdout);
    fflush(stderr);
    dup2(saved1, 1);
    dup2(saved2, 2);
    close(saved1);
    close(saved2);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<double> rates;
    for (int i = 1; i < argc; ++i)
        rates.push_back(atof(argv[i]));
    if (rates.empty())
        rates = {20, 100, 400};
    fs::path top = fs::temp_directory_path() / ("speedtest_bench_" + std::to_string(getpid()));
    fs::create_directories(top);
    printf("%10s %14s %14s %14s %9s %8s\n", "held Mbit", "sink kbit/s", "upload kbit/s",
           "NIC kbit/s", "upload %", "max st ms");
    int worst = 0;
    for (double mbit : rates) {
        fs::path dir = top / std::to_string(static_cast<int>(mbit));
        fs::create_directories(dir / "box");
        Service service((dir / "service").string(), mbit);
        if (service.line("speedtest service ready").empty()) {
            fprintf(stderr, "the service did not start (nginx?)\n");
            return 1;
        }
        SpeedtestSetup setup;
        setup.directory = (dir / "box").string();
        setup.configHost = std::string(kAddr) + ":" + std::to_string(kPort);
        setup.listHost = setup.configHost;
        Speedtest test(setup);
        test.setNICname("lo");
        quietly((dir / "test-output.txt").string(), [&] { test.runTest(); });
        double upload = 0, nic = 0;
        test.getAndResetSpeedtestResult(upload, nic);
        std::string sink = service.line("sink:");
        double sinkKbps = 0;
        const char* at = strstr(sink.c_str(), "kbit/s ");
        if (at != nullptr)
            sinkKbps = atof(at + 7);
        double off = sinkKbps > 0 ? (upload - sinkKbps) / sinkKbps * 100 : 0;
        printf("%10.0f %14.0f %14.0f %14.0f %+8.1f%% %8lld%s\n", mbit, sinkKbps, upload, nic, off,
               static_cast<long long>(test.lastMaxStartTransferMs()),
               test.lastErrorThreads() != 0 ? "  (uploads failed)"
               : upload == 0                ? "  (no result: start-transfer gate)"
                                            : "");
        if (upload == 0 || std::fabs(off) > 5)
            worst = 1;
    }
    fs::remove_all(top);
    return worst;
}
