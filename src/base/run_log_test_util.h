// Test helper: the run log ("vos-seedNode.txt") opened in a fresh temporary
// directory, and the text it wrote.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "base/log_base_file.h"
#include "base/log_file.h"

namespace zel_ru2d {
namespace logtest {

class RunLogCapture {
public:
    // With `threaded` the log's writer thread runs; otherwise finish() writes
    // the queue itself.
    explicit RunLogCapture(TransEngineLogLevel level = TRANS_LOG_DEBUG, bool threaded = false)
        : m_threaded(threaded) {
        char tmpl[] = "/tmp/run_log_test_XXXXXX";
        if (!mkdtemp(tmpl))
            return;
        m_dir = tmpl;
        m_log = new CLogBaseFile(m_dir, level, "vos-", ".bak", "seedNode", 3);
        LogFile::create();
        if (!LogFile::instance()->putLog(0, m_log)) {
            delete m_log;
            m_log = nullptr;
            return;
        }
        m_ok = !threaded || LogFile::instance()->startTread() == 0;
    }
    ~RunLogCapture() {
        if (!m_finished)
            LogFile::release();
        if (!m_dir.empty())
            std::filesystem::remove_all(m_dir);
    }
    RunLogCapture(const RunLogCapture&) = delete;
    RunLogCapture& operator=(const RunLogCapture&) = delete;

    // The log is open (and its thread runs when asked for).
    bool ok() const { return m_ok; }

    // Writes what is queued, releases the run log and returns the text of
    // every file it left, in name order.
    std::string finish() {
        if (m_threaded) {
            LogFile::instance()->stopThread();
        } else if (m_log) {
            EXPECT_TRUE(m_log->writeLog());
        }
        LogFile::release();
        m_finished = true;
        std::set<std::string> files;
        for (const auto& e : std::filesystem::directory_iterator(m_dir))
            files.insert(e.path().string());
        std::string text;
        for (const std::string& f : files) {
            std::ifstream in(f);
            std::stringstream ss;
            ss << in.rdbuf();
            text += ss.str();
        }
        return text;
    }

private:
    bool m_threaded;
    bool m_ok = false;
    bool m_finished = false;
    std::string m_dir;
    CLogBaseFile* m_log = nullptr;  // owned by LogFile once put
};

}  // namespace logtest
}  // namespace zel_ru2d
