#pragma once
// The lab's task server (tests/lab/task_server.py) as a child process of a
// unit test: a free loopback port, answers queued on its command line, and
// the requests and results it recorded read back from its log (one JSON
// object per line). Test code only.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/source_dir.h"
#include "support/wait.h"

namespace zel_dizu_boce {
namespace test {

inline std::string makeTempDir() {
    char tmpl[] = "/tmp/boce_test_XXXXXX";
    const char* d = mkdtemp(tmpl);
    return d != nullptr ? d : "/tmp";
}

inline std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A self-signed certificate for "localhost", made by openssl at test time.
inline bool makeCertificate(const std::string& dir) {
    std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
        "-keyout " +
        dir + "/key.pem -out " + dir + "/cert.pem >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

class TaskServerProcess {
public:
    // `queue`: JSON texts of the answers, in order; `tls`: serve https.
    TaskServerProcess(const std::vector<std::string>& queue, bool tls = false)
        : m_dir(makeTempDir()) {
        if (tls && !makeCertificate(m_dir))
            return;
        const std::string server =
            std::string(zel_ru2d::support::sourceDir()) + "/tests/lab/task_server.py";
        std::vector<std::string> args = {ZEL_PYTHON, server,         "--port",
                                         "0",        "--ready-file", m_dir + "/ready",
                                         "--log",    m_dir + "/log"};
        if (tls) {
            args.insert(args.end(), {"--tls", m_dir + "/cert.pem", m_dir + "/key.pem"});
        }
        for (const std::string& q : queue) {
            args.push_back("--queue");
            args.push_back(q);
        }
        m_pid = fork();
        if (m_pid == 0) {
            std::vector<char*> argv;
            for (std::string& a : args)
                argv.push_back(&a[0]);
            argv.push_back(nullptr);
            freopen("/dev/null", "w", stdout);
            execv(argv[0], argv.data());
            _exit(127);
        }
        zel_ru2d::support::waitUntil(
            "the task server's ready file", [&] { return !readAll(m_dir + "/ready").empty(); },
            20000);
        m_port = atoi(readAll(m_dir + "/ready").c_str());
    }
    ~TaskServerProcess() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        std::system(("rm -rf " + m_dir).c_str());
    }
    bool ok() const { return m_port > 0; }
    int port() const { return m_port; }
    std::string base(const char* scheme = "http") const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(m_port) + "/";
    }
    // The log's lines (JSON objects) as text.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(readAll(m_dir + "/log"));
        std::string line;
        while (std::getline(in, line))
            out.push_back(line);
        return out;
    }
    const std::string& dir() const { return m_dir; }

private:
    std::string m_dir;
    pid_t m_pid = -1;
    int m_port = 0;
};

}  // namespace test
}  // namespace zel_dizu_boce
