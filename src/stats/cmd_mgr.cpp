#include "stats/cmd_mgr.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>

#include "base/log_file.h"
#include "base/num_str_convert.h"
#include "base/utils.h"

extern char** environ;

namespace zel_ru2d {

CmdMgr* CmdMgr::m_instance = nullptr;

CmdMgr* CmdMgr::create() {
    if (m_instance == nullptr)
        m_instance = new CmdMgr();
    return m_instance;
}

CmdMgr* CmdMgr::instance() {
    return m_instance;
}

void CmdMgr::release() {
    if (m_instance == nullptr)
        return;
    delete m_instance;
    m_instance = nullptr;
}

CmdMgr::CmdMgr() : XThread("CmdThread", kCycleMs, false), m_cmdQueue([this] { wakeUp(); }) {}

CmdMgr::~CmdMgr() {
    stopThread();
    mediaLog(0, TRANS_LOG_NOTICE, "%s [%s-%d] end of CmdMgr destruction",
             logLevelWord(TRANS_LOG_NOTICE), __FUNCTION__, __LINE__);
}

void CmdMgr::addCmdTask(const std::string& cmd) {
    if (cmd.empty()) {
        ZEL_LOG(0, TRANS_LOG_ERROR, "[cmd]", "addCmdTask cmdStr is empty");
        return;
    }
    ZEL_LOG(0, TRANS_LOG_NOTICE, "[cmd]", "addCmdTask cmdStr %s", cmd.c_str());
    m_cmdQueue.post(cmd);
}

void CmdMgr::onThreadRun(unsigned int) {
    // Drained before the take: a command queued after it wakes the next
    // cycle at once.
    resetWakeUpEvent();
    std::deque<std::string> taken = m_cmdQueue.takeAll();
    getIpRttLossInfo();
    for (const std::string& cmd : taken)
        runCommand(cmd);
}

void CmdMgr::runCommand(const std::string& cmd) {
    std::vector<std::string> fields = splitFields(cmd);
    uint32_t type = 0;
    if (!NumStrConvert::safeStrtoul(type, fields[0], 10))
        type = 0;
    if (type == 1) {
        // The debug-log upload would hand outside text (URL, file prefixes) to
        // tar and curl; nothing in the node asks for it, so it is not built.
        ZEL_LOG(0, TRANS_LOG_ERROR, "[cmd]", "cmdType %u (debug-log upload) not supported, dropped",
                type);
        return;
    }
    ZEL_LOG(0, TRANS_LOG_ERROR, "[cmd]", "cmdType %u not define", type);
}

std::vector<std::string> CmdMgr::splitFields(const std::string& cmd) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t bar = cmd.find('|', start);
        if (bar == std::string::npos) {
            fields.push_back(cmd.substr(start));
            return fields;
        }
        fields.push_back(cmd.substr(start, bar - start));
        start = bar + 1;
    }
}

CmdMgr::PingResult CmdMgr::parsePingOutput(const std::string& out) {
    PingResult r;
    const std::string marker = "received, ";
    size_t at = out.find(marker);
    if (at == std::string::npos)
        return r;
    const std::string rest = out.substr(at + marker.size());
    // The loss is the number right before the first "%": ping may put an
    // error count ("+10 errors, ") between "received, " and the loss, and
    // that count is not the loss. Without a "%", the whole rest is read as
    // the figure, which is 0 unless it starts with a number.
    size_t pct = rest.find('%');
    double loss = 0;
    if (pct == std::string::npos) {
        if (!NumStrConvert::safeStrtodouble(loss, rest))
            loss = 0;
    } else {
        size_t begin = pct;
        while (begin > 0 &&
               (isdigit(static_cast<unsigned char>(rest[begin - 1])) || rest[begin - 1] == '.'))
            --begin;
        if (begin == pct || !NumStrConvert::safeStrtodouble(loss, rest.substr(begin, pct - begin)))
            loss = 0;
    }
    // Also a "nan" or a negative figure, which the conversion accepts.
    if (!(loss >= 0))
        loss = 0;
    if (loss > 100.0)
        loss = 100.0;
    r.hasLoss = true;
    r.lossRate = static_cast<uint32_t>(loss * 100.0);

    size_t eq = rest.find(" = ", pct == std::string::npos ? 0 : pct);
    if (eq == std::string::npos)
        return r;
    // min/avg/max[/mdev] = a/b/c[/d] ms: the second figure is the average.
    size_t slash = rest.find('/', eq);
    if (slash == std::string::npos)
        return r;
    size_t next = rest.find('/', slash + 1);
    std::string avgText =
        rest.substr(slash + 1, next == std::string::npos ? std::string::npos : next - slash - 1);
    double avg = 0;
    if (!NumStrConvert::safeStrtodouble(avg, avgText) || avg < 0)
        avg = 0;
    r.hasRtt = true;
    r.rtt = avg >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(avg);
    return r;
}

bool CmdMgr::runTool(const std::vector<std::string>& argv, size_t maxBytes, std::string& output) {
    output.clear();
    if (argv.empty())
        return false;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Spawned, not forked: the child gets the pipe as its standard output
    // and nothing of this process's memory.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    close(fds[1]);
    char buf[1024];
    while (output.size() < maxBytes) {
        ssize_t n = read(fds[0], buf, std::min(sizeof(buf), maxBytes - output.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        output.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
}

void CmdMgr::getIpRttLossInfo() {
    const uint32_t ip = getTrackerAddr();
    if (ip == 0) {
        // Pinging 0.0.0.0 would measure the node itself.
        ZEL_LOG(0, TRANS_LOG_DEBUG, "[cmd]", "getIpRttLossInfo no tracker address, nothing pinged");
        return;
    }
    const std::string addr = Utils::ipToStringV2(ip);
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[cmd]", "exec %s -c 10 %s", m_pingTool.c_str(), addr.c_str());
    std::string output;
    if (!runTool({m_pingTool, "-c", "10", addr}, kMaxToolOutput, output))
        output.clear();
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[cmd]", "exec reslut %s", output.c_str());
    PingResult r = parsePingOutput(output);
    if (!r.hasLoss)
        return;
    m_sysLossRate.store(r.lossRate, std::memory_order_relaxed);
    if (!r.hasRtt)
        return;
    m_sysRtt.store(r.rtt, std::memory_order_relaxed);
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[cmd]", "getIpRttLossInfo ip %s lossRate %u rtt %u", addr.c_str(),
            r.lossRate, r.rtt);
}

}  // namespace zel_ru2d
