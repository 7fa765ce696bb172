#include "fleetprobe/core/sdk_info.h"

#include <errno.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/peer_id_file.h"
#include "fleetprobe/core/log_file.h"
#include "fleetprobe/core/utils.h"

namespace zel_ru2d {
namespace fleetprobe {

const char* const SdkInfo::kDevName = "linux";
const char* const SdkInfo::kPeeridFileName = "dizuPeerid.log";
const char* const SdkInfo::kDefaultWanIfName = "eth0";
SdkInfo* SdkInfo::s_instance = nullptr;

SdkInfo* SdkInfo::create() {
    if (s_instance == nullptr) {
        s_instance = new SdkInfo();
    }
    return s_instance;
}

SdkInfo* SdkInfo::instance() {
    return s_instance;
}

void SdkInfo::release() {
    delete s_instance;
    s_instance = nullptr;
}

void SdkInfo::setAccessToken(const std::string& token) {
    // The token is a credential: the log gets its length only.
    FP_LOG(TRANS_LOG_INFO, "%s set access token, old len: %u, new len: %u", "[sdkInfo]",
           static_cast<unsigned>(m_accessToken.size()), static_cast<unsigned>(token.size()));
    m_accessToken = token;
}

bool SdkInfo::getMacAddr(unsigned char* out6) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        FP_LOG(TRANS_LOG_ERROR, "%s get mac failed, create socket failed, err: %s", "[sdkInfo]",
               strerror(errno));
        return false;
    }
    const std::string ifName = Utils::GetLocalIfName();
    FP_LOG(TRANS_LOG_INFO, "%s, get mac addr, if_name: %s", "[sdkInfo]", ifName.c_str());
    struct ifreq req;
    memset(&req, 0, sizeof(req));
    strncpy(req.ifr_name, ifName.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFHWADDR, &req) < 0) {
        FP_LOG(TRANS_LOG_ERROR, "%s get mac failed, ioctl SIOCGIFHWADDR failed, err: %s",
               "[sdkInfo]", strerror(errno));
        close(fd);
        return false;
    }
    memcpy(out6, req.ifr_hwaddr.sa_data, 6);
    close(fd);
    char text[32];
    snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", out6[0], out6[1], out6[2],
             out6[3], out6[4], out6[5]);
    m_macAddr = text;
    FP_LOG(TRANS_LOG_INFO, "%s mac addr: %s", "[sdkInfo]", m_macAddr.c_str());
    return true;
}

uint64_t SdkInfo::readPeeridFile(const std::string& path) {
    uint64_t peerId = 0;
    return PeerIdFile::read(path, peerId) ? peerId : 0;
}

bool SdkInfo::writePeeridFile(const std::string& path) {
    return PeerIdFile::write(path, m_peerId);
}

uint64_t SdkInfo::generatePeerid(uint32_t now) {
    uint32_t r = static_cast<uint32_t>(rand());
    unsigned char mac[6];
    uint64_t peerId;
    if (getMacAddr(mac)) {
        uint64_t low = 0;
        for (int i = 5; i >= 0; --i) {
            low = (low << 8) | mac[i];
        }
        peerId = (static_cast<uint64_t>(r) << 48) | low;
        FP_LOG(TRANS_LOG_INFO,
               "%s rand: %u, mac: %02x:%02x:%02x:%02x:%02x:%02x, peerid: %llu, 0x%016llx",
               "[sdkInfo]", r, mac[0], mac[1], mac[2], mac[3], mac[4], mac[5],
               static_cast<unsigned long long>(peerId), static_cast<unsigned long long>(peerId));
    } else {
        peerId = (static_cast<uint64_t>(now) << 32) | r;
        FP_LOG(TRANS_LOG_INFO, "%s rand: %u, now: %u, peerid: %llu", "[sdkInfo]", r, now,
               static_cast<unsigned long long>(peerId));
    }
    return peerId;
}

void SdkInfo::init(TransEngineConfig& config) {
    const uint32_t now = Utils::getTickCount();
    m_appId = config.appId;
    m_peerId = config.peerId;
    m_wanIfName = config.wanIfName;
    m_macAddr = config.macAddr;
    m_billingLogPath = config.billingLogDir;
    m_debugLevel = config.debugLevel;
    m_enableBoce = config.enableBoce;
    m_logPath = config.directory;

    // Settled here, before the threads that read them start.
    if (m_macAddr.empty()) {
        unsigned char mac[6];
        getMacAddr(mac);
    }
    if (m_wanIfName.empty()) {
        m_wanIfName = Utils::GetLocalWanIfName();
    }

    const std::string path = m_logPath + "/" + kPeeridFileName;
    if (m_peerId == 0) {
        if (Utils::accessPath(path)) {
            m_peerId = readPeeridFile(path);
        }
        if (m_peerId == 0) {
            Utils::mkdirIterative(m_logPath);
            writePeeridFile(path);
        }
    }

    m_token.appId = m_appId;
    m_token.peerId = m_peerId;
    m_token.startTick = now;
    m_token.loginText1 = "null";
    m_token.loginText2 = "null";
    FP_LOG(TRANS_LOG_INFO,
           "%s sdkInfo appid:%u, peerid:%llu, sdkVer:%u, workMode:%u, devType:%u, mac:%s, now: %u",
           "[sdkInfo]", m_appId, static_cast<unsigned long long>(m_peerId), m_sdkVersion,
           static_cast<unsigned>(m_workMode), static_cast<unsigned>(kDevType), m_macAddr.c_str(),
           now);
}

void SdkInfo::generateSession() {
    m_session.sdkVersion = m_sdkVersion;
    m_session.appId = m_appId;
    m_session.peerId = m_peerId;
    m_session.accessToken = m_accessToken;
}

}  // namespace fleetprobe
}  // namespace zel_ru2d
