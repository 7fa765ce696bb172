/*
 * Keeps the table of download tasks, keyed by increasing id, and receives orders together with the
 * fetcher's and the disk thread's events. addTask screens each order and either answers it at once
 * or adds a Task. checkRunTask then starts waiting tasks while the fetcher reports an idle
 * connection. onData feeds bytes to a task; onSuccess, onError and onTimeout end tasks through
 * removeTask, then call checkRunTask so the next waiting task can start. The adapter classes bind
 * the task interfaces to the HTTP channel, the distribution manager and the disk-write thread.
 */
#include "cache/task/task_mgr.h"

#include <vector>

#include "base/log_file.h"
#include "base/utils.h"
#include "cache/distribution/distribution_mgr.h"
#include "cache/file_local_mgr.h"
#include "cache/file_local_write_disk.h"
#include "core/server_config.h"
#include "http/url.h"
#include "protocol/node/distribution_protocol.h"
#include "stats/store/stats_mgr.h"
#include "stats/store/transfer_log_field.h"

namespace zel_ru2d {

namespace {

// Settings 162 and 163 when no settings exist.
const uint32_t kDefaultMaxTasks = 1;
const uint32_t kDefaultTaskTimeoutMs = 720u * 1000u;
// An onData call slower than this is logged.
const uint32_t kSlowOnDataMs = 100;

// Statistics are skipped silently when no store instance exists; errorCodeInc follows the same
// rule.
void statsInc(uint32_t id, uint64_t amount) {
    if (StatsMgr* stats = StatsMgr::instance())
        stats->peerStatsInc(id, amount);
}

void errorCodeInc(int code) {
    if (StatsMgr* stats = StatsMgr::instance())
        stats->errorCodeInc(code);
}

// Orders come from the network: the download goes only to a plain http URL
// that the HTTP client takes (its user information, if any, becomes the
// request's credentials and is never logged), and the resource id must be one
// the cache can name a file by. An empty text when the order is fine, else
// the reason.
std::string orderRefusal(const std::string& resId, const std::string& url) {
    if (!FileLocalMgr::isValidResId(resId))
        return "bad resId";
    HttpUrl parsed;
    const UrlError err = parseHttpUrl(url, parsed);
    if (err != UrlError::None)
        return std::string("bad url: ") + urlErrorText(err);
    // A URL that parses with another scheme is still refused here; only plain http passes.
    if (parsed.scheme != "http")
        return "url scheme is not http";
    return std::string();
}

}  // namespace

// A missing channel counts as busy, so every task keeps waiting.
bool HttpChannelDownloader::isIdle() {
    return m_channel != nullptr && m_channel->getHttpClient()->isIdle() != 0;
}

int HttpChannelDownloader::startRangeDownload(uint32_t taskId,
                                              uint64_t rangeStart,
                                              uint64_t rangeEnd,
                                              const std::string& url,
                                              const std::string& resId,
                                              uint32_t timeoutMs) {
    // 0 means no connection took the range, as the interface defines it.
    if (m_channel == nullptr)
        return 0;
    return m_channel->startRangeDownload(taskId, rangeStart, rangeEnd, url, resId, timeoutMs);
}

void HttpChannelDownloader::cleanHttpTask(uint32_t taskId) {
    if (m_channel != nullptr)
        m_channel->cleanHttpTask(taskId);
}

int DistributionTaskAnswer::sendDownloadUpdateReq(const std::string& resId,
                                                  int ret,
                                                  const std::string& msg) {
    // Without a distribution manager the answer is dropped and reported as 0.
    return m_mgr != nullptr ? m_mgr->sendDownloadUpdateReq(resId, ret, msg) : 0;
}

int DistributionTaskAnswer::sendDownloadUpdateReqV2(uint64_t srcTaskId,
                                                    const std::string& resId,
                                                    int ret,
                                                    const std::string& msg) {
    return m_mgr != nullptr ? m_mgr->sendDownloadUpdateReqV2(srcTaskId, resId, ret, msg) : 0;
}

TaskMgr::TaskMgr(const TaskEnv& env) : m_env(env) {}

void TaskMgr::useHttpChannel(HttpChannel* channel) {
    // reset deletes any earlier adapter. Tasks copy m_env when they are created, so each task
    // keeps the downloader pointer that was set at that moment.
    m_channelAdapter.reset(channel != nullptr ? new HttpChannelDownloader(channel) : nullptr);
    m_env.downloader = m_channelAdapter.get();
}

void TaskMgr::useDistribution(DistributionMgr* dist) {
    m_answerAdapter.reset(dist != nullptr ? new DistributionTaskAnswer(dist) : nullptr);
    m_env.answer = m_answerAdapter.get();
}

int WriteDiskQueue::addWriteDataMsg(const std::string& resId,
                                    const std::string& fileSha,
                                    std::string& block,
                                    int64_t offset,
                                    int64_t fileSize,
                                    uint32_t taskId) {
    WriteDiskReq req;
    req.resId = resId;
    req.fileSha = fileSha;
    // Swapping moves the bytes into the request without copying them.
    req.data.swap(block);
    req.offset = offset;
    req.fileSize = fileSize;
    req.taskId = taskId;
    // The disk thread's own result, 0 or the queue-full code, is returned unchanged.
    const int r = m_disk->addWriteDataMsg(req);
    // A spent block's buffer when the thread had one to give back.
    block.swap(req.data);
    block.clear();
    return r;
}

int WriteDiskQueue::clearWriteMsg(uint32_t taskId) {
    return m_disk->clearWriteMsg(taskId);
}

void WriteDiskQueue::addSize(int64_t size) {
    m_disk->addSize(size);
}

bool WriteDiskQueue::canHold(int64_t size) {
    return m_disk->canHold(size);
}

void WriteDiskQueue::addRunningRes(const std::string& resId) {
    m_disk->addRunningRes(resId);
}

void WriteDiskQueue::removeRunningRes(const std::string& resId) {
    m_disk->removeRunningRes(resId);
}

int WriteDiskQueue::addDeleteFileMsg(DeleteFileReqV2& req) {
    return m_disk->addDeleteFileMsg(req);
}

void WriteDiskQueue::requestInventory(InventoryAnswer answer) {
    m_disk->addStatAllFileMsg(
        [answer = std::move(answer)](std::vector<std::vector<FileDetail>> details) {
            std::vector<std::vector<SingleReportFileInfoReq>> batches;
            batches.reserve(details.size());
            for (const auto& list : details) {
                batches.emplace_back();
                batches.back().reserve(list.size());
                for (const FileDetail& d : list) {
                    SingleReportFileInfoReq r;
                    r.resId = d.name;
                    r.fileSize = static_cast<uint64_t>(d.size);
                    r.atime = static_cast<uint64_t>(d.atime);
                    r.ctime = static_cast<uint64_t>(d.ctime);
                    batches.back().push_back(r);
                }
            }
            // An empty answer function is never called, so the result is then discarded.
            if (answer)
                answer(std::move(batches));
        });
}

void TaskMgr::useWriteDisk(FileLocalWriteDisk* disk) {
    m_diskAdapter.reset(disk != nullptr ? new WriteDiskQueue(disk) : nullptr);
    m_env.writeQueue = m_diskAdapter.get();
}

TaskMgr::~TaskMgr() {
    // In id order; each task writes its transfer-log line.
    while (!m_tasks.empty())
        m_tasks.erase(m_tasks.begin());
}

uint32_t TaskMgr::maxTasks() const {
    // The limit covers waiting and running tasks together, as addTask compares it with the whole
    // table.
    return m_env.config != nullptr ? m_env.config->getHttpDownloadMaxTask() : kDefaultMaxTasks;
}

uint32_t TaskMgr::taskTimeoutMs() const {
    // The limit is measured from task creation, so time spent waiting for a connection counts.
    return m_env.config != nullptr ? m_env.config->getDownloadTaskTimeout() : kDefaultTaskTimeoutMs;
}

void TaskMgr::addTask(const std::string& protocol,
                      unsigned long long srcTaskId,
                      unsigned char headByte5,
                      unsigned char headByte6,
                      const std::string& resId,
                      unsigned long long rangeStart,
                      unsigned long long rangeEnd,
                      unsigned long long fileSize,
                      const std::string& fileSha,
                      const std::string& fileName,
                      const std::string& url,
                      const std::string& url2,
                      bool deleteFirst) {
    ZEL_CHECK_THREAD(m_threadChecker);
    // Every order is counted, including those refused or answered at once below.
    statsInc(PS_DOWN_TASK_TOTAL_CNT, 1);
    statsInc(PS_DOWN_TASK_FILE_SIZE, fileSize);

    // The checks below run in this order, and the first one that hits ends the order. Only this
    // duplicate case sends no answer.
    if (isExistTask(resId)) {
        // The dispatcher repeats orders; the running task answers for both.
        errorCodeInc(task_error::kTaskExists);
        statsInc(PS_DOWN_TASK_FAILED_CNT, 1);
        return;
    }
    if (m_env.files != nullptr &&
        m_env.files->checkFile(resId, fileSha, static_cast<long long>(fileSize))) {
        errorCodeInc(task_error::kAlreadyComplete);
        statsInc(PS_DOWN_TASK_SUCCESS_CNT, 1);
        onRsp(protocol, srcTaskId, resId, kTaskSuccess, "downTask file exist and check fine");
        return;
    }
    const std::string refusal = orderRefusal(resId, url);
    if (!refusal.empty()) {
        // The URL itself is not logged: it may carry credentials.
        ZEL_LOG(0, TRANS_LOG_ERROR, "[task]", "refuse download order resId %s fileSize %llu: %s",
                FileLocalMgr::isValidResId(resId) ? resId.c_str() : "(invalid)", fileSize,
                refusal.c_str());
        errorCodeInc(task_error::kDownloadFailed);
        statsInc(PS_DOWN_TASK_FAILED_CNT, 1);
        onRsp(protocol, srcTaskId, resId, kTaskFailed,
              "download failed errcode:" + std::to_string(task_error::kDownloadFailed));
        return;
    }
    // The file and the downloads under way must fit the storage limits
    // together; otherwise making room would empty the cache and then evict
    // the new file itself.
    uint64_t pending = fileSize;
    // Example: tasks of 3 GB and 2 GB in the table and a 1 GB order check 6 GB against the limits;
    // waiting tasks count as well as running ones.
    for (const auto& t : m_tasks)
        pending += t.second->info().fileSize;
    if (m_env.writeQueue != nullptr &&
        (pending > static_cast<uint64_t>(INT64_MAX) ||
         !m_env.writeQueue->canHold(static_cast<int64_t>(pending)))) {
        ZEL_LOG(0, TRANS_LOG_ERROR, "[task]",
                "refuse download order resId %s fileSize %llu: %llu bytes of downloads exceed "
                "the storage limits",
                resId.c_str(), fileSize, static_cast<unsigned long long>(pending));
        errorCodeInc(task_error::kDownloadFailed);
        statsInc(PS_DOWN_TASK_FAILED_CNT, 1);
        onRsp(protocol, srcTaskId, resId, kTaskFailed,
              "download failed errcode:" + std::to_string(task_error::kDownloadFailed));
        return;
    }
    const uint32_t maxTask = maxTasks();
    // With the default of 1, any order that arrives while a task exists, running or waiting, is
    // refused here.
    if (m_tasks.size() >= maxTask) {
        errorCodeInc(task_error::kTableFull);
        statsInc(PS_DOWN_TASK_FAILED_CNT, 1);
        ZEL_LOG(0, TRANS_LOG_ERROR, "[task]",
                "downTask is greater %u resId %s rangeStart %llu rangeEnd %llu fileSize %llu "
                "fileSha %s",
                maxTask, resId.c_str(), rangeStart, rangeEnd, fileSize, fileSha.c_str());
        onRsp(protocol, srcTaskId, resId, kTaskFailed,
              "download task greater than " + std::to_string(maxTask));
        return;
    }

    TagTaskInfo info;
    info.protocol = protocol;
    info.srcTaskId = srcTaskId;
    info.headByte5 = headByte5;
    info.headByte6 = headByte6;
    info.rangeStart = rangeStart;
    info.rangeEnd = rangeEnd;
    info.fileSize = fileSize;
    info.fileSha = fileSha;
    info.fileName = fileName;
    info.resId = resId;
    info.url = url;
    info.url2 = url2;
    info.deleteFirst = deleteFirst;
    // The log shows m_nextTaskId before the increment below, so it names the id this task
    // receives.
    ZEL_LOG(
        0, TRANS_LOG_INFO, "[task]",
        "add Download Task taskId %u protocol %s srcTaskId %llu resId %s rangeStart %llu rangeEnd "
        "%llu fileSize %llu fileSha %s fileName %s",
        m_nextTaskId, protocol.c_str(), srcTaskId, resId.c_str(), rangeStart, rangeEnd, fileSize,
        fileSha.c_str(), escapeLogField(fileName).c_str());
    const uint32_t taskId = m_nextTaskId++;
    // The task copies m_env, so it uses the adapters set at this moment.
    m_tasks.emplace(taskId, std::unique_ptr<Task>(new Task(taskId, info, m_env)));
    // This may start the new task at once when a connection is idle. Its start then deletes any
    // leftover file before the size is reserved below.
    checkRunTask();
    if (m_env.writeQueue != nullptr)
        m_env.writeQueue->addSize(static_cast<int64_t>(fileSize));
}

int TaskMgr::onRsp(const std::string& protocol,
                   unsigned long long srcTaskId,
                   const std::string& resId,
                   TaskRet ret,
                   const std::string& msg) {
    return sendTaskAnswer(m_env, protocol, srcTaskId, resId, ret, msg);
}

bool TaskMgr::isExistTask(const std::string& resId) const {
    // A linear scan by resource, so the duplicate check costs one pass over the table for each
    // order.
    for (const auto& t : m_tasks) {
        if (t.second->info().resId == resId)
            return true;
    }
    return false;
}

bool TaskMgr::isExistTask(unsigned int taskId) const {
    return m_tasks.count(taskId) != 0;
}

const Task* TaskMgr::task(uint32_t taskId) const {
    auto it = m_tasks.find(taskId);
    return it != m_tasks.end() ? it->second.get() : nullptr;
}

void TaskMgr::checkRunTask() {
    ZEL_CHECK_THREAD(m_threadChecker);
    // Walks the tasks in id order, so older orders start first. Idleness is checked before every
    // task, started ones included, and the first busy answer stops the walk. A start whose fetcher
    // returns 0 still marks the task started, so it is not retried here.
    for (auto& t : m_tasks) {
        if (m_env.downloader == nullptr || !m_env.downloader->isIdle()) {
            ZEL_LOG(0, TRANS_LOG_INFO, "[task]", "httpChannel is busy");
            return;
        }
        if (!t.second->isStart())
            t.second->start();
    }
}

void TaskMgr::removeTask(std::map<uint32_t, std::unique_ptr<Task>>::iterator it) {
    // An ended task's request would otherwise keep its pooled connection
    // busy until the server finishes sending.
    it->second->stop();
    // Only started tasks added their resource to the running set, so only they remove it.
    if (it->second->isStart() && m_env.writeQueue != nullptr)
        m_env.writeQueue->removeRunningRes(it->second->getResId());
    // Erasing destroys the Task, whose destructor writes its transfer-log line.
    m_tasks.erase(it);
}

void TaskMgr::onTimeout(unsigned int, unsigned int) {
    ZEL_CHECK_THREAD(m_threadChecker);
    const uint32_t limit = taskTimeoutMs();
    for (auto it = m_tasks.begin(); it != m_tasks.end();) {
        // next is taken first because removeTask erases it and invalidates it.
        auto next = std::next(it);
        if (it->second->costTime() > limit) {
            // The task answers failure and deletes its file before it leaves the table.
            it->second->onTimeout();
            removeTask(it);
        }
        it = next;
    }
    // Slots freed by timeouts let waiting tasks start.
    checkRunTask();
}

int64_t TaskMgr::onData(unsigned int taskId, const char* data, long long len, long long offset) {
    ZEL_CHECK_THREAD(m_threadChecker);
    const uint32_t begin = Utils::getTickCount();
    int64_t r = len;
    // Bytes are counted before the lookup, so data for an unknown id is counted too; negative
    // lengths count as 0.
    statsInc(PS_DOWN_TASK_TOTAL_SIZE, static_cast<uint64_t>(len > 0 ? len : 0));
    auto it = m_tasks.find(taskId);
    if (it == m_tasks.end()) {
        r = task_error::kNoTask;
    } else {
        r = it->second->onData(data, len, offset);
        // A result other than len means the task has already failed and answered, and isFinish
        // confirms it. The code is recorded before the task is removed.
        if (r != len && it->second->isFinish()) {
            errorCodeInc(static_cast<int>(r));
            removeTask(it);
        }
    }
    const uint32_t spent = Utils::getTickCount() - begin;
    // Each call slower than the threshold is logged individually, including calls for unknown ids.
    if (spent > kSlowOnDataMs) {
        mediaLog(0, TRANS_LOG_INFO, "%s [%s-%d] %s spend too long %u", logLevelWord(TRANS_LOG_INFO),
                 "~PerfChecker", __LINE__, "onData to file", spent);
    }
    return r;
}

int64_t TaskMgr::onData(uint32_t taskId, const uint8_t* data, uint32_t len, uint64_t offset) {
    // Widens the unsigned length and offset into the signed overload, which does all the checking.
    return onData(static_cast<unsigned int>(taskId), reinterpret_cast<const char*>(data),
                  static_cast<long long>(len), static_cast<long long>(offset));
}

int TaskMgr::onSuccess(unsigned int taskId) {
    ZEL_CHECK_THREAD(m_threadChecker);
    auto it = m_tasks.find(taskId);
    if (it == m_tasks.end())
        return task_error::kNoTask;
    // The success is counted before the answer is sent.
    statsInc(PS_DOWN_TASK_SUCCESS_CNT, 1);
    const int r = it->second->onSuccess();
    // The cost runs from creation, so queue time is included in the recorded duration.
    statsInc(PS_DOWN_TASK_COST_TIME, it->second->costTime());
    removeTask(it);
    checkRunTask();
    return r;
}

int TaskMgr::onError(uint32_t taskId, int err) {
    ZEL_CHECK_THREAD(m_threadChecker);
    auto it = m_tasks.find(taskId);
    if (it == m_tasks.end())
        return task_error::kNoTask;
    // The caller gets the task's file-deletion result. The error code counted is always the
    // generic download failure, not err.
    const int r = it->second->onError(err);
    errorCodeInc(task_error::kDownloadFailed);
    statsInc(PS_DOWN_TASK_FAILED_CNT, 1);
    statsInc(PS_DOWN_TASK_COST_TIME, it->second->costTime());
    removeTask(it);
    checkRunTask();
    return r;
}

void TaskMgr::stats() const {
    uint32_t doing = 0;
    for (const auto& t : m_tasks) {
        if (t.second->isStart())
            ++doing;
    }
    // Waiting tasks are those not yet started: the total minus the started ones.
    ZEL_LOG(0, TRANS_LOG_INFO, "[task]", "stats totalTask %u doingTask %u waitTask %u",
            static_cast<unsigned>(m_tasks.size()), doing,
            static_cast<unsigned>(m_tasks.size()) - doing);
}

}  // namespace zel_ru2d
