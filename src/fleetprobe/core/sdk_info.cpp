/*
 * Implements the SdkInfo record: one heap object behind create, instance and release, which init
 * fills from the start-up TransEngineConfig, taking the peer id from the peer-id file when the
 * option gave none. The MAC text and the WAN interface name are read from the host lazily, either
 * through the HostSources seam or through Utils and SIOCGIFHWADDR. The host is asked outside
 * m_hostLock, and the lock is taken only to publish a result or to update the once-per-interface
 * failure log state in m_macFailingIf.
 */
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

// There is no lock here; release deletes the object and clears the pointer, so a later create
// builds a fresh record with the default values.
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

std::string SdkInfo::localIfName() const {
    // Without a test seam the machine is asked directly; with one, the listed interfaces are
    // matched against IfaceList's prefix table, and a failed read gives an empty name.
    if (!m_hostSources.interfaces) {
        return Utils::GetLocalIfName();
    }
    std::vector<IfaceEntry> list;
    return m_hostSources.interfaces(list)
               ? IfaceList::nameByPrefixes(list, IfaceList::IFNAME_ARR, 4)
               : std::string();
}

std::string SdkInfo::localWanIfName() const {
    if (!m_hostSources.interfaces) {
        return Utils::GetLocalWanIfName();
    }
    std::vector<IfaceEntry> list;
    return m_hostSources.interfaces(list) ? Utils::wanIfNameOf(list) : std::string();
}

// Unlike the string overload, a successful read here overwrites whatever text is already stored.
bool SdkInfo::getMacAddr(unsigned char* out6) {
    std::string text;
    if (!readHardwareMac(out6, text)) {
        return false;
    }
    MutexLock lock(m_hostLock);
    m_macAddr = text;
    return true;
}

bool SdkInfo::readHardwareMac(unsigned char* out6, std::string& textOut) {
    // The host is asked without the lock: only the text is published under it.
    const std::string ifName = localIfName();
    // A null value doubles as the success flag for the steps below.
    const char* failed = nullptr;  // the step that failed, with err
    int err = 0;
    if (m_hostSources.hardwareAddress) {
        err = m_hostSources.hardwareAddress(ifName, out6);
        if (err != 0)
            failed = "ioctl SIOCGIFHWADDR failed";
    } else {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0) {
            err = errno;
            failed = "create socket failed";
        } else {
            struct ifreq req;
            memset(&req, 0, sizeof(req));
            // Because of the memset and the IFNAMSIZ - 1 limit, the name always ends with a NUL; a
            // longer name is cut short.
            strncpy(req.ifr_name, ifName.c_str(), IFNAMSIZ - 1);
            if (ioctl(fd, SIOCGIFHWADDR, &req) < 0) {
                err = errno;
                failed = "ioctl SIOCGIFHWADDR failed";
            } else {
                memcpy(out6, req.ifr_hwaddr.sa_data, 6);
            }
            // The socket is closed whether or not the ioctl succeeded.
            close(fd);
        }
    }
    // Readers ask again every cycle while there is no address: a failing
    // look-up logs once for its interface, not at every ask; a success logs
    // in full.
    bool logs = true;
    {
        MutexLock lock(m_hostLock);
        if (failed != nullptr) {
            // Comparing the optional with the name is true when no failure is recorded or it was
            // on another interface, so a change of interface logs again.
            logs = m_macFailingIf != ifName;
            m_macFailingIf = ifName;
        } else {
            // The reset makes the next failure after a success log again.
            m_macFailingIf.reset();
        }
    }
    if (logs)
        FP_LOG(TRANS_LOG_INFO, "%s, get mac addr, if_name: %s", "[sdkInfo]", ifName.c_str());
    if (failed != nullptr) {
        if (logs)
            FP_LOG(TRANS_LOG_ERROR, "%s get mac failed, %s, err: %s", "[sdkInfo]", failed,
                   strerror(err));
        return false;
    }
    // 17 characters plus the NUL fit easily in 32 bytes.
    char text[32];
    snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", out6[0], out6[1], out6[2],
             out6[3], out6[4], out6[5]);
    FP_LOG(TRANS_LOG_INFO, "%s mac addr: %s", "[sdkInfo]", text);
    textOut = text;
    return true;
}

std::string SdkInfo::getMacAddr() {
    {
        MutexLock lock(m_hostLock);
        // Fast path: once the text exists, the host is never asked again; the lock is released
        // before the look-up.
        if (!m_macAddr.empty()) {
            return m_macAddr;
        }
    }
    unsigned char mac[6];
    std::string text;
    const bool read = readHardwareMac(mac, text);
    MutexLock lock(m_hostLock);
    // A text set meanwhile (init's "mac" option, another reader's fill)
    // stays: a look-up that began before it must not replace it.
    if (read && m_macAddr.empty()) {
        m_macAddr = text;
    }
    // Empty when the read failed and no other caller has filled the text.
    return m_macAddr;
}

std::string SdkInfo::getWanIfName() {
    {
        MutexLock lock(m_hostLock);
        if (!m_wanIfName.empty()) {
            return m_wanIfName;
        }
    }
    // An empty result leaves the field empty, so the next call asks again. The field starts as
    // "eth0", so a look-up happens only after init or setWanIfName emptied it.
    const std::string name = localWanIfName();
    MutexLock lock(m_hostLock);
    // Another thread may have filled it meanwhile; the first name found stays.
    if (m_wanIfName.empty()) {
        m_wanIfName = name;
    }
    return m_wanIfName;
}

void SdkInfo::setWanIfName(const std::string& name) {
    MutexLock lock(m_hostLock);
    m_wanIfName = name;
}

uint64_t SdkInfo::readPeeridFile(const std::string& path) {
    uint64_t peerId = 0;
    // A failed read gives 0, the same value as "no peer id".
    return PeerIdFile::read(path, peerId) ? peerId : 0;
}

bool SdkInfo::writePeeridFile(const std::string& path) {
    return PeerIdFile::write(path, m_peerId);
}

// With the MAC 02:42:ac:11:00:2b the loop puts mac[0] lowest: 0x2b0011ac4202. Shifting the 32-bit
// r by 48 keeps only its low 16 bits.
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
        // Without a MAC, the tick fills the upper 32 bits and rand() the lower 32.
        peerId = (static_cast<uint64_t>(now) << 32) | r;
        FP_LOG(TRANS_LOG_INFO, "%s rand: %u, now: %u, peerid: %llu", "[sdkInfo]", r, now,
               static_cast<unsigned long long>(peerId));
    }
    return peerId;
}

void SdkInfo::init(TransEngineConfig& config) {
    // The tick is taken first and recorded as the token's startTick.
    const uint32_t now = Utils::getTickCount();
    m_appId = config.appId;
    m_peerId = config.peerId;
    {
        MutexLock lock(m_hostLock);
        // These are written under the lock because the probe thread may already be reading the MAC
        // text.
        m_wanIfName = config.wanIfName;
        m_macAddr = config.macAddr;
    }
    m_billingLogPath = config.billingLogDir;
    m_debugLevel = config.debugLevel;
    m_enableBoce = config.enableBoce;
    m_logPath = config.directory;

    // The MAC text and the WAN interface, when no option gave them, are
    // looked up when first read (the interface may have no address yet).
    const std::string path = m_logPath + "/" + kPeeridFileName;
    // A non-zero option peer id skips the file entirely: it is neither read nor written.
    if (m_peerId == 0) {
        if (Utils::accessPath(path)) {
            // Only when the file exists; this fills the MAC text now when no option gave one.
            getMacAddr();
            m_peerId = readPeeridFile(path);
        }
        // Reached when the file is missing or gave 0: the directory is created and the file is
        // written with m_peerId, which is still 0 here.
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
    std::string mac;
    {
        MutexLock lock(m_hostLock);
        mac = m_macAddr;
    }
    FP_LOG(TRANS_LOG_INFO,
           "%s sdkInfo appid:%u, peerid:%llu, sdkVer:%u, workMode:%u, devType:%u, mac:%s, now: %u",
           "[sdkInfo]", m_appId, static_cast<unsigned long long>(m_peerId), m_sdkVersion,
           static_cast<unsigned>(m_workMode), static_cast<unsigned>(kDevType), mac.c_str(), now);
}

void SdkInfo::generateSession() {
    // A snapshot: later changes, such as a new access token, reach the session block only when
    // this is called again.
    m_session.sdkVersion = m_sdkVersion;
    m_session.appId = m_appId;
    m_session.peerId = m_peerId;
    m_session.accessToken = m_accessToken;
}

}  // namespace fleetprobe
}  // namespace zel_ru2d
