#pragma once
// The billing-log upload of fleetprobe: a worker thread ("BillingLogUploadMgrThread",
// 2000 ms) that watches the charge-log directory with inotify, keeps one
// upload task per charge-log file (normal: found in the directory; redo:
// ordered again by the log server), runs the heartbeat whose first good reply
// opens the gate to all file work, and carries every request of the tasks to
// the log server over one TCP link as HTTP-formatted text, numbered by
// msg_seq. Each reply, cut from the connection's bytes and matched by its
// msg_seq on the billing thread, goes to the task that sent the request; a
// request without a reply is expired 5 to 7 s after it was sent. Nothing is
// written to disk: after a restart the tasks ask the server where to resume.
//
// Threads: the tasks, the maps, the callbacks and the directory watch are
// the billing thread's alone (while it runs; before and after, whoever drives
// the cycle stands in for it, checked in debug builds), so the cycle's file
// and inotify reads hold nothing another thread waits for. The link lives on
// the protocol thread: the billing thread posts each request to it and asks
// it to open or close the connection through Setup::postToLinkThread, and
// reads the link's readiness as an atomic. Each read of the connection, and
// each request the link refused, is handed back through an inbox of the
// manager (protocol thread), which wakes the billing thread: it handles them
// between cycles, without moving the next cycle, so a callback filed in a
// cycle is always filed before its reply or refusal is looked up. The agent id is atomic. No
// lock of the manager is held across a call-out or I/O.

#include <sys/inotify.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/inbox.h"
#include "base/thread_checker.h"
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
    // How long the start of a reply to a request still waiting may wait for
    // its rest before an expiring request lets it go.
    static constexpr uint32_t kStalledReplyMs = 2000;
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
        // The box's MAC text as the identity has it now. Asked at construction
        // and, while it gives an empty text (no hardware address readable yet),
        // again before each cycle's requests; unset: no MAC.
        std::function<std::string()> mac;
        std::string host;  // the log server's name
        uint16_t port = BillingLogUploadLink::kServerPort;
        BillingResolver resolver;
        // The pause at the end of construction (the program's start-up waits
        // here before the thread starts).
        uint32_t startPauseMs = 5000;
        // Queues fn to run on the thread of the link's events (the protocol
        // thread), after everything queued before it; unset: runs it in place
        // (tests and benches without a protocol thread).
        std::function<void(std::function<void()> fn)> postToLinkThread;
        // Runs fn there after everything posted before it and returns once it
        // ran (or was dropped at a stop); unset: runs it in place.
        std::function<void(const std::function<void()>& fn)> runOnLinkThread;
    };

    static BillingLogUploadMgr* create(Setup setup);
    static BillingLogUploadMgr* instance();
    // Stops the thread, takes the link down where its events run, destroys
    // the manager.
    static void release();

    // Any thread.
    void setAgentId(int32_t agentId);
    int32_t getAgentId() const;

    // ---- one cycle (billing thread; public so a test can drive it) ----
    // Handles the replies handed over since the last cycle, then runs the
    // cycle's steps.
    void runCycle(uint32_t now);
    // Tells the tasks of the requests the link refused, then cuts and
    // handles the reads handed over by onResponse; the first step of a
    // cycle. Billing thread.
    void handleReplies();

    // ---- for the tasks (billing thread) ----
    uint32_t getMsgSeq();
    // 0 when the request was posted to the link, -1 otherwise (link not
    // ready: it is asked to open; too big for the send buffer). A request
    // the link then refuses (the connection went meanwhile) is handed back
    // with the replies: its callback's onHttpReqRefused.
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
    // One read's bytes of connection connId, handed over to the billing
    // thread, which wakes for it between cycles, cuts whole replies out and
    // handles each once.
    void onResponse(uint32_t connId, const char* data, uint32_t len);
    // The longest a hand-over in onResponse took, in nanoseconds (for the
    // benchmark: how long the protocol thread waited for the manager).
    uint64_t longestHandOverNs() const { return m_longestHandOverNs.load(); }

    // ---- steps of the cycle (billing thread) ----
    // Asks the identity for the MAC text again while it is still empty.
    void refreshMac();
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
    int32_t agentId() const { return m_agentId.load(); }
    long long svrTimeOffset() const { return m_svrTimeOffset; }
    char* sendBuf() { return m_sendBuf.get(); }
    BillingLogUploadLink* getLink() { return m_link.get(); }
    void onTimeout(uint32_t /*tick*/) {}

    // ---- state, for the status line and tests (billing thread) ----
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
    void onCreate() override;
    void onStop() override;

private:
    // One read of the connection as the protocol thread received it.
    struct ReplyRead {
        uint32_t connId;
        std::string bytes;
        uint32_t tick;  // when it was received
    };

    void handleReply(const std::string& text);
    // Whether the partly buffered reply is one to read on as its requests
    // in `expired` expire at `now`.
    bool awaitsRest(const std::vector<uint32_t>& expired, uint32_t now) const;
    void writeStatusLine(uint32_t now);
    void dropWatch(const struct inotify_event* event, const char* what);
    // Stops the thread and destroys the link where its events run.
    void takeDownLink();
    void postToLink(std::function<void()> fn);
    // The thread's wait until its next cycle, in ms.
    int nextCycleWaitMs() const;

    const Setup m_setup;
    std::unique_ptr<char[]> m_sendBuf;
    const uint32_t m_sendBufSize = kSendBufSize;
    // Bound to the billing thread while it runs.
    ThreadChecker m_threadChecker;
    // Any thread:
    std::atomic<int32_t> m_agentId{0};
    std::atomic<uint64_t> m_longestHandOverNs{0};
    // From the protocol thread; a post wakes the billing thread for the
    // replies alone (the cycle keeps its period).
    Inbox<ReplyRead> m_replyInbox;
    // The msg_seq of each request the link refused; also wakes the thread.
    Inbox<uint32_t> m_refusedInbox;
    // Billing thread only (the link: protocol thread only, see above):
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
    // When the thread's next cycle is due (a wake-up for replies before it
    // handles them alone).
    uint32_t m_cycleDue = 0;
    long long m_svrTimeOffset = 0;
    bool m_heartbeatOk = false;
    BillingReplyCutter m_replyCutter;
    std::unique_ptr<BillingLogHeartbeatTask> m_heartbeatTask;
};

}  // namespace zel_ru2d
