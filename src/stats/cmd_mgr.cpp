#include "stats/cmd_mgr.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "base/log_file.h"
#include "base/num_str_convert.h"
#include "base/utils.h"
#include "core/node/sdk_info.h"
#include "http/url.h"
#include "stats/store/transfer_log_field.h"

extern char** environ;

namespace zel_ru2d {

namespace {

// Starts argv[0], looked up on PATH, with the arguments and no shell; -1 when
// it could not start. Spawned, not forked: the child gets nothing of this
// process's memory.
pid_t spawnTool(const std::vector<std::string>& argv, const posix_spawn_file_actions_t* actions) {
    if (argv.empty())
        return -1;
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], actions, nullptr, args.data(), environ) != 0)
        return -1;
    return pid;
}

void reapTool(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Runs a tool with the process's own standard output and error and waits for
// it; its exit status is not looked at.
void runToolToEnd(const std::vector<std::string>& argv) {
    const pid_t pid = spawnTool(argv, nullptr);
    if (pid > 0)
        reapTool(pid);
}

bool isControlByte(unsigned char c) {
    return c < 0x20 || c == 0x7f;
}

// Why a prefix field cannot stay part of one file name, or null: "/" would
// lead to another directory, and a NUL or control byte has no place in a
// name or in a log line.
const char* namePartFault(const std::string& field) {
    for (char c : field) {
        if (c == '/')
            return "holds '/'";
        if (isControlByte(static_cast<unsigned char>(c)))
            return "holds a NUL or a control character";
    }
    return nullptr;
}

// Why the log-file prefix cannot be used, or null. It picks files of the log
// directory by the start of their names: a leading "." would reach the dot
// entries (".." is the directory above) and hidden files, an empty prefix
// would take every file. A leading "-" is a name like any other: the files
// reach tar as the directory's path, "/" and the name, never first.
const char* logPrefixFault(const std::string& field) {
    if (field.empty())
        return "is empty";
    if (field[0] == '.')
        return "starts with '.'";
    return namePartFault(field);
}

// An http:// or https:// URL with no blank, NUL or control character: curl
// takes it as the one URL it posts to, never as an option or another scheme.
bool isUploadUrl(const std::string& url) {
    if (strncasecmp(url.c_str(), "http://", 7) != 0 && strncasecmp(url.c_str(), "https://", 8) != 0)
        return false;
    for (char c : url) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (b == ' ' || isControlByte(b))
            return false;
    }
    return true;
}

// The query value: every byte but the unreserved ones as %XX, so that no "&",
// "#", "?" or blank of the archive's name changes the URL.
std::string escapeQueryValue(const std::string& value) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : value) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (isalnum(b) || b == '-' || b == '.' || b == '_' || b == '~') {
            out += c;
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        }
    }
    return out;
}

// curl's form value for a file: the name in double quotes (with '"' and '\'
// escaped), so that a ";", "," or blank in it stays part of the name instead
// of starting curl's own parameters or a list of files.
std::string curlFileField(const std::string& name) {
    std::string out = "filename=@\"";
    for (char c : name) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// The argument vector as a shell would need it to do the same: an argument
// with anything but plain characters in single quotes. For the run log only.
std::string renderArgv(const std::vector<std::string>& argv) {
    std::string out;
    for (const std::string& a : argv) {
        if (!out.empty())
            out += ' ';
        bool plain = !a.empty();
        for (char c : a) {
            const unsigned char b = static_cast<unsigned char>(c);
            if (!isalnum(b) && std::string("_@%+=:,./-").find(c) == std::string::npos)
                plain = false;
        }
        if (plain) {
            out += a;
            continue;
        }
        out += '\'';
        for (char c : a) {
            if (c == '\'')
                out += "'\\''";
            else
                out += c;
        }
        out += '\'';
    }
    return out;
}

// The files of dir whose names begin with prefix, as dir + "/" + name in
// byte order. Matched here, not by a shell pattern: every character of the
// prefix stands for itself. A prefix never starts with ".", so neither the
// dot entries nor hidden files can match, as with the shell's pattern.
std::vector<std::string> filesWithPrefix(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.empty() ? "/" : dir.c_str());
    if (d == nullptr)
        return names;
    while (struct dirent* e = readdir(d)) {
        if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0)
            names.push_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (std::string& name : names)
        name = dir + "/" + name;
    return names;
}

}  // namespace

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
    // Field 1 of an upload command is a URL, whose user information (a
    // password) must not reach the run log. The text is escaped: a line end
    // in it would forge run-log lines, a NUL cut the line short.
    std::vector<std::string> fields = splitFields(cmd);
    std::string shown = cmd;
    if (fields.size() > 1) {
        fields[1] = urlForLog(fields[1]);
        shown = fields[0];
        for (size_t i = 1; i < fields.size(); ++i)
            shown += "|" + fields[i];
    }
    ZEL_LOG(0, TRANS_LOG_NOTICE, "[cmd]", "addCmdTask cmdStr %s", escapeLogText(shown).c_str());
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
        reportDebugLog(fields);
        return;
    }
    ZEL_LOG(0, TRANS_LOG_ERROR, "[cmd]", "cmdType %u not define", type);
}

void CmdMgr::reportDebugLog(const std::vector<std::string>& fields) {
    if (fields.size() < 4) {
        ZEL_LOG(0, TRANS_LOG_ERROR, "[cmd]",
                "reportDebugLog needs url, log prefix and archive prefix: %zu fields, dropped",
                fields.size());
        return;
    }
    const std::string& url = fields[1];
    const std::string& logPrefix = fields[2];
    const std::string& archivePrefix = fields[3];
    if (!isUploadUrl(url)) {
        ZEL_LOG(0, TRANS_LOG_ERROR, "[cmd]",
                "reportDebugLog url is not http:// or https:// without blanks and control "
                "characters, dropped");
        return;
    }
    if (const char* fault = logPrefixFault(logPrefix)) {
        ZEL_LOG(0, TRANS_LOG_ERROR, "[cmd]", "reportDebugLog log file prefix %s, dropped", fault);
        return;
    }
    // The archive's name is this prefix, "_", the MAC, "_", the seconds and
    // ".tar.gz", a file of the working directory: tar gets it as "./" and the
    // name, curl inside filename=@"...", so an empty prefix or one that starts
    // with "-" or "." is still only a name (never ".", ".." or curl's "-" for
    // standard input, with that tail); only what leaves one name is refused.
    if (const char* fault = namePartFault(archivePrefix)) {
        ZEL_LOG(0, TRANS_LOG_ERROR, "[cmd]", "reportDebugLog archive prefix %s, dropped", fault);
        return;
    }
    SdkInfo* sdk = SdkInfo::instance();
    if (sdk == nullptr) {
        ZEL_LOG(0, TRANS_LOG_ERROR, "[cmd]", "reportDebugLog no node identity yet, dropped");
        return;
    }
    const std::string logDir = sdk->getLogPath();
    std::string mac = sdk->getMacAddr();
    mac.erase(std::remove(mac.begin(), mac.end(), ':'), mac.end());

    // In the working directory, as a name without a directory part.
    char seconds[16];
    snprintf(seconds, sizeof(seconds), "%u", static_cast<unsigned>(time(nullptr)));
    const std::string archive = archivePrefix + "_" + mac + "_" + seconds + ".tar.gz";

    // "./": tar would take a name with a ":" in it for host:file, a remote
    // archive reached through a remote shell, and one that starts with "-"
    // for an option.
    std::vector<std::string> tar = {"tar", "zcvf", "./" + archive};
    std::vector<std::string> logs = filesWithPrefix(logDir, logPrefix);
    if (logs.empty()) {
        // What an unmatched shell pattern leaves: the pattern itself, which
        // tar fails to find.
        logs.push_back(logDir + "/" + logPrefix + "*");
    }
    tar.insert(tar.end(), logs.begin(), logs.end());
    ZEL_LOG(0, TRANS_LOG_INFO, "[cmd]", "reportDebugLog %s", renderArgv(tar).c_str());
    runToolToEnd(tar);

    const std::string query = "?filename=" + escapeQueryValue(archive);
    // -g: "[...]" and "{...}" in the URL are its own characters, not curl's
    // patterns, which would post the logs many times or to other hosts.
    std::vector<std::string> curl = {"curl", "-g", "-F", curlFileField(archive),
                                     urlForLog(url) + query};
    // The line shows the URL without its user information: a password in it
    // must not reach the run log.
    ZEL_LOG(0, TRANS_LOG_INFO, "[cmd]", "reportDebugLog %s", renderArgv(curl).c_str());
    curl.back() = url + query;
    runToolToEnd(curl);

    unlink(archive.c_str());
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
    // The pipe as the child's standard output.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const pid_t pid = spawnTool(argv, &actions);
    posix_spawn_file_actions_destroy(&actions);
    if (pid < 0) {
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
    reapTool(pid);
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
