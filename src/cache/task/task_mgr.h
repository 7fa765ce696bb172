#pragma once
// The table of download tasks the dispatcher ordered. For each ordered file
// it decides whether a task is made (not downloading already, not complete
// in the cache, room in the table) and answers the dispatcher itself when
// none is made; it starts waiting tasks while the HTTP pool has a free
// connection, hands each task its body pieces, disk results and HTTP
// failures, removes tasks that run too long, and keeps the download
// counters. It owns the tasks; a task that ends (success, failure, time-out)
// is removed at once and its HTTP request cancelled, so the pool is free for
// the next one.
//
// It is the HTTP channel's task sink; the disk-write thread's results reach
// it on the protocol thread through diskResults().
//
// Protocol thread only; no lock.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "cache/distribution/distribution_protocol_handler.h"
#include "cache/file_local_write_disk.h"
#include "cache/task/task.h"
#include "http/http_channel.h"

namespace zel_ru2d {

class DistributionMgr;
class FileLocalWriteDisk;

// The disk-write thread as the tasks' block queue and as the target of the
// dispatcher's deferred delete orders and inventory request.
class WriteDiskQueue : public ITaskWriteQueue, public IDistributionDiskOrders {
public:
    explicit WriteDiskQueue(FileLocalWriteDisk* disk) : m_disk(disk) {}
    int addWriteDataMsg(const std::string& resId,
                        const std::string& fileSha,
                        std::string& block,
                        int64_t offset,
                        int64_t fileSize,
                        uint32_t taskId) override;
    int clearWriteMsg(uint32_t taskId) override;
    void addSize(int64_t size) override;
    bool canHold(int64_t size) override;
    void addRunningRes(const std::string& resId) override;
    void removeRunningRes(const std::string& resId) override;
    int addDeleteFileMsg(DeleteFileReqV2& req) override;
    void requestInventory(InventoryAnswer answer) override;

private:
    FileLocalWriteDisk* m_disk;  // not owned
};

// The node's HTTP channel as the tasks' range fetcher.
class HttpChannelDownloader : public ITaskDownloader {
public:
    explicit HttpChannelDownloader(HttpChannel* channel) : m_channel(channel) {}
    bool isIdle() override;
    int startRangeDownload(uint32_t taskId,
                           uint64_t rangeStart,
                           uint64_t rangeEnd,
                           const std::string& url,
                           const std::string& resId,
                           uint32_t timeoutMs) override;
    void cleanHttpTask(uint32_t taskId) override;

private:
    HttpChannel* m_channel;  // not owned
};

// The dispatcher client as the tasks' answer sink.
class DistributionTaskAnswer : public ITaskAnswer {
public:
    explicit DistributionTaskAnswer(DistributionMgr* mgr) : m_mgr(mgr) {}
    int sendDownloadUpdateReq(const std::string& resId, int ret, const std::string& msg) override;
    int sendDownloadUpdateReqV2(uint64_t srcTaskId,
                                const std::string& resId,
                                int ret,
                                const std::string& msg) override;

private:
    DistributionMgr* m_mgr;  // not owned
};

class TaskMgr : public IHttpChannelTaskSink {
public:
    explicit TaskMgr(const TaskEnv& env = TaskEnv());
    // Deletes every task in id order (each writes its transfer-log line);
    // sends no answers and cancels nothing (the channel may be gone).
    virtual ~TaskMgr();
    TaskMgr(const TaskMgr&) = delete;
    TaskMgr& operator=(const TaskMgr&) = delete;

    // Wiring, before the protocol thread runs (the channel is made after
    // the manager, as its sink).
    void setEnv(const TaskEnv& env) { m_env = env; }
    // The node's own pieces, through adapters the manager keeps (not owned;
    // null: none).
    void useHttpChannel(HttpChannel* channel);
    void useDistribution(DistributionMgr* dist);
    void useWriteDisk(FileLocalWriteDisk* disk);
    // The disk-write thread's part in the dispatcher's orders (null until
    // useWriteDisk).
    IDistributionDiskOrders* diskOrders() { return m_diskAdapter.get(); }
    const TaskEnv& env() const { return m_env; }

    // One file of a download order, in the order's file order.
    void addTask(const std::string& protocol,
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
                 bool deleteFirst);

    bool isExistTask(const std::string& resId) const;
    bool isExistTask(unsigned int taskId) const;
    // Starts waiting tasks, in id order, while the pool has a free connection.
    void checkRunTask();
    // Every 1000 ms: fails and removes the tasks older than setting 163.
    void onTimeout(unsigned int seconds, unsigned int now);
    // A body piece: len when taken, else an error code (-20050: no such task).
    int64_t onData(unsigned int taskId, const char* data, long long len, long long offset);
    // The disk holds the task's last byte: -20050, or the answer's result.
    int onSuccess(unsigned int taskId);
    // A disk or HTTP failure: -20050, or the cache file deletion's result.
    int onError(uint32_t taskId, int err) override;
    int onRsp(const std::string& protocol,
              unsigned long long srcTaskId,
              const std::string& resId,
              TaskRet ret,
              const std::string& msg);
    void stats() const;

    // ---- IHttpChannelTaskSink ----
    int64_t onData(uint32_t taskId, const uint8_t* data, uint32_t len, uint64_t offset) override;

    // The disk-write thread's results as the protocol thread delivers them.
    IDiskWriteResultHandler* diskResults() { return &m_diskResults; }

    // For checks.
    size_t taskCount() const { return m_tasks.size(); }
    const Task* task(uint32_t taskId) const;
    uint32_t nextTaskId() const { return m_nextTaskId; }

private:
    class DiskResults : public IDiskWriteResultHandler {
    public:
        explicit DiskResults(TaskMgr* mgr) : m_mgr(mgr) {}
        void onSuccess(uint32_t taskId) override { m_mgr->onSuccess(taskId); }
        void onError(uint32_t taskId, int32_t error) override { m_mgr->onError(taskId, error); }

    private:
        TaskMgr* m_mgr;
    };

    // Cancels the ended task's requests and deletes it.
    void removeTask(std::map<uint32_t, std::unique_ptr<Task>>::iterator it);
    uint32_t maxTasks() const;
    uint32_t taskTimeoutMs() const;

    ThreadChecker m_threadChecker{ThreadChecker::Binding::OnFirstUse};
    std::map<uint32_t, std::unique_ptr<Task>> m_tasks;
    uint32_t m_nextTaskId = 1;
    TaskEnv m_env;
    DiskResults m_diskResults{this};
    std::unique_ptr<HttpChannelDownloader> m_channelAdapter;
    std::unique_ptr<DistributionTaskAnswer> m_answerAdapter;
    std::unique_ptr<WriteDiskQueue> m_diskAdapter;
};

}  // namespace zel_ru2d
