/*
 * Encodes and decodes the nested records' content, each into the record's own buffer. Every
 * encoder refuses a capacity below 20 with -1, then writes through beginContent and finishContent.
 * Every decoder first passes on loadContent's code. The session and peer records read leniently,
 * while the server entry reports missing fields with -3 and -4.
 */
#include "fleetprobe/protocol/records.h"

namespace zel_ru2d {
inline namespace fleetprobe_catalog {

namespace {
constexpr int kMinRecordCapacity = 20;
}

int PeerSession::EncodeContent() {
    if (capacity() < kMinRecordCapacity)
        return -1;
    FpWriter w = beginContent();
    if (!w.u32(m_sdkVersion) || !w.u32(m_appId) || !w.u64(m_peerId) || !w.str(m_accessToken))
        return -1;
    return finishContent();
}

int PeerSession::DecodeContent(const unsigned char* data, int n) {
    if (int r = loadContent(data, n))
        return r;
    FpReader rd = contentReader();
    rd.u32(m_sdkVersion);
    rd.u32(m_appId);
    rd.u64(m_peerId);
    rd.str(m_accessToken);
    return 0;
}

int ServerEntry::EncodeContent() {
    if (capacity() < kMinRecordCapacity)
        return -1;
    FpWriter w = beginContent();
    if (!w.u32(m_ip) || !w.u32(static_cast<uint32_t>(m_ports.size())))
        return -1;
    for (uint16_t port : m_ports) {
        if (!w.u16(port))
            return -2;
    }
    return finishContent();
}

int ServerEntry::DecodeContent(const unsigned char* data, int n) {
    if (int r = loadContent(data, n))
        return r;
    FpReader rd = contentReader();
    uint32_t count = 0;
    // Either field missing gives -3 before m_ports is cleared, so the earlier ports stay.
    if (!rd.u32(m_ip) || !rd.u32(count))
        return -3;
    m_ports.clear();
    for (uint32_t i = 0; i < count; ++i) {
        uint16_t port = 0;
        if (!rd.u16(port))
            return -4;  // every port consumes two bytes: a lying count ends here
        m_ports.push_back(port);
    }
    return 0;
}

int PeerInfo::EncodeContent() {
    if (capacity() < kMinRecordCapacity)
        return -1;
    FpFieldWriter f{beginContent()};
    // The shared fields list drives the writer, and a false f.ok after it gives -1.
    fields(f);
    return f.ok ? finishContent() : -1;
}

int PeerInfo::DecodeContent(const unsigned char* data, int n) {
    if (int r = loadContent(data, n))
        return r;
    FpReader rd = contentReader();
    FpLenientReader f{rd};
    // The same fields list reads whatever fits through the lenient reader, so the result is 0
    // however much is missing.
    fields(f);
    return 0;
}

}  // namespace fleetprobe_catalog
}  // namespace zel_ru2d
