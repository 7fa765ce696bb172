/*
 * Queues stamped lines from any thread under m_mutex and writes them on the writer thread into a
 * file rotated by size. log() only appends to m_queue, bounded by bytes and optionally by line
 * count. writeLog() swaps the whole queue out, reports earlier drops, then writes line by line
 * through writeLogToFile(), which rotates before a line once the file has grown too large and
 * appends with appendLine(). A line that fails goes back with the rest through requeue(), which
 * keeps the oldest-first order and trims to the pending bounds. Rotation renames the file to a
 * timestamped backup and prunes the oldest backups.
 */
#include "base/log_base_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <utility>

#include "base/utils.h"

namespace zel_ru2d {

const char* logLevelWord(TransEngineLogLevel level) {
    switch (level) {
        case TRANS_LOG_DEBUG:
            return "DEBUG";
        case TRANS_LOG_INFO:
            return "INFO";
        case TRANS_LOG_WARN:
            return "WARN";
        case TRANS_LOG_NOTICE:
            return "NOTICE";
        case TRANS_LOG_ERROR:
            return "ERROR";
        default:
            return "";
    }
}

// Delegates with default Options, so maxQueuedLines is 0 and the byte bound is the only bound on
// log().
CLogBaseFile::CLogBaseFile(const std::string& directory,
                           TransEngineLogLevel threshold,
                           std::string prefix,
                           std::string rotatedSuffix,
                           std::string name,
                           int maxFiles)
    : CLogBaseFile(directory,
                   threshold,
                   std::move(prefix),
                   std::move(rotatedSuffix),
                   std::move(name),
                   maxFiles,
                   Options()) {}

// m_off is decided once here from the directory's existence; log() then returns at once for the
// object's whole life.
CLogBaseFile::CLogBaseFile(const std::string& directory,
                           TransEngineLogLevel threshold,
                           std::string prefix,
                           std::string rotatedSuffix,
                           std::string name,
                           int maxFiles,
                           const Options& options)
    : m_fd(-1),
      m_directory(directory),
      m_threshold(threshold),
      m_prefix(std::move(prefix)),
      m_rotatedSuffix(std::move(rotatedSuffix)),
      m_name(std::move(name)),
      m_maxFiles(maxFiles),
      m_maxSize(options.maxFileSize),
      m_maxPendingLines(kMaxPendingLines),
      m_stampSeparator(options.stampSeparator),
      m_maxQueuedLines(options.maxQueuedLines),
      m_off(options.offWhenDirectoryMissing &&
            (directory.empty() || !Utils::accessPath(directory))) {}

CLogBaseFile::~CLogBaseFile() {
    // The file is closed before the queue is looked at; queued lines are only counted on standard
    // output.
    closeLogFile();
    MutexLock guard(m_mutex);
    if (!m_queue.empty()) {
        printf("log file %s closed with %u lines not written\n", getLogFileName().c_str(),
               static_cast<unsigned>(m_queue.size()));
        fflush(stdout);
    }
}

void CLogBaseFile::log(TransEngineLogLevel level, const char* text) {
    if (m_off) {
        return;
    }
    // Stamping and concatenation happen before the lock, so producers hold m_mutex only for the
    // bound checks and the push.
    std::string line = getCurrentTimeString();
    line += m_stampSeparator;
    line += text;
    MutexLock guard(m_mutex);
    // With a line bound set, a full queue drops the new line and counts it for the notice written
    // into the file.
    if (m_maxQueuedLines != 0 && m_queue.size() >= m_maxQueuedLines) {
        ++m_dropped;
        return;
    }
    // The byte bound applies even without a line bound. For example, 524000 bytes queued plus a
    // 300-byte line give 524300 > 524288, so the line is dropped.
    if (m_queueBytes + line.size() > kMaxQueuedBytes) {
        // Counted (and said in the file) where lines may be dropped; the
        // charge log says nothing in its own lines.
        if (m_maxQueuedLines != 0) {
            ++m_dropped;
        }
        ++m_overBoundDropped;
        return;
    }
    m_queueBytes += line.size();
    m_queue.push_back(std::move(line));
}

uint64_t CLogBaseFile::droppedLines() {
    MutexLock guard(m_mutex);
    return m_dropped;
}

void CLogBaseFile::setLogLevel(int level) {
    if (level < TRANS_LOG_DEBUG || level > TRANS_LOG_ERROR) {
        return;
    }
    // This also rejects TRANS_LOG_OFF (5). The store is under m_mutex, while getLogLevel reads
    // with a relaxed atomic load.
    MutexLock guard(m_mutex);
    m_threshold.store(level);
}

TransEngineLogLevel CLogBaseFile::getLogLevel() const {
    return static_cast<TransEngineLogLevel>(m_threshold.load(std::memory_order_relaxed));
}

std::string CLogBaseFile::getCurrentTimeString() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return formatStamp(tv.tv_sec, static_cast<unsigned int>(tv.tv_usec / 1000));
}

std::string CLogBaseFile::formatStamp(time_t secs, unsigned int millis) {
    struct tm local;
    localtime_r(&secs, &local);
    char text[64];
    // n is the length of the date and time written, so the milliseconds go directly after them.
    size_t n = strftime(text, sizeof(text), "%F %T", &local);
    snprintf(text + n, sizeof(text) - n, ".%u", millis);
    return text;
}

std::string CLogBaseFile::getLogFileName() {
    if (m_directory.empty() || m_name.empty()) {
        return std::string();
    }
    // For example, directory "logs", prefix "p_" and name "run" give "logs/p_run.txt"; an empty
    // directory or name yields "" and the callers then do nothing.
    return m_directory + "/" + m_prefix + m_name + ".txt";
}

std::string CLogBaseFile::getRotatedLogFileName() {
    ZEL_CHECK_THREAD(m_writerThread);
    std::string current = getLogFileName();
    if (current.empty()) {
        return current;
    }
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char stamp[32];
    strftime(stamp, sizeof(stamp), "%m-%d-%H-%M-%S", &local);
    return current + "-" + stamp + m_rotatedSuffix;
}

void CLogBaseFile::openLogFile() {
    ZEL_CHECK_THREAD(m_writerThread);
    if (m_directory.empty()) {
        return;
    }
    // A missing directory is created first; if that fails, no file is opened.
    if (!Utils::accessPath(m_directory) && !Utils::mkdirIterative(m_directory)) {
        return;
    }
    std::string path = getLogFileName();
    if (path.empty()) {
        return;
    }
    // Closing first keeps a reopen from leaving the earlier descriptor open.
    closeLogFile();
    m_fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0666);
}

void CLogBaseFile::closeLogFile() {
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
}

bool CLogBaseFile::appendLine(const std::string& line) {
    if (m_fd < 0) {
        return false;
    }
    struct stat st;
    // The size before the write is kept for cutting back a partial line; -1 (fstat failed or not a
    // regular file) disables the cut.
    off_t before = fstat(m_fd, &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : -1;
    std::string out = line;
    out += '\n';
    size_t done = 0;
    // write may take only part of the buffer, so the loop continues from done; EINTR retries,
    // while a return of 0 or any other error ends the attempt.
    while (done < out.size()) {
        ssize_t n = write(m_fd, out.data() + done, out.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // The line will be written again on the next pass: cut off what got
        // through so the file does not keep half a line.
        if (before >= 0 && done > 0 && ftruncate(m_fd, before) != 0) {
            printf("log file %s: cannot remove a partly written line\n", getLogFileName().c_str());
            fflush(stdout);
        }
        closeLogFile();
        return false;
    }
    return true;
}

bool CLogBaseFile::writeLogToFile(const std::string& line) {
    ZEL_CHECK_THREAD(m_writerThread);
    if (m_fd < 0) {
        openLogFile();
        if (m_fd < 0) {
            return false;
        }
    }
    struct stat st;
    // The size is checked before the line with >, so a file may exceed m_maxSize by one line, and
    // a file of exactly m_maxSize is not rotated.
    if (fstat(m_fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > m_maxSize) {
        closeLogFile();
        // If no rename happens, openLogFile reopens the same large file and the next line checks
        // again.
        rotateFileName();
        openLogFile();
        if (m_fd < 0) {
            // Not written: the line stays queued and the next pass tries to
            // open the file again.
            printf("log file %s cannot be opened after rotation\n", getLogFileName().c_str());
            fflush(stdout);
            return false;
        }
    }
    return appendLine(line);
}

bool CLogBaseFile::writeLog() {
    ZEL_CHECK_THREAD(m_writerThread);
    std::deque<std::string> batch;
    uint64_t dropped = 0;
    uint64_t overBound = 0;
    {
        MutexLock guard(m_mutex);
        // One swap takes the whole queue, so log() waits only for the swap and new lines collect
        // in the emptied queue.
        batch.swap(m_queue);
        m_queueBytes = 0;
        // m_dropped is copied, not cleared; it is reduced by exactly this much once the notice is
        // in the file, so drops counted meanwhile stay for the next pass.
        dropped = m_dropped;
        overBound = m_overBoundDropped;
        // Cleared here because it is printed to standard output at once, whether or not the lines
        // then get written.
        m_overBoundDropped = 0;
    }
    if (overBound != 0) {
        printf("log file %s: %llu lines dropped over the %u-byte queue bound\n",
               getLogFileName().c_str(), static_cast<unsigned long long>(overBound),
               static_cast<unsigned>(kMaxQueuedBytes));
        fflush(stdout);
    }
    if (dropped != 0) {
        // Said in the file itself, where the gap is.
        char text[128];
        snprintf(text, sizeof(text), "%s [%s-%d] log queue full, %llu lines dropped",
                 logLevelWord(TRANS_LOG_WARN), __FUNCTION__, __LINE__,
                 static_cast<unsigned long long>(dropped));
        // The notice goes first so it stands at the gap; if it cannot be written, the whole batch
        // goes back and m_dropped is untouched.
        if (!writeLogToFile(getCurrentTimeString() + m_stampSeparator + text)) {
            requeue(batch);
            return false;
        }
        MutexLock guard(m_mutex);
        m_dropped -= dropped;
    }
    while (!batch.empty()) {
        // pop_front follows only a successful write, so the failed line is still at the front of
        // what is requeued.
        if (!writeLogToFile(batch.front())) {
            requeue(batch);
            return false;
        }
        batch.pop_front();
    }
    return true;
}

void CLogBaseFile::requeue(std::deque<std::string>& unwritten) {
    // Counted under the lock, said on standard output after it.
    size_t dropLines = 0;
    size_t dropBytes = 0;
    {
        MutexLock guard(m_mutex);
        // Lines queued since the swap are appended after the unwritten ones, then the two deques
        // are swapped: unwritten [a,b] and queue [c] become queue [a,b,c].
        for (std::string& line : m_queue) {
            unwritten.push_back(std::move(line));
        }
        m_queue.swap(unwritten);
        unwritten.clear();
        // With the default of 10000, a queue of 10003 lines loses its 3 oldest.
        if (m_queue.size() > m_maxPendingLines) {
            dropLines = m_queue.size() - m_maxPendingLines;
            m_queue.erase(m_queue.begin(),
                          m_queue.begin() + static_cast<std::ptrdiff_t>(dropLines));
            if (m_maxQueuedLines != 0) {
                m_dropped += dropLines;
            }
        }
        // Recounted from scratch because the lines moved back were not in m_queueBytes after
        // writeLog zeroed it.
        m_queueBytes = 0;
        for (const std::string& line : m_queue) {
            m_queueBytes += line.size();
        }
        // The oldest go first beyond the byte bound too.
        while (m_queueBytes > kMaxQueuedBytes && !m_queue.empty()) {
            m_queueBytes -= m_queue.front().size();
            m_queue.pop_front();
            ++dropBytes;
        }
        if (dropBytes != 0 && m_maxQueuedLines != 0) {
            m_dropped += dropBytes;
        }
    }
    if (dropLines != 0) {
        printf("log file %s unwritable, dropped %u oldest lines\n", getLogFileName().c_str(),
               static_cast<unsigned>(dropLines));
        fflush(stdout);
    }
    if (dropBytes != 0) {
        printf("log file %s unwritable, dropped %u oldest lines\n", getLogFileName().c_str(),
               static_cast<unsigned>(dropBytes));
        fflush(stdout);
    }
}

void CLogBaseFile::rotateFileName() {
    ZEL_CHECK_THREAD(m_writerThread);
    if (m_directory.empty() || !Utils::accessPath(m_directory)) {
        return;
    }
    std::string current = getLogFileName();
    std::string target = getRotatedLogFileName();
    if (current.empty() || target.empty()) {
        return;
    }
    // Without an existing file and a successful rename there is no new backup, so nothing is
    // pruned.
    if (!Utils::accessPath(current) || rename(current.c_str(), target.c_str()) != 0) {
        return;
    }
    removeOldFiles();
}

void CLogBaseFile::removeOldFiles() {
    ZEL_CHECK_THREAD(m_writerThread);
    if (m_directory.empty() || !Utils::accessPath(m_directory)) {
        return;
    }
    DIR* dir = opendir(m_directory.c_str());
    if (dir == nullptr) {
        return;
    }
    // Keyed by modification time, so iteration runs oldest first.
    std::map<time_t, std::string> byAge;
    while (struct dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.size() < m_prefix.size() || name.size() < m_rotatedSuffix.size()) {
            continue;
        }
        if (name.compare(0, m_prefix.size(), m_prefix) != 0 ||
            name.compare(name.size() - m_rotatedSuffix.size(), m_rotatedSuffix.size(),
                         m_rotatedSuffix) != 0) {
            continue;
        }
        std::string path = m_directory + "/" + name;
        struct stat st;
        if (stat(path.c_str(), &st) == 0) {
            byAge[st.st_mtime] = path;
        }
    }
    closedir(dir);
    // A negative maxFiles turns pruning off; at or under the limit nothing is deleted.
    if (m_maxFiles < 0 || byAge.size() <= static_cast<size_t>(m_maxFiles)) {
        return;
    }
    int kept = 0;
    // Walking newest first keeps the m_maxFiles newest; for example, with 3 kept and 5 backups,
    // the two oldest are unlinked.
    for (auto it = byAge.rbegin(); it != byAge.rend(); ++it) {
        if (kept < m_maxFiles) {
            ++kept;
            continue;
        }
        unlink(it->second.c_str());
    }
}

}  // namespace zel_ru2d
