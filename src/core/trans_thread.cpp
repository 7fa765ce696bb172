#include "core/trans_thread.h"

#include <arpa/inet.h>

#include "base/log_file.h"
#include "base/mem_object_pool.h"
#include "base/peer_stats_id.h"
#include "base/utils.h"
#include "net/dns_manager.h"
#include "net/link_base.h"
#include "net/net_mem_pool.h"
#include "net/timer_pool.h"

namespace zel_ru2d {

std::atomic<TransThread*> TransThread::s_instance{nullptr};

TransThread* TransThread::create(ITransThreadOwner* owner) {
    TransThread* existing = s_instance.load();
    if (existing != nullptr) {
        return existing;
    }
    TransThread* thread = new TransThread(owner);
    s_instance.store(thread);
    NetServices::setProtocolThread(thread);
    return thread;
}

TransThread* TransThread::instance() {
    return s_instance.load();
}

void TransThread::release() {
    TransThread* thread = s_instance.exchange(nullptr);
    if (thread == nullptr) {
        return;
    }
    if (NetServices::protocolThread() == thread) {
        NetServices::setProtocolThread(nullptr);
    }
    delete thread;
}

TransThread::TransThread(ITransThreadOwner* owner)
    : XThread("transThread", kPeriodMs, false),
      m_owner(owner),
      m_lastTimerTick(0),
      m_netMsgs([this] { wakeUp(); }),
      m_posted([this] { wakeUp(); }),
      m_dnsManager(nullptr) {
    setNextWait([this] { return waitForTimersMs(); });
    // The HTTP streams this thread reads itself: their bytes wake this
    // thread directly, not the network thread and then this one.
    m_readsStreams = m_callerReads.waitFd() >= 0 &&
                     setWaitFd(m_callerReads.waitFd(), [this] { readCallerStreams(); });
}

void TransThread::readCallerStreams() {
    // The reads come just before the pass and are timed with it
    // (onThreadRun): no other thread's time counts them.
    m_readsStart = Utils::getTickCount();
    m_readsBeforePass = true;
    m_callerReads.readReady();
}

TransThread::~TransThread() {
    stopThread();
    clearVideoReqs();
    releaseNetMsgQuque();
    mediaLog(0, TRANS_LOG_DEBUG, "%s [%s-%d] end of TransportThread destruction",
             logLevelWord(TRANS_LOG_DEBUG), __FUNCTION__, __LINE__);
}

NetIOMsg* TransThread::takeMsg() {
    MemObjectPool<NetIOMsg>* pool = MemObjectPool<NetIOMsg>::m_pInstance;
    return pool != nullptr ? pool->popObject() : new NetIOMsg();
}

void TransThread::giveBackMsg(NetIOMsg* msg) {
    MemObjectPool<NetIOMsg>* pool = MemObjectPool<NetIOMsg>::m_pInstance;
    if (pool != nullptr) {
        pool->pushObject(msg);
    } else {
        delete msg;
    }
}

void TransThread::OnEvent(zelNetMod::CNetEvent* event, zelNetMod::NetPacket* packet) {
    if (event == nullptr) {
        zelNetMod::PacketRelease(packet);
        return;
    }
    NetIOMsg* msg = takeMsg();
    msg->connId = event->connId;
    msg->type = event->type;
    msg->param1 = event->param1;
    msg->param2 = event->param2;
    msg->packet = packet;
    if (event->type != zelNetMod::NET_EVENT_FRAME || event->param1 != zelNetMod::kDatagramFrame) {
        addNetMsg(msg);
        return;
    }
    if (m_netMsgs.postBounded(msg, kNetMsgLimit)) {
        return;
    }
    msg->packet = nullptr;
    giveBackMsg(msg);
    zelNetMod::PacketRelease(packet);
    m_droppedDatagrams.fetch_add(1);
    ++m_dropsUnlogged;
    const uint32_t now = Utils::getTickCount();
    if (!m_dropLogged || now - m_dropLogStamp >= kDropLogMs) {
        ZEL_LOG(0, TRANS_LOG_WARN, "[link]",
                "event queue full (%u events), dropped %llu datagrams (%llu since start)",
                static_cast<unsigned>(kNetMsgLimit),
                static_cast<unsigned long long>(m_dropsUnlogged),
                static_cast<unsigned long long>(m_droppedDatagrams.load()));
        m_dropLogged = true;
        m_dropLogStamp = now;
        m_dropsUnlogged = 0;
    }
}

void TransThread::addNetMsg(NetIOMsg* msg) {
    m_netMsgs.post(msg);
}

bool TransThread::TakeDatagram(int32_t connId,
                               const char* data,
                               uint32_t len,
                               uint32_t ip,
                               uint16_t port) {
    MutexLock guard(m_takerLock);
    auto it = m_takers.find(static_cast<uint32_t>(connId));
    if (it == m_takers.end()) {
        return false;
    }
    return it->second->takeFrameOnNetworkThread(data, len, ip, port);
}

void TransThread::clearTakers() {
    MutexLock guard(m_takerLock);
    m_takers.clear();
}

zelNetMod::NetCallerReads* TransThread::callerReads() {
    return m_readsStreams ? &m_callerReads : nullptr;
}

void TransThread::notifyDnsResolved(const std::string& host, const std::deque<uint32_t>& ips) {
    {
        MutexLock guard(m_dnsLock);
        m_dnsReqs[host] = ips;
    }
    wakeUp();
}

void TransThread::addConnection(uint32_t connId, ILinkBase* link) {
    ZEL_CHECK_THREAD(m_threadChecker);
    auto it = m_connMap.find(connId);
    if (it != m_connMap.end()) {
        ZEL_LOG(0, TRANS_LOG_DEBUG, "[link]", "!!!bug in func %s, duplicated %u", "addConnection",
                connId);
        m_connMap.erase(it);
    }
    m_connMap[connId] = link;
    MutexLock guard(m_takerLock);
    m_takers.erase(connId);
    if (link != nullptr && link->takesFramesOnNetworkThread()) {
        m_takers[connId] = link;
    }
}

void TransThread::deleteConnection(uint32_t connId) {
    ZEL_CHECK_THREAD(m_threadChecker);
    m_connMap.erase(connId);
    MutexLock guard(m_takerLock);
    m_takers.erase(connId);
}

ILinkBase* TransThread::getConnById(uint32_t connId) {
    ZEL_CHECK_THREAD(m_threadChecker);
    auto it = m_connMap.find(connId);
    return it != m_connMap.end() ? it->second : nullptr;
}

void TransThread::onThreadRun(unsigned int now) {
    ZEL_CHECK_THREAD(m_threadChecker);
    // The pass's time starts with the stream reads that preceded it.
    const uint32_t start = m_readsBeforePass ? m_readsStart : now;
    m_readsBeforePass = false;
    checkResetWakeupEvent();
    handleNetMsg(now);
    handleDnsReq();
    handlePostedWork();
    checkTimer(now);
    if (m_owner != nullptr) {
        m_owner->onTransThreadPass(now);
    }
    uint32_t elapsed = Utils::getTickCount() - start;
    IStatsCounters* counters = NetServices::counters();
    if (elapsed != 0 && counters != nullptr) {
        counters->peerStatsSet(PS_WIN_MAIN_THREAD_TIME, elapsed);
    }
}

void TransThread::handleNetMsg(uint32_t now) {
    for (NetIOMsg* msg : m_netMsgs.takeAll()) {
        onNetMsg(msg, now);
    }
}

void TransThread::onNetMsg(NetIOMsg* msg, uint32_t now) {
    ILinkBase* link = getConnById(static_cast<uint32_t>(msg->connId));
    zelNetMod::NetPacket* packet = msg->packet;
    if (link != nullptr) {
        switch (msg->type) {
            case zelNetMod::NET_EVENT_CONNECTED:
                link->onConnected();
                break;
            case zelNetMod::NET_EVENT_FRAME:
            case zelNetMod::NET_EVENT_RAW:
                if (packet == nullptr) {
                    break;
                }
                if (!link->isTcpLink()) {
                    link->setRemoteIp(packet->addr.getsockaddrv4());
                    link->setRemotePort(ntohs(packet->addr.getsockportv4()));
                }
                link->onData(packet->data, packet->length, packet->recvTick, now);
                break;
            case zelNetMod::NET_EVENT_FAILED:
                link->onError();
                break;
            case zelNetMod::NET_EVENT_STATE4:
                link->onConnState();
                break;
            default:
                break;
        }
    }
    if (packet != nullptr) {
        zelNetMod::PacketRelease(packet);
    }
    msg->packet = nullptr;
    giveBackMsg(msg);
}

void TransThread::handleDnsReq() {
    std::map<std::string, std::deque<uint32_t>> reqs;
    {
        MutexLock guard(m_dnsLock);
        reqs.swap(m_dnsReqs);
    }
    DnsManager* dns = m_dnsManager.load();
    if (dns == nullptr) {
        return;
    }
    for (const auto& req : reqs) {
        dns->dispatchResult(req.first, req.second);
    }
}

void TransThread::post(std::function<void()> fn) {
    if (!fn) {
        return;
    }
    m_posted.post(std::move(fn));
}

void TransThread::handlePostedWork() {
    std::deque<std::function<void()>> work = m_posted.takeAll();
    // Run without the lock: the work may post again (that waits for the
    // next pass) or reach code that posts from this thread.
    for (auto& fn : work) {
        fn();
    }
}

void TransThread::clearPostedWork() {
    std::deque<std::function<void()>> work = m_posted.takeAll();
    // Destroyed outside the lock: a closure's captures may post in turn.
}

void TransThread::checkResetWakeupEvent() {
    // Producers append before they wake the thread, and every queue is taken
    // after this drain: an item this pass misses has left a wake-up behind,
    // so the next pass follows at once and no wake-up is lost.
    resetWakeUpEvent();
}

void TransThread::checkTimer(uint32_t now) {
    if (m_lastTimerTick == 0) {
        m_lastTimerTick = now;
        return;
    }
    if (now == m_lastTimerTick) {
        return;
    }
    uint32_t elapsed = now - m_lastTimerTick;
    if (elapsed < kTimerStepMs || elapsed >= 0x7FFFFFFFu) {
        return;
    }
    TimerPool* pool = TimerPool::getInstance();
    if (pool != nullptr) {
        pool->onTimeout(now);
    }
    m_lastTimerTick = now;
}

int TransThread::waitForTimersMs() {
    TimerPool* pool = TimerPool::getInstance();
    if (pool == nullptr) {
        return kPeriodMs;
    }
    const uint32_t now = Utils::getTickCount();
    // The pool is driven at most once per step: nothing it holds can run
    // before the step has passed since the last drive.
    const uint32_t stepEnd = m_lastTimerTick == 0 ? now : m_lastTimerTick + kTimerStepMs;
    uint32_t due = 0;
    if (pool->hasPosted()) {
        due = now;  // applied by the next drive
    } else if (!pool->getFirstDue(due)) {
        return -1;
    }
    const int32_t untilStep = static_cast<int32_t>(stepEnd - now);
    const int32_t untilDue = static_cast<int32_t>(due - now);
    const int32_t wait = untilDue > untilStep ? untilDue : untilStep;
    return wait > 0 ? wait : 0;
}

void TransThread::onCreate() {
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[thread]", "transport thread created");
    // From here on the connection map and the timers belong to this thread.
    m_threadChecker.bind();
    // Reads of an earlier run whose pass never came (it stopped) are not this run's.
    m_readsBeforePass = false;
    if (TimerPool* pool = TimerPool::getInstance()) {
        pool->setOwnerThread();
        // Entries armed elsewhere may be due before this thread's wait ends;
        // its own are seen when it computes the next wait.
        pool->setWaker([this] {
            if (!onWorkerThread()) {
                wakeUp();
            }
        });
    }
    // Connections and events of an earlier run are gone. Results are kept:
    // the resolver may answer a name queued at start-up before this point,
    // and dropping that answer would leave its client waiting for a retry.
    clearConnections();
    releaseNetMsgQuque();
    if (m_owner != nullptr) {
        m_owner->onTransThreadStart();
    }
}

void TransThread::onStop() {
    if (m_owner != nullptr) {
        m_owner->onTransThreadStop();
    }
    reset();
    if (TimerPool* pool = TimerPool::getInstance()) {
        pool->setWaker(nullptr);
        pool->clearOwnerThread();
    }
    m_threadChecker.detach();
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[thread]", "exit transport thread");
}

void TransThread::clearConnections() {
    ZEL_CHECK_THREAD(m_threadChecker);
    m_connMap.clear();
    clearTakers();
}

void TransThread::reset() {
    clearConnections();
    clearVideoReqs();
    releaseNetMsgQuque();
    clearPostedWork();
}

void TransThread::clearVideoReqs() {
    MutexLock guard(m_dnsLock);
    mediaLog(0, TRANS_LOG_DEBUG, "%s [%s-%d] TransThread::clearVideoReqs clear m_dnsReqs size %u",
             logLevelWord(TRANS_LOG_DEBUG), __FUNCTION__, __LINE__,
             static_cast<unsigned>(m_dnsReqs.size()));
    m_dnsReqs.clear();
}

void TransThread::releaseNetMsgQuque() {
    for (NetIOMsg* msg : m_netMsgs.takeAll()) {
        zelNetMod::PacketRelease(msg->packet);
        msg->packet = nullptr;
        giveBackMsg(msg);
    }
}

}  // namespace zel_ru2d
