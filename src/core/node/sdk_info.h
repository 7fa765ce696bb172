#pragma once
// The node's identity: application id, the 64-bit peer id made from the MAC
// address, the protocol version, the device constants, what the login service
// tells the node (access token, ISP, province), the WAN interface and the log
// and cache directories.
// No lock: filled on the main thread before the protocol thread starts; after
// that the login fields are written on the protocol thread only (their
// writers check their thread in debug builds). Of these the upload workers
// read the ISP and the province, which every login answer writes again: those
// two are atomics. Everything else the workers read no longer changes.

#include <atomic>
#include <cstdint>
#include <string>

#include "base/thread_checker.h"
#include "core/node/trans_engine_config.h"
#include "protocol/node/peer_session.h"

namespace zel_ru2d {

// The login token kept inside the identity; the login request carries the two
// texts, the numbers stay local.
struct Token {
    uint32_t appId = 0;
    uint64_t peerId = 0;
    uint32_t startTick = 0;  // tick when the identity was initialised
    std::string loginText1;
    std::string loginText2;
};

class SdkInfo {
public:
    static const uint32_t kDefaultSdkVersion = 5050011;
    static const uint8_t kDefaultWorkMode = 4;
    static const uint8_t kDevType = 10;
    static const uint8_t kNetType = 2;
    // Written into the log directory at each start: the peer id, 8 bytes,
    // least significant first.
    static const char* const kPeeridFileName;

    // A second create returns the existing identity.
    static SdkInfo* create();
    // Null before create and after release.
    static SdkInfo* instance();
    static void release();

    // Fills the identity from the start-up record, derives the peer id from
    // the MAC address and writes the peer-id file into the log directory.
    // 0 on success; -1 when no peer id can be made (no usable MAC), in which
    // case nothing else is changed past the record's fields.
    int64_t init(TransEngineConfig& config);
    // Copies version, application id, peer id and access token into the
    // session block that opens most requests; run after each login answer.
    void generateSession();
    const PeerSession& getSession() const { return m_session; }

    // Six bytes from a MAC text: exactly six two-digit hexadecimal numbers
    // joined by ':' (either case). False for anything else; out6 may be null
    // to only check the text.
    static bool parseMacText(const std::string& text, unsigned char* out6);

    uint32_t getAppid() const { return m_appId; }
    uint64_t getPeerid() const { return m_peerId; }
    uint32_t getSdkVersion() const { return m_sdkVersion; }
    // Any thread.
    uint8_t getIsp() const { return m_isp.load(std::memory_order_relaxed); }
    uint8_t getProvince() const { return m_province.load(std::memory_order_relaxed); }
    uint8_t getDevType() const { return kDevType; }
    uint8_t getNetType() const { return kNetType; }
    uint8_t getWorkMode() const { return m_workMode; }
    const std::string& getAccessToken() const { return m_accessToken; }
    const std::string& getUuid() const { return m_uuid; }
    const Token& getToken() const { return m_token; }
    const std::string& getWanIfName() const { return m_wanIfName; }
    const std::string& getLogPath() const { return m_logPath; }
    const std::string& getCachePath() const { return m_cachePath; }
    uint32_t getOutSideNatType() const { return m_outSideNatType; }
    uint64_t getMacNumber() const { return m_macNumber; }

    void setAppid(uint32_t appId) { m_appId = appId; }
    void setPeerid(uint64_t peerId) { m_peerId = peerId; }
    void setIsp(uint8_t isp) {
        ZEL_CHECK_THREAD(m_loginThread);
        m_isp.store(isp, std::memory_order_relaxed);
    }
    void setProvince(uint8_t province) {
        ZEL_CHECK_THREAD(m_loginThread);
        m_province.store(province, std::memory_order_relaxed);
    }
    void setWorkMode(uint8_t workMode) { m_workMode = workMode; }
    void setUuid(const std::string& uuid) { m_uuid = uuid; }
    void setAccessToken(const std::string& token);
    void setMacAddr(const std::string& mac) { m_macAddr = mac; }
    void setWanIfName(const std::string& name) { m_wanIfName = name; }

    // The MAC text; read from the WAN interface first when none was given.
    const std::string& getMacAddr();
    // Six MAC bytes: parsed from the MAC text when there is one (a text that
    // is not a MAC address is refused with a log line), else read from the
    // WAN interface. False when neither gives six bytes.
    bool getMacAddr(unsigned char* out6);
    // The peer id from the MAC bytes, the first byte least significant;
    // 0 when there is no MAC. The argument is not used.
    uint64_t generatePeerid(uint32_t now);
    // Writes the peer id over the first 8 bytes of the file (PeerIdFile:
    // mode 0644 when created, bytes after them kept).
    bool writePeeridFile(const std::string& path);
    // Reads the peer id back from such a file; false when it holds fewer than 8 bytes.
    bool readPeeridFile(const std::string& path, uint64_t& peerId);

private:
    SdkInfo();

    // The login fields' writer: the protocol thread, from the first login
    // answer on.
    ThreadChecker m_loginThread{ThreadChecker::Binding::OnFirstUse};

    uint32_t m_appId = 0;
    uint64_t m_peerId = 0;
    uint32_t m_sdkVersion = kDefaultSdkVersion;
    // Written by each login answer, read by the upload workers' transfer lines.
    std::atomic<uint8_t> m_isp{0};
    std::atomic<uint8_t> m_province{0};
    uint8_t m_workMode = kDefaultWorkMode;
    std::string m_accessToken;
    Token m_token;
    std::string m_macAddr;     // "aa:bb:cc:dd:ee:ff"
    uint64_t m_macNumber = 0;  // only logged
    std::string m_wanIfName = "eth0";
    std::string m_logPath;
    std::string m_cachePath;  // with a trailing slash
    std::string m_uuid;       // nothing sets it
    uint32_t m_outSideNatType = 0;
    PeerSession m_session;  // all zero until the first login answer

    static SdkInfo* m_instance;
};

}  // namespace zel_ru2d
