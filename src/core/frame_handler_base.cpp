/*
 * Checks that a received buffer is one whole frame, copies it into a private reader, and writes
 * the refusal lines for a non-frame, a command without an entry and a message that does not
 * decode. Lines naming a datagram's sender pass through one RefusalThrottle per kind, shared by
 * every handler in the process. At most one line per kind per second is written, and the next line
 * carries the count of those skipped. Lines about a server's own connection skip the throttle
 * entirely.
 */
#include "core/frame_handler_base.h"

#include <string>

#include "base/log_file.h"
#include "base/utils.h"

namespace zel_ru2d {

namespace {

uint32_t peerIp(ILinkBase* link, FrameLogAddr addr) {
    return addr == FrameLogAddr::kRemote ? link->getRemoteIp() : link->getServerIp();
}

unsigned peerPort(ILinkBase* link, FrameLogAddr addr) {
    return static_cast<unsigned>(addr == FrameLogAddr::kRemote ? link->getRemotePort()
                                                               : link->getServerPort());
}

// The text after a throttled line: the refusals it stands for.
std::string heldText(uint32_t held) {
    // A held count of 3 gives ", 3 more since the last line"; a count of 0 adds nothing.
    return held == 0 ? std::string() : ", " + std::to_string(held) + " more since the last line";
}

// Whether the line may be written: always for a server's own connection,
// once a second per kind for datagrams.
bool mayLog(RefusalThrottle& throttle, FrameLogAddr addr, uint32_t& held) {
    held = 0;
    // Short-circuits for kServer, so the throttle's clock and count do not move for server lines.
    return addr != FrameLogAddr::kRemote || throttle.pass(Utils::getTickCount(), held);
}

// A header and both marks; the end mark is read only once len has shown
// there is a whole header.
bool isWholeFrame(const char* data, uint32_t len) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data);
    // The length checks come before any byte is read, so a null or short buffer is refused without
    // touching memory. The INT32_MAX bound keeps the later casts to int non-negative.
    return bytes != nullptr && len >= static_cast<uint32_t>(EasyPackage::kMinFrame) &&
           len <= static_cast<uint32_t>(INT32_MAX) && bytes[0] == EasyPackage::kStartMark &&
           bytes[len - 1] == EasyPackage::kEndMark;
}

RefusalThrottle g_notAFrame;
RefusalThrottle g_unknownCommand;
RefusalThrottle g_decodeFailed;

}  // namespace

bool RefusalThrottle::pass(uint32_t nowMs, uint32_t& held) {
    MutexLock guard(m_lock);
    // Unsigned subtraction keeps the window right across the tick counter's wrap: 0x100 -
    // 0xFFFFFF00 is 0x200 (512), still under 1000.
    if (m_logged && nowMs - m_lastMs < 1000) {
        ++m_held;
        return false;
    }
    // On the first pass m_held is still 0, so nothing is reported held.
    held = m_held;
    m_held = 0;
    m_logged = true;
    m_lastMs = nowMs;
    return true;
}

bool ReceivedFrame::take(const char* data, uint32_t len) {
    if (isWholeFrame(data, len)) {
        // The reader is built over a zeroed buffer of exactly len bytes before Load sees data, so
        // the decoded frame is bounded by what arrived. Reusing m_copy keeps its earlier capacity.
        m_copy.assign(len, 0);
        m_reader = EasyPackage(m_copy.data(), static_cast<int>(len));
        if (m_reader.Load(reinterpret_cast<const unsigned char*>(data), static_cast<int>(len)))
            return true;
    }
    // On any refusal the copy and reader are emptied, so a stale earlier frame cannot be decoded
    // by mistake.
    m_copy.clear();
    m_reader = EasyPackage(nullptr, 0);
    return false;
}

bool ReceivedFrame::load(const char* data, uint32_t len, ILinkBase* link, FrameLogAddr addr) {
    if (take(data, len)) {
        return true;
    }
    uint32_t held = 0;
    if (mayLog(g_notAFrame, addr, held)) {
        ZEL_LOG(0, TRANS_LOG_ERROR, "[protocal]", "err cmd type, len: %u from addr: %s:%u%s", len,
                Utils::ipToString(peerIp(link, addr)).c_str(), peerPort(link, addr),
                heldText(held).c_str());
    }
    return false;
}

uint16_t ReceivedFrame::commandOf(const char* data, uint32_t len) {
    if (!isWholeFrame(data, len)) {
        return 0;
    }
    // Reads the command field straight from the caller's buffer, with no copy and no Load.
    return getU16(reinterpret_cast<const unsigned char*>(data) + EasyPackage::kCommandAt);
}

namespace frame_log {

void duplicateCommand(uint16_t cmd) {
    ZEL_LOG(0, TRANS_LOG_ERROR, "[protocal]", "error cmd type, cmdType: %u",
            static_cast<unsigned>(cmd));
}

void unknownCommand(uint16_t cmd, uint32_t len, ILinkBase* link, FrameLogAddr addr) {
    uint32_t held = 0;
    if (!mayLog(g_unknownCommand, addr, held)) {
        return;
    }
    ZEL_LOG(0, TRANS_LOG_ERROR, "[protocal]", "err cmd type, cmdType: %u, len: %u, addr: %s:%u%s",
            static_cast<unsigned>(cmd), len, Utils::ipToString(peerIp(link, addr)).c_str(),
            peerPort(link, addr), heldText(held).c_str());
}

void decodeFailed(const EasyPackage& reader, ILinkBase* link, FrameLogAddr addr) {
    uint32_t held = 0;
    if (!mayLog(g_decodeFailed, addr, held)) {
        return;
    }
    ZEL_LOG(0, TRANS_LOG_ERROR, "[protocal]", "decode failed, cmdType: %u, len: %u, addr: %s:%u%s",
            static_cast<unsigned>(reader.command()), static_cast<unsigned>(reader.frameLength()),
            Utils::ipToString(peerIp(link, addr)).c_str(), peerPort(link, addr),
            heldText(held).c_str());
}

}  // namespace frame_log

}  // namespace zel_ru2d
