#pragma once
// The billing-log upload of fleetprobe: a worker thread ("BillingLogUploadMgrThread",
// 2000 ms) that watches the charge-log directory with inotify, keeps one
// upload task per charge-log file (normal: found in the directory; redo:
// ordered again by the log server), runs the heartbeat whose first good reply
// opens the gate to all file work, and carries every request of the tasks to
// the log server over one TCP link as HTTP-formatted text, numbered by
// msg_seq. Each reply, cut from the connection's bytes and matched by its
// msg_seq on the protocol thread, goes to the task that sent the request; a
// request without a reply is expired 5 to 7 s after it was sent. Nothing is
// written to disk: after a restart the tasks ask the server where to resume.
//
// Threads: every cycle runs on the billing thread with m_mutex held; the
// protocol thread takes m_mutex to hand over a reply (onResponse). The link's
// own events and the resolver's answers never take m_mutex (see the link).
// Guarded by m_mutex: everything below it but the constants set at
// construction.

#include <sys/inotify.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "base/xthread.h"
#include "fleetprobe/billing/billing_log_file_task.h"
#include "fleetprobe/billing/billing_log_heartbeat_task.h"
#include "fleetprobe/billing/billing_log_task_base.h"
#include "fleetprobe/billing/billing_log_upload_link.h"
#include "fleetprobe/billing/billing_reply_cutter.h"
#include "fleetprobe/billing/http_msg.h"
#include "fleetprobe/billing/my_shared_ptr.h"

struct json_object;

namespace zel_ru2d {

struct InotifyEventCookie {
    std::string m_fileName;  // the name the file left
    uint32_t m_tick = 0;     // when it left
};

class BillingLogUploadMgr : public zelTrans::XThread {
public:
    static constexpr uint32_t kSendBufSize = 0x80000;
    static constexpr uint32_t kPeriodMs = 2000;
    static constexpr uint32_t kRequestTimeoutMs = 5000;
    static constexpr uint32_t kWatchRetryMs = 30000;
    static constexpr uint32_t kIdleCloseMs = 9999;
    static constexpr uint32_t kStatusLineMs = 59999;
    static constexpr uint32_t kCookieTimeoutMs = 4999;
    static constexpr uint32_t kFinishedKeepMs = 120000;
    static constexpr uint32_t kMaxMsgSeq = 2147483647u;
    static constexpr uint32_t kWatchMask = 0xCFC2;
    static constexpr uint32_t kInotifyReadBytes = 16384;

    // What the program hands the manager.
    struct Setup {
        std::string billingLogPath;  // empty: the manager does nothing
        std::string mac;
        std::string host;            // the log server's name
        uint16_t port = BillingLogUploadLink::kServerPort;
        BillingResolver resolver;
        // The pause at the end of construction (the program's start-up waits
        // here before the thread starts).
        uint32_t startPauseMs = 5000;
        // Runs fn where no event of the link can be under way (the protocol
        // thread) and returns once it ran; unset: runs it in place.
        std::function<void(const std::function<void()>& fn)> runOnLinkThread;
    };

    static BillingLogUploadMgr* create(Setup setup);
    static BillingLogUploadMgr* instance();
    // Stops the thread, takes the link down where its events run, destroys
    // the manager.
    static void release();

    void setAgentId(int32_t agentId);
    int32_t getAgentId();

    // ---- one cycle (billing thread; public so a test can drive it) ----
    void runCycle(uint32_t now);

    // ---- for the tasks (m_mutex held) ----
    uint32_t getMsgSeq();
    // 0 when the request was handed to the link, -1 otherwise (link not
    // ready: it is asked to open; too big for the send buffer).
    int send(HttpMsg& msg);
    // The same for a request whose body is kept elsewhere (msg.body unused).
    int send(HttpMsg& msg, const char* body, uint32_t bodyLen);
    void registerHttpCallback(uint32_t msgSeq,
                              uint32_t timeoutMs,
                              const my_shared_ptr<BillingLogHttpCallback>& callback);
    void unRegisterHttpCallback(uint32_t msgSeq);
    void onHeartbeatSuccess();
    // Keeps the offset only when it is 12 hours or more either way, else 0.
    void setSvrTimeOffset(long long offset);
    void clearFinishFileTask();
    void addRedoFileTask(const std::string& fileName, int32_t type);
    void getFileTaskStat(std::string& text);

    // ---- file-name rules ----
    // "dizu_charging_" + 8 ASCII digits + ".log", exactly 26 bytes.
    static bool checkBillingLogFileName(const std::string& name);
    static std::string getBillingLogtimeFromFileName(const std::string& name);
    static std::string makeBillingLogFileName(const std::string& date);
    // The server's date for a local one, and the local date for a server's.
    std::string reviseLocalLogtime(const std::string& date);
    std::string reviseServerLogtime(const std::string& date);

    // ---- from the data handler (protocol thread) ----
    // One read's bytes of connection connId; whole replies are cut out and
    // each is handled once.
    void onResponse(uint32_t connId, const char* data, uint32_t len);

    // ---- steps of the cycle (m_mutex held) ----
    void tryWatchBillingLogPath();
    // replace: a task already stored under a name is replaced (the scan when
    // the watch is set); otherwise kept (the rescan after a lost event queue).
    void initBillingLogFileTask(bool replace = true);
    void tryReadInotifyEvent(uint32_t now);
    void handleInotifyEvent(uint32_t tick, const struct inotify_event* event);
    void checkBillingLogFileTask();
    void checkHttpReqTimeout(uint32_t now);
    void checkInotifyCookieTimeout(uint32_t now);
    my_shared_ptr<BillingLogFileTask>& getNormalFileTask(const std::string& fileName);
    // A new JSON object of the task's status (the caller owns it), or null.
    json_object* getFileTaskStatObject(BillingLogFileTask& task);

    // ---- read by the tasks ----
    const std::string& billingLogPath() const { return m_billingLogPath; }
    const std::string& mac() const { return m_mac; }
    int32_t agentId() const { return m_agentId; }
    long long svrTimeOffset() const { return m_svrTimeOffset; }
    char* sendBuf() { return m_sendBuf.get(); }
    BillingLogUploadLink* getLink() { return m_link.get(); }
    void onTimeout(uint32_t /*tick*/) {}

    // ---- state, for the status line and tests (m_mutex held or no thread) ----
    RecursiveMutex& mutex() { return m_mutex; }
    bool heartbeatOk() const { return m_heartbeatOk; }
    bool watching() const { return m_watching; }
    std::map<std::string, my_shared_ptr<BillingLogFileTask>>& normalTasks() {
        return m_normalFileTaskMap;
    }
    std::map<std::string, my_shared_ptr<BillingLogFileTask>>& redoTasks() {
        return m_redoFileTaskMap;
    }
    size_t outstandingRequests() const { return m_httpReqQue.size(); }
    size_t pendingCookies() const { return m_cookieMap.size(); }
    // Tests start the counter near its end.
    void setLastMsgSeq(uint32_t seq) { m_msgSeq = seq; }

    // Made by create(); public for tests that run several managers.
    explicit BillingLogUploadMgr(Setup setup);
    ~BillingLogUploadMgr() override;

protected:
    void onThreadRun(unsigned int nowMs) override;

private:
    void handleReply(const std::string& text);
    void writeStatusLine(uint32_t now);
    void dropWatch(const struct inotify_event* event, const char* what);
    // Stops the thread and destroys the link where its events run.
    void takeDownLink();

    const Setup m_setup;
    std::unique_ptr<char[]> m_sendBuf;
    const uint32_t m_sendBufSize = kSendBufSize;
    RecursiveMutex m_mutex;
    uint32_t m_msgSeq = 0;
    std::string m_mac;
    std::string m_billingLogPath;
    std::unique_ptr<BillingLogUploadRspHandler> m_rspHandler;
    std::unique_ptr<BillingLogUploadLink> m_link;
    uint32_t m_startTick = 0;
    int m_inotifyFd = -1;
    bool m_watching = false;
    std::map<int32_t, InotifyEventCookie> m_cookieMap;
    std::map<std::string, my_shared_ptr<BillingLogFileTask>> m_normalFileTaskMap;
    std::map<std::string, my_shared_ptr<BillingLogFileTask>> m_redoFileTaskMap;
    std::map<uint32_t, my_shared_ptr<BillingLogHttpCallback>> m_httpReqQue;
    uint32_t m_lastWatchTick = 0;
    uint32_t m_lastActiveTick = 0;
    uint32_t m_lastStatusTick = 0;
    long long m_svrTimeOffset = 0;
    int32_t m_agentId = 0;
    bool m_heartbeatOk = false;
    BillingReplyCutter m_replyCutter;
    std::unique_ptr<BillingLogHeartbeatTask> m_heartbeatTask;
};

}  // namespace zel_ru2d
