#pragma once
// fleetprobe's identity record: app id, 64-bit peer id, version, device
// constants, MAC address text, WAN interface name, the work, log and billing
// directories, the debug level and the probe switch. The transport manager
// creates it with the defaults, fills it once with init() during start, and
// releases it after every thread has stopped.
//
// Threads: init on the main thread before the protocol thread, the
// billing-log thread and the network users start; afterwards the record is
// read from the protocol, billing-log and probe threads. The probe thread,
// when enabled, starts before init and reads only the MAC text. The MAC text
// and the WAN interface name may be empty when read (not filled yet, no option
// gave them, or a box whose interface has no address yet has none to read):
// each read of an empty one looks the host up again until it succeeds,
// outside the lock, and publishes the result under m_hostLock only when the
// field is still empty, so a reader gets either nothing or the whole text and
// a text init sets meanwhile is kept. The login fields (access token, ISP,
// province, session block) have no writer in fleetprobe besides tests; a
// writer would be the protocol thread alone.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/iface_list.h"
#include "base/mutex.h"
#include "fleetprobe/core/trans_engine_config.h"

namespace zel_ru2d {
namespace fleetprobe {

// The fields of the session block that opens the node's requests; the
// library that speaks the catalogue encodes them (its PeerSession).
struct SessionFields {
    uint32_t sdkVersion = 0;
    uint32_t appId = 0;
    uint64_t peerId = 0;
    std::string accessToken;
};

struct Token {
    uint32_t appId = 0;
    uint64_t peerId = 0;
    uint32_t startTick = 0;  // tick of init
    std::string loginText1;
    std::string loginText2;
};

// Where the lazy look-ups read the host; each unset member reads the
// machine's own (the interface list, SIOCGIFHWADDR). The seam for tests.
struct HostSources {
    // The IPv4 interfaces in the kernel's order; false when unreadable.
    std::function<bool(std::vector<IfaceEntry>& out)> interfaces;
    // Fills the six hardware-address bytes of the interface: 0, or the
    // error number when they cannot be read.
    std::function<int(const std::string& ifName, unsigned char* out6)> hardwareAddress;
};

class SdkInfo {
public:
    static const uint32_t kSdkVersion = 502020;
    static const uint8_t kDefaultWorkMode = 4;
    static const uint8_t kDevType = 8;
    static const uint8_t kNetType = 2;
    static const char* const kDevName;           // "linux"
    static const char* const kPeeridFileName;    // "dizuPeerid.log", in the log path
    static const char* const kDefaultWanIfName;  // "eth0"

    // A second create returns the existing record.
    static SdkInfo* create();
    // Null before create and after release.
    static SdkInfo* instance();
    static void release();

    // Main thread, once, before the threads that read the record start (but
    // the probe thread, which reads the MAC text only).
    // Peer id: the record's when not 0; else the one in the peer-id file;
    // else 0, and the file is written with it. MAC text and WAN interface:
    // the record's; when empty they are looked up on first read.
    void init(TransEngineConfig& config) EXCLUDES(m_hostLock);
    // Before the record is read by more than one thread.
    void setHostSources(HostSources sources) { m_hostSources = std::move(sources); }

    uint32_t getAppid() const { return m_appId; }
    void setAppid(uint32_t appId) { m_appId = appId; }
    uint64_t getPeerid() const { return m_peerId; }
    void setPeerid(uint64_t peerId) { m_peerId = peerId; }
    uint32_t getSdkVersion() const { return m_sdkVersion; }
    uint8_t getIsp() const { return m_isp; }
    void setIsp(uint8_t isp) { m_isp = isp; }
    uint8_t getProvince() const { return m_province; }
    void setProvince(uint8_t province) { m_province = province; }
    uint8_t getNetType() const { return kNetType; }
    uint8_t getWorkMode() const { return m_workMode; }
    void setWorkMode(uint8_t mode) { m_workMode = mode; }
    const std::string& getAccessToken() const { return m_accessToken; }
    // Logs the lengths only: the token is a credential.
    void setAccessToken(const std::string& token);
    const Token& getToken() const { return m_token; }
    uint8_t getDevType() const { return kDevType; }
    const char* getDevName() const { return kDevName; }

    // Any thread. The MAC text; while it is empty, the hardware address of
    // the local interface is read first (empty when it still cannot be).
    std::string getMacAddr() EXCLUDES(m_hostLock);
    // Reads the six hardware-address bytes of the local interface into out6
    // and stores their text; false when they cannot be read (logged at the
    // first failure on an interface, until a look-up succeeds).
    bool getMacAddr(unsigned char* out6) EXCLUDES(m_hostLock);
    // Any thread. The WAN interface name; while it is empty, the interface
    // list is asked first (empty when it names none).
    std::string getWanIfName() EXCLUDES(m_hostLock);
    void setWanIfName(const std::string& name) EXCLUDES(m_hostLock);
    const std::string& getLogPath() const { return m_logPath; }
    const std::string& getBillingLogPath() const { return m_billingLogPath; }
    void setBillingLogPath(const std::string& path) { m_billingLogPath = path; }
    int32_t getDebugLevel() const { return m_debugLevel; }
    void setDebugLevel(int32_t level) { m_debugLevel = level; }
    int32_t getEnableBoce() const { return m_enableBoce; }
    void setEnableBoce(int32_t value) { m_enableBoce = value; }

    // The peer id of the file (8 bytes, least significant first); 0 when it
    // is missing, short or unreadable.
    uint64_t readPeeridFile(const std::string& path);
    // Writes the current peer id over the file's first 8 bytes.
    bool writePeeridFile(const std::string& path);
    // A random peer id: rand() above the MAC's 48 bits when the MAC can be
    // read, else the tick above rand(). Returned, not stored.
    uint64_t generatePeerid(uint32_t now);

    // Copies version, app id, peer id and access token into the session block.
    void generateSession();
    const SessionFields& getSession() const { return m_session; }

private:
    SdkInfo() = default;

    // The six bytes into out6 and their text into text; false when they
    // cannot be read (logged as getMacAddr says). Publishes nothing.
    bool readHardwareMac(unsigned char* out6, std::string& text) EXCLUDES(m_hostLock);
    std::string localIfName() const;
    std::string localWanIfName() const;

    uint32_t m_appId = 0;
    uint64_t m_peerId = 0;
    uint32_t m_sdkVersion = kSdkVersion;
    uint8_t m_isp = 0;
    uint8_t m_province = 0;
    uint8_t m_workMode = kDefaultWorkMode;
    std::string m_accessToken;
    Token m_token;
    HostSources m_hostSources;
    Mutex m_hostLock;
    std::string m_macAddr GUARDED_BY(m_hostLock);  // "aa:bb:cc:dd:ee:ff"
    std::string m_wanIfName GUARDED_BY(m_hostLock) = kDefaultWanIfName;
    // The interface the last look-up of the hardware address failed on
    // (none while it has not failed since the last success).
    std::optional<std::string> m_macFailingIf GUARDED_BY(m_hostLock);
    std::string m_logPath;
    SessionFields m_session;
    int32_t m_debugLevel = 5;
    int32_t m_enableBoce = 0;
    std::string m_billingLogPath;

    static SdkInfo* s_instance;
};

}  // namespace fleetprobe
}  // namespace zel_ru2d
