#pragma once
// One ordered file being downloaded into the cache. The task asks the range
// fetcher for the file's bytes, gathers the body in a 128 KiB buffer, hands
// every full buffer (and the last, shorter one) to the disk-write thread
// and goes on in a buffer the queue hands back (one the disk-write thread
// has written out, so blocks are not copied on the hand-over nor allocated
// anew while a download runs), answers the dispatcher once with success or failure, and writes
// its transfer-log line when it is deleted. It never learns by itself that
// its file is complete: the disk-write thread reports the last byte on disk
// and the task manager then calls onSuccess.
//
// The task reaches the outside through the interfaces below so that the
// task manager's table can be driven without the network or the disk thread;
// the node plugs in the HTTP channel, the disk-write thread and the
// dispatcher client.
//
// Protocol thread only; no lock.

#include <cstdint>
#include <memory>
#include <string>

#include "base/thread_checker.h"

namespace zel_ru2d {

class FileLocalMgr;
class ServerConfig;

// Result code of every answer to the dispatcher.
enum TaskRet : int { kTaskSuccess = 0, kTaskFailed = 1 };

// The download error codes (counted in the statistics' error histogram).
namespace task_error {
constexpr int kNoTask = -20050;           // no task with that id
constexpr int kTaskExists = -20051;       // a task for the resource exists
constexpr int kTableFull = -20052;        // the task table is full
constexpr int kTimeout = -20053;          // the task ran past its limit
constexpr int kDownloadFailed = -20054;   // the HTTP request failed
constexpr int kAlreadyComplete = -20055;  // the file is complete in the cache
constexpr int kWriteQueueFull = -20056;   // the disk-write queue refused a block
constexpr int kNotContinuous = -20057;    // data not where the task expected it
}  // namespace task_error

// One ordered file, as the order handling hands it over; the task keeps a copy.
struct TagTaskInfo {
    std::string protocol;    // "DownloadFileReq" or "DownloadFileReqV2": selects the answer
    uint64_t srcTaskId = 0;  // the dispatcher's order id (V2), else 0
    uint8_t headByte5 = 0;   // carried with the task, read by nothing
    uint8_t headByte6 = 0;
    uint64_t rangeStart = 0;
    uint64_t rangeEnd = 0;  // inclusive
    uint64_t fileSize = 0;
    std::string fileSha;
    std::string fileName;
    std::string resId;
    std::string url;
    std::string url2;  // kept; the download always uses url
    bool deleteFirst = false;
};

// The range fetcher (the node's HTTP channel).
class ITaskDownloader {
public:
    virtual ~ITaskDownloader() = default;
    // Whether a pooled connection is free.
    virtual bool isIdle() = 0;
    // 1 when a connection took the range, else 0 (the failure follows
    // through the task manager's onError).
    virtual int startRangeDownload(uint32_t taskId,
                                   uint64_t rangeStart,
                                   uint64_t rangeEnd,
                                   const std::string& url,
                                   const std::string& resId,
                                   uint32_t timeoutMs) = 0;
    // Cancels the task's requests; nothing more is heard of them.
    virtual void cleanHttpTask(uint32_t taskId) = 0;
};

// The disk-write thread's queues as the tasks use them.
class ITaskWriteQueue {
public:
    virtual ~ITaskWriteQueue() = default;
    // Queues one block, taking its bytes: `block` is left empty, perhaps
    // with a spent block's buffer to fill next. 0, or -20056 when the queue
    // is full (the task's other queued blocks are dropped then).
    virtual int addWriteDataMsg(const std::string& resId,
                                const std::string& fileSha,
                                std::string& block,
                                int64_t offset,
                                int64_t fileSize,
                                uint32_t taskId) = 0;
    // Drops every block of the task still queued.
    virtual int clearWriteMsg(uint32_t taskId) = 0;
    // Reserves cache space for a resource about to be downloaded.
    virtual void addSize(int64_t size) = 0;
    // False when the storage limits could never hold this many bytes of
    // downloads at once: such an order is refused before anything is evicted.
    virtual bool canHold(int64_t) { return true; }
    // A download of the resource runs (from its start to its end): eviction
    // and delete orders leave its file alone meanwhile.
    virtual void addRunningRes(const std::string&) {}
    virtual void removeRunningRes(const std::string&) {}
};

// Where the outcome of an ordered file goes (the dispatcher client).
class ITaskAnswer {
public:
    virtual ~ITaskAnswer() = default;
    virtual int sendDownloadUpdateReq(const std::string& resId,
                                      int ret,
                                      const std::string& msg) = 0;
    virtual int sendDownloadUpdateReqV2(uint64_t srcTaskId,
                                        const std::string& resId,
                                        int ret,
                                        const std::string& msg) = 0;
};

// What the tasks and their manager work with; nothing is owned. Any member
// may be null: a null config reads the settings' defaults, a missing
// downloader counts as a busy pool, a missing write queue refuses every
// block with -20056, a missing answer sink drops answers.
struct TaskEnv {
    FileLocalMgr* files = nullptr;
    ITaskDownloader* downloader = nullptr;
    ITaskWriteQueue* writeQueue = nullptr;
    ITaskAnswer* answer = nullptr;
    ServerConfig* config = nullptr;
};

// The answer a task (or the manager) sends for an order of `protocol`.
int sendTaskAnswer(const TaskEnv& env,
                   const std::string& protocol,
                   uint64_t srcTaskId,
                   const std::string& resId,
                   int ret,
                   const std::string& msg);

class Task {
public:
    static constexpr uint32_t kBufferSize = 131072;

    Task(uint32_t taskId, const TagTaskInfo& info, const TaskEnv& env);
    // Writes the transfer-log line.
    ~Task();
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    // Clears what a former download left of the file and asks for the range;
    // the fetcher's result.
    int start();
    // A body piece at its offset in the resource: len, or an error code (the
    // task has failed and answered then).
    int64_t onData(const char* data, int64_t len, int64_t offset);
    // One block to the disk-write thread, its bytes taken (`block` is left
    // empty, to be filled next): its length, or the queue's refusal code.
    int64_t pushData(std::string& block, int64_t offset);
    // The disk holds the last byte: answers success.
    int onSuccess();
    // Drops queued blocks, deletes the cache file, answers failure with err;
    // the deletion's result (0 deleted or absent, -1 failed).
    int onError(int err);
    // Older than its limit: fails with -20053.
    int onTimeout();
    int on_rsp(const std::string& resId, TaskRet ret, const std::string& msg);
    // Cancels the task's HTTP requests when it has started.
    int stop();

    bool isStart() const { return m_started; }
    bool isFinish() const { return m_finish; }
    // Milliseconds since the task was made (wrap-safe).
    uint32_t costTime() const;
    std::string getResId() const { return m_info.resId; }
    int64_t getFileSize() const { return static_cast<int64_t>(m_info.fileSize); }
    const TagTaskInfo& info() const { return m_info; }
    uint32_t taskId() const { return m_taskId; }
    uint32_t speed() const { return m_speed; }

    // Queues the transfer-log line with the statistics store.
    void uniLog();
    // The line uniLog queues, with speed computed at `nowTick`.
    std::string uniLogLine(uint32_t nowTick) const;

private:
    // Bound to the protocol thread on its first checked call.
    ThreadChecker m_threadChecker{ThreadChecker::Binding::OnFirstUse};
    uint32_t speedAt(uint64_t bytes, uint32_t nowTick) const;

    bool m_started = false;
    TagTaskInfo m_info;
    uint32_t m_taskId;
    uint32_t m_createTick;
    bool m_finish = false;
    uint32_t m_retryCount = 0;
    // The block being gathered (its length is the bytes held); kBufferSize
    // reserved.
    std::string m_block;
    uint64_t m_bufOffset = 0;
    uint64_t m_recvSize = 0;
    uint32_t m_speed = 0;
    uint32_t m_startTick = 0;
    TaskEnv m_env;
};

}  // namespace zel_ru2d
