#include "core/node/login_mgr.h"

#include <deque>

#include "base/log_file.h"
#include "base/utils.h"
#include "core/node/login_link.h"
#include "core/node/login_protocol_handler.h"
#include "core/node/sdk_info.h"
#include "core/short_link_send.h"
#include "net/short_link_helper.h"
#include "net/tcp_link.h"
#include "protocol/easy_package.h"
#include "protocol/node/login_msgs.h"

// The build names the login service (a cache setting); this placeholder only
// resolves where a hosts file maps it.
#ifndef ZEL_LOGIN_DOMAIN
#define ZEL_LOGIN_DOMAIN "login.dizu.invalid"
#endif

namespace zel_ru2d {

const uint16_t LOGIN_PORTS_ARR[6] = {11762, 21762, 31762, 41762, 51762, 61762};

const std::string& loginDomain() {
    static const std::string domain(ZEL_LOGIN_DOMAIN);
    return domain;
}

LoginMgr::LoginMgr(DnsManager* dns)
    : LoginMgr(dns,
               loginDomain(),
               std::vector<uint16_t>(std::begin(LOGIN_PORTS_ARR), std::end(LOGIN_PORTS_ARR))) {}

LoginMgr::LoginMgr(DnsManager* dns, const std::string& host, const std::vector<uint16_t>& ports)
    : m_shortLinkHelper(new ShortLinkHelper()),
      m_handler(new LoginProtocolHandler(this)),
      m_link(new LoginLink(this, m_handler.get(), dns, host, ports)) {}

LoginMgr::~LoginMgr() = default;

void LoginMgr::setDnsManager(DnsManager* dns) {
    m_link->setDnsManager(dns);
}

void LoginMgr::onTimeout(uint32_t count, uint32_t now) {
    ZEL_CHECK_THREAD(m_threadChecker);
    // A server that accepts and never answers would otherwise get the
    // resends for ever while the next address is never tried.
    TcpLink* tcp = m_link->getTcpLink();
    if (tcp->isLinkReady() && now - m_lastHeardTick >= kSilenceMs &&
        now - m_lastHeardTick < 0x80000000u) {
        ZEL_LOG(0, TRANS_LOG_ERROR, "[login]",
                "login server silent for %u ms, ip: %s, trying the next address",
                now - m_lastHeardTick, Utils::ipToString(tcp->getServerIp()).c_str());
        m_shortLinkHelper->reset();
        m_link->closeChannel();
        m_link->openChannel();
        return;
    }
    if (count % kTimeoutEverySeconds != 0) {
        return;
    }
    if (!m_logined) {
        sendLoginReq();
        return;
    }
    if (m_trackerUser != nullptr && m_trackerUser->isNeedGetTrackerAddr()) {
        fetchTracker(now);
    }
    if (m_stunUser != nullptr && m_stunUser->isNeedGetStunAddr()) {
        fetchStun(now);
    }
}

void LoginMgr::fetchTracker() {
    fetchTracker(Utils::getTickCount());
}

void LoginMgr::fetchTracker(uint32_t now) {
    ZEL_CHECK_THREAD(m_threadChecker);
    if (m_forbidQuery) {
        ZEL_LOG(0, TRANS_LOG_DEBUG, "[login]", "LoginMgr::fetchTracker do nothing");
        return;
    }
    if (!m_logined || now - m_lastTrackerQueryTick < kQueryIntervalMs) {
        return;
    }
    m_lastTrackerQueryTick = now;
    sendTrackerQueryReq();
}

void LoginMgr::fetchDistribution() {
    fetchTracker();
}

void LoginMgr::fetchStun() {
    fetchStun(Utils::getTickCount());
}

void LoginMgr::fetchStun(uint32_t now) {
    ZEL_CHECK_THREAD(m_threadChecker);
    if (m_forbidQuery) {
        ZEL_LOG(0, TRANS_LOG_DEBUG, "[login]", "LoginMgr::fetchStun do nothing");
        return;
    }
    if (!m_logined || now - m_lastStunQueryTick < kQueryIntervalMs) {
        return;
    }
    m_lastStunQueryTick = now;
    sendStunQueryReq();
}

void LoginMgr::sendLoginReq() {
    ZEL_CHECK_THREAD(m_threadChecker);
    SdkInfo* info = SdkInfo::instance();
    if (info == nullptr) {
        return;
    }
    PeerLoginReq req;
    req.sdkVersion = info->getSdkVersion();
    req.appId = info->getAppid();
    req.peerId = info->getPeerid();
    req.devType = info->getDevType();
    req.token1 = info->getToken().loginText1;
    req.token2 = info->getToken().loginText2;
    req.flag0 = true;
    send(req);
    ZEL_LOG(0, TRANS_LOG_INFO, "[login]",
            "send PeerLoginReq, appid:%u, peerid:%llu, sdkVer:%u, devType:%u", req.appId,
            static_cast<unsigned long long>(req.peerId), req.sdkVersion,
            static_cast<unsigned>(req.devType));
}

void LoginMgr::sendTrackerQueryReq() {
    ZEL_CHECK_THREAD(m_threadChecker);
    SdkInfo* info = SdkInfo::instance();
    if (info == nullptr) {
        return;
    }
    TrackerQueryReq req;
    req.session = info->getSession();
    req.devType = info->getDevType();
    req.flag0 = true;
    send(req);
    ZEL_LOG(0, TRANS_LOG_INFO, "[login]",
            "send TrackerQueryReq, appid:%u, peerid:%llu, sdkVer:%u, devType:%u, workMode:%u",
            info->getAppid(), static_cast<unsigned long long>(info->getPeerid()),
            info->getSdkVersion(), static_cast<unsigned>(info->getDevType()),
            static_cast<unsigned>(info->getWorkMode()));
}

void LoginMgr::sendStunQueryReq() {
    ZEL_CHECK_THREAD(m_threadChecker);
    SdkInfo* info = SdkInfo::instance();
    if (info == nullptr) {
        return;
    }
    StunQueryReq req;
    req.session = info->getSession();
    req.devType = info->getDevType();
    send(req);
    ZEL_LOG(0, TRANS_LOG_INFO, "[login]",
            "send StunQueryReq, appid:%u, peerid:%llu, sdkVer:%u, devType:%u, workMode:%u",
            info->getAppid(), static_cast<unsigned long long>(info->getPeerid()),
            info->getSdkVersion(), static_cast<unsigned>(info->getDevType()),
            static_cast<unsigned>(info->getWorkMode()));
}

void LoginMgr::send(BaseMsg& msg) {
    ZEL_CHECK_THREAD(m_threadChecker);
    // A request that left out fields (an access token of several hundred
    // bytes does that) is dropped like a failed encode.
    sendOnShortLink(msg, *m_link, *m_shortLinkHelper, "[login]");
}

void LoginMgr::onHeard(uint32_t now) {
    ZEL_CHECK_THREAD(m_threadChecker);
    m_lastHeardTick = now;
}

void LoginMgr::onLinkReady() {
    ZEL_CHECK_THREAD(m_threadChecker);
    m_lastHeardTick = Utils::getTickCount();
    // A new connection: requests sent on an earlier one can no longer be
    // answered, so only the queued ones stay outstanding. Otherwise the lost
    // ones would keep the connection open for the rest of the run.
    for (auto& q : takeQueuedAndReset(*m_shortLinkHelper)) {
        m_shortLinkHelper->addMessage(std::move(q));
        m_shortLinkHelper->onIncrease();
    }
    // A frame left for later goes out after the queued requests and, like
    // them, keeps the connection open until it is answered.
    std::string bytes;
    if (m_link->takePendingFrame(bytes)) {
        m_shortLinkHelper->addMessage(std::move(bytes));
        m_shortLinkHelper->onIncrease();
    }

    TcpLink* tcp = m_link->getTcpLink();
    if (m_shortLinkHelper->isMessageQueueEmpty()) {
        if (!m_logined) {
            sendLoginReq();
        } else {
            // Reopened after a failure with nothing left to ask: an idle
            // connection would stay open for good, as only answers close it.
            tcp->close();
        }
        return;
    }
    while (m_shortLinkHelper->getMessage(bytes)) {
        tcp->send(bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
}

void LoginMgr::onLogined() {
    ZEL_CHECK_THREAD(m_threadChecker);
    m_logined = true;
}

void LoginMgr::setForbidQuery(bool forbid) {
    ZEL_CHECK_THREAD(m_threadChecker);
    if (forbid != m_forbidQuery) {
        ZEL_LOG(0, TRANS_LOG_INFO, "[login]", "set forbid query from %u to %u",
                static_cast<unsigned>(m_forbidQuery), static_cast<unsigned>(forbid));
    }
    m_forbidQuery = forbid;
}

}  // namespace zel_ru2d
