/*
 * Keeps one process-wide SdkInfo holding the node's identity: app id, peer id, MAC address, WAN
 * interface, paths, access token and session. create makes it once, instance returns it or null,
 * and release deletes it so that create can build a new one. init copies the start-up
 * configuration, derives the peer id from the MAC address and writes it to a file under the log
 * directory; a zero peer id fails init. The MAC comes from the configured text when one is given,
 * and otherwise from the WAN interface through ioctl, after which it is cached as text.
 */
#include "core/node/sdk_info.h"

#include <errno.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/log_file.h"
#include "base/utils.h"
#include "core/peer_id_file.h"

namespace zel_ru2d {

const char* const SdkInfo::kPeeridFileName = "dizuVodPeerid.log";
SdkInfo* SdkInfo::m_instance = nullptr;

SdkInfo::SdkInfo() = default;

SdkInfo* SdkInfo::create() {
    if (!m_instance) {
        m_instance = new SdkInfo();
    }
    return m_instance;
}

SdkInfo* SdkInfo::instance() {
    return m_instance;
}

// instance() then returns null until create runs again.
void SdkInfo::release() {
    delete m_instance;
    m_instance = nullptr;
}

void SdkInfo::setAccessToken(const std::string& token) {
    ZEL_CHECK_THREAD(m_loginThread);
    // The token is a credential: the log gets its length only.
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[sdkInfo]", "set access token, old len: %u, new len: %u",
            static_cast<unsigned>(m_accessToken.size()), static_cast<unsigned>(token.size()));
    m_accessToken = token;
}

// The text form is filled lazily through the byte form. If that lookup fails, the returned string
// stays empty.
const std::string& SdkInfo::getMacAddr() {
    if (m_macAddr.empty()) {
        unsigned char scratch[6];
        getMacAddr(scratch);
    }
    return m_macAddr;
}

// When configured text is present it is only parsed, and no interface is asked.
bool SdkInfo::getMacAddr(unsigned char* out6) {
    if (!m_macAddr.empty()) {
        if (!parseMacText(m_macAddr, out6)) {
            ZEL_LOG(0, TRANS_LOG_ERROR, "[sdkInfo]",
                    "mac text is not six two-digit hex bytes joined by ':', mac: %s",
                    m_macAddr.c_str());
            return false;
        }
        return true;
    }

    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        ZEL_LOG(0, TRANS_LOG_ERROR, "[sdkInfo]", "get mac failed, create socket failed, err: %s",
                strerror(errno));
        return false;
    }
    // Without a configured interface name, the local interface name from Utils is used.
    const std::string ifName = m_wanIfName.empty() ? Utils::GetLocalIfName() : m_wanIfName;
    // The tag is followed directly by the comma here, not by a blank.
    mediaLog(0, TRANS_LOG_INFO, "%s [%s-%d] %s, get mac addr, if_name: %s",
             logLevelWord(TRANS_LOG_INFO), __FUNCTION__, __LINE__, "[sdkInfo]", ifName.c_str());

    struct ifreq req;
    memset(&req, 0, sizeof(req));
    // Copying at most IFNAMSIZ-1 bytes into the zeroed request keeps ifr_name terminated even for
    // a long name.
    strncpy(req.ifr_name, ifName.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFHWADDR, &req) < 0) {
        ZEL_LOG(0, TRANS_LOG_ERROR, "[sdkInfo]",
                "get mac failed, ioctl SIOCGIFHWADDR failed, err: %s", strerror(errno));
        close(fd);
        return false;
    }
    memcpy(out6, req.ifr_hwaddr.sa_data, 6);
    close(fd);

    char text[32];
    snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", out6[0], out6[1], out6[2],
             out6[3], out6[4], out6[5]);
    // Stored as lower-case text, so later calls take the parse branch above and the ioctl runs no
    // more than once after it succeeds.
    m_macAddr = text;
    m_macNumber = 0;
    // MAC byte 0 ends up in the lowest byte: 00:11:22:33:44:55 gives 0x554433221100.
    for (int i = 5; i >= 0; --i) {
        m_macNumber = (m_macNumber << 8) | out6[i];
    }
    ZEL_LOG(0, TRANS_LOG_INFO, "[sdkInfo]", "mac addr: %s, macNumber %llu", m_macAddr.c_str(),
            static_cast<unsigned long long>(m_macNumber));
    return true;
}

// Uses the same byte order as m_macNumber. A result of 0 means no MAC could be had, and init
// treats that as failure.
uint64_t SdkInfo::generatePeerid(uint32_t now) {
    unsigned char mac[6] = {0, 0, 0, 0, 0, 0};
    if (!getMacAddr(mac)) {
        return 0;
    }
    uint64_t peerId = 0;
    for (int i = 5; i >= 0; --i) {
        peerId = (peerId << 8) | mac[i];
    }
    ZEL_LOG(0, TRANS_LOG_DEBUG, "[sdkInfo]",
            "mac: %02x:%02x:%02x:%02x:%02x:%02x, peerid: %llu, 0x%016llx", mac[0], mac[1], mac[2],
            mac[3], mac[4], mac[5], static_cast<unsigned long long>(peerId),
            static_cast<unsigned long long>(peerId));
    return peerId;
}

bool SdkInfo::writePeeridFile(const std::string& path) {
    return PeerIdFile::write(path, m_peerId);
}

bool SdkInfo::readPeeridFile(const std::string& path, uint64_t& peerId) {
    return PeerIdFile::read(path, peerId);
}

// Called with a null out6, it only validates. Either hex case is taken. 00-11-22-33-44-55 fails at
// its first separator, and the 17-character 0:11:22:33:44:55: fails because its second character
// is not a hex digit.
bool SdkInfo::parseMacText(const std::string& text, unsigned char* out6) {
    // "aa:bb:cc:dd:ee:ff": 17 characters, a colon after every pair.
    if (text.size() != 17) {
        return false;
    }
    unsigned char bytes[6];
    for (int i = 0; i < 6; ++i) {
        int value = 0;
        for (int j = 0; j < 2; ++j) {
            char c = text[i * 3 + j];
            int digit;
            if (c >= '0' && c <= '9') {
                digit = c - '0';
            } else if (c >= 'a' && c <= 'f') {
                digit = c - 'a' + 10;
            } else if (c >= 'A' && c <= 'F') {
                digit = c - 'A' + 10;
            } else {
                return false;
            }
            value = value * 16 + digit;
        }
        if (i < 5 && text[i * 3 + 2] != ':') {
            return false;
        }
        bytes[i] = static_cast<unsigned char>(value);
    }
    if (out6 != nullptr) {
        memcpy(out6, bytes, sizeof(bytes));
    }
    return true;
}

// The peer id copied from config is replaced by the MAC-derived one, and the log directory is
// created before the peer id file is written into it. Returns 0 on success and -1 when no MAC is
// found.
int64_t SdkInfo::init(TransEngineConfig& config) {
    uint32_t now = Utils::getTickCount();
    m_appId = config.appId;
    m_peerId = config.peerId;
    m_wanIfName = config.wanIfName;
    m_macAddr = config.macAddr;
    m_logPath = config.logPath;
    // The cache path is kept with a trailing slash, while the log path is not.
    m_cachePath = config.cachePath + "/";
    const std::string peeridFile = m_logPath + "/" + kPeeridFileName;

    m_peerId = generatePeerid(now);
    if (m_peerId == 0) {
        return -1;
    }
    Utils::mkdirIterative(m_logPath);
    writePeeridFile(peeridFile);

    m_token.appId = m_appId;
    m_token.peerId = m_peerId;
    m_token.startTick = now;
    m_token.loginText1 = "null";
    m_token.loginText2 = "null";
    m_outSideNatType = config.outsideNatType;
    ZEL_LOG(0, TRANS_LOG_INFO, "[sdkInfo]",
            "sdkInfo appid:%u, peerid:%llu, sdkVer:%u, workMode:%u, devType:%u, "
            "outsideNatType:%u, mac:%s, now: %u",
            m_appId, static_cast<unsigned long long>(m_peerId), m_sdkVersion,
            static_cast<unsigned>(m_workMode), static_cast<unsigned>(kDevType), m_outSideNatType,
            m_macAddr.c_str(), now);
    return 0;
}

// Runs on the login thread only, like setAccessToken, so it copies the token most recently set
// there.
void SdkInfo::generateSession() {
    ZEL_CHECK_THREAD(m_loginThread);
    m_session.sdkVersion = m_sdkVersion;
    m_session.appId = m_appId;
    m_session.peerId = m_peerId;
    m_session.accessToken = m_accessToken;
}

}  // namespace zel_ru2d
