/*
 * Implements the send-side steps for short TCP connections: checking that a request encodes whole,
 * sending it or queueing it while counting it as outstanding, counting answers, and handing over
 * the queue when a new connection opens. All state lives in the ShortLinkHelper the caller passes.
 * sendOrQueue reads the encoded frame, so encodeWhole must succeed first.
 */
#include "core/short_link_send.h"

#include "base/log_file.h"
#include "protocol/easy_package.h"

namespace zel_ru2d {

bool encodeWhole(BaseMsg& msg, const char* tag) {
    if (msg.encode() == 0 && !msg.truncated()) {
        return true;
    }
    // The error names the request by the two bytes at offset 7 of the frame when at least 9 bytes
    // were encoded, otherwise by its command.
    uint16_t type = msg.frameLength() >= 9 ? getU16(msg.frame() + 7) : msg.command();
    ZEL_LOG(0, TRANS_LOG_ERROR, tag, "send bug! enode error, type %u", static_cast<unsigned>(type));
    return false;
}

bool sendOrQueue(const BaseMsg& msg, TcpLink* tcp, ShortLinkHelper& helper) {
    // Counted before the ready check, so a request that is only queued is outstanding too.
    helper.onIncrease();
    const char* frame = reinterpret_cast<const char*>(msg.frame());
    const uint32_t len = static_cast<uint32_t>(msg.frameLength());
    if (tcp->isLinkReady()) {
        tcp->send(frame, len);
        return true;
    }
    helper.addMessage(std::string(frame, len));
    return false;
}

bool countAnswer(ShortLinkHelper& helper) {
    helper.onDecrease();
    return helper.isCanClose();
}

std::deque<std::string> takeQueuedAndReset(ShortLinkHelper& helper) {
    std::deque<std::string> queued;
    std::string bytes;
    while (helper.getMessage(bytes)) {
        queued.push_back(std::move(bytes));
    }
    // The reset follows the drain, so the new connection starts with an empty queue and a count of
    // zero.
    helper.reset();
    return queued;
}

}  // namespace zel_ru2d
