#include "base/log_charge_file.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <utility>

#include "base/log_file.h"
#include "base/utils.h"

namespace zel_ru2d {

namespace {

std::atomic<CLogChargeFile::Clock> g_clock{nullptr};

}  // namespace

CLogChargeFile::CLogChargeFile(const std::string& directory,
                               TransEngineLogLevel threshold,
                               std::string prefix,
                               std::string suffix,
                               std::string name,
                               int maxFiles)
    : CLogBaseFile(directory,
                   threshold,
                   std::move(prefix),
                   std::move(suffix),
                   std::move(name),
                   maxFiles),
      m_day(localTime("%Y%m%d")),
      m_rotatePending(false) {}

CLogChargeFile::~CLogChargeFile() = default;

void CLogChargeFile::setClock(Clock clock) {
    g_clock.store(clock);
}

time_t CLogChargeFile::now() {
    Clock clock = g_clock.load();
    return clock != nullptr ? clock() : time(nullptr);
}

std::string CLogChargeFile::localTime(const char* format) {
    time_t t = now();
    struct tm local;
    char text[32];
    if (localtime_r(&t, &local) == nullptr || strftime(text, sizeof(text), format, &local) == 0)
        return std::string();
    return text;
}

std::string CLogChargeFile::getCurrentTimeString() {
    return localTime("%H:%M");
}

std::string CLogChargeFile::getLogFileName() {
    if (m_directory.empty() || (m_name + m_day).empty())
        return std::string();
    return m_directory + "/" + m_prefix + m_name + m_day + ".log";
}

bool CLogChargeFile::isNewDay() {
    ZEL_CHECK_THREAD(m_writerThread);
    std::string today = localTime("%Y%m%d");
    if (today == m_day)
        return false;
    if (today < m_day) {
        // Lines go on into the earlier day's file, appended to it.
        ZEL_LOG(0, TRANS_LOG_NOTICE, "[charge]", "local date went back from %s to %s",
                m_day.c_str(), today.c_str());
    }
    m_day = today;
    return true;
}

bool CLogChargeFile::writeLogToFile(const std::string& line) {
    ZEL_CHECK_THREAD(m_writerThread);
    // The date is checked before any file is opened, so that a first line
    // written on a later day than the one the log was made on does not leave an
    // empty file for that earlier day.
    if (isNewDay()) {
        closeLogFile();
        m_rotatePending = true;
    }
    if (!isOpen()) {
        openLogFile();
        if (!isOpen())
            return false;
    }
    if (m_rotatePending) {
        // After the new day's file exists, so that it counts among the newest.
        m_rotatePending = false;
        rotateFile();
    }
    // One write per line: the line is in the file when this returns.
    return appendLine(line);
}

void CLogChargeFile::rotateFile() {
    ZEL_CHECK_THREAD(m_writerThread);
    if (m_directory.empty() || !Utils::accessPath(m_directory))
        return;
    DIR* dir = opendir(m_directory.c_str());
    if (dir == nullptr)
        return;
    const std::string current = getLogFileName();
    // Ordered by modification time, then by name: files modified in the same
    // second are all counted, the one of the earlier date going first.
    std::set<std::pair<time_t, std::string>> files;
    while (struct dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.size() < m_prefix.size() || name.size() < m_rotatedSuffix.size() ||
            name.compare(0, m_prefix.size(), m_prefix) != 0 ||
            name.compare(name.size() - m_rotatedSuffix.size(), m_rotatedSuffix.size(),
                         m_rotatedSuffix) != 0)
            continue;
        std::string path = m_directory + "/" + name;
        struct stat st;
        if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;  // neither counted nor deleted
        files.emplace(st.st_mtime, path);
    }
    closedir(dir);

    size_t keep = m_maxFiles > 0 ? static_cast<size_t>(m_maxFiles) : 0;
    if (files.size() <= keep)
        return;
    size_t excess = files.size() - keep;
    for (const auto& file : files) {
        if (excess == 0)
            break;
        // The file being written is never deleted, whatever its time says.
        if (file.second == current)
            continue;
        if (unlink(file.second.c_str()) != 0) {
            ZEL_LOG(0, TRANS_LOG_WARN, "[charge]", "cannot delete old charge log %s",
                    file.second.c_str());
        }
        --excess;
    }
}

}  // namespace zel_ru2d
