// Lab tool: the node's command thread on its own, fed commands by a test.
//
//     cmd_task <run-log directory> <log directory> <MAC text>
//
// Starts the run log (vos-seedNode.txt in the run-log directory, every level),
// the node identity with the log directory and MAC as the command line gives
// them, and the command thread, as the node does. Each command read from
// standard input, ended by a NUL byte, goes to the thread through addCmdTask.
// At the end of the input the thread is stopped (a command it runs finishes
// first), then the run log, and the program exits 0. The tools it runs work
// in the program's working directory and write to its standard output.

#include <cstdio>
#include <iostream>
#include <string>

#include "base/log_base_file.h"
#include "base/log_file.h"
#include "core/node/sdk_info.h"
#include "core/node/trans_engine_config.h"
#include "stats/cmd_mgr.h"

int main(int argc, char** argv) {
    using namespace zel_ru2d;
    if (argc != 4) {
        fprintf(stderr, "usage: cmd_task <run-log directory> <log directory> <MAC text>\n");
        return 2;
    }
    LogFile::create();
    LogFile::instance()->putLog(
        0, new CLogBaseFile(argv[1], TRANS_LOG_DEBUG, "vos-", ".bak", "seedNode", 3));
    if (LogFile::instance()->startTread() != 0) {
        fprintf(stderr, "cmd_task: the log writer did not start\n");
        return 1;
    }
    TransEngineConfig config;
    config.logPath = argv[2];
    config.macAddr = argv[3];
    if (SdkInfo::create()->init(config) != 0) {
        fprintf(stderr, "cmd_task: no node identity from MAC %s\n", argv[3]);
        return 1;
    }
    CmdMgr* cmd = CmdMgr::create();
    if (!cmd->startThread()) {
        fprintf(stderr, "cmd_task: the command thread did not start\n");
        return 1;
    }
    for (std::string line; std::getline(std::cin, line, '\0');)
        cmd->addCmdTask(line);
    cmd->stopThread();
    CmdMgr::release();
    SdkInfo::release();
    LogFile::instance()->stopThread();
    LogFile::release();
    return 0;
}
