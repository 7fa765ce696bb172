#pragma once
// The send side the server clients on short TCP connections share: a
// request is encoded whole or not sent at all, counts as outstanding until
// answered, and goes out at once on a ready connection or waits in the
// queue while the connection is opened. The connection closes when nothing
// is outstanding (the protocol handlers count the answers).
//
// Protocol thread only; no lock.

#include <deque>
#include <string>

#include "net/short_link_helper.h"
#include "net/tcp_link.h"
#include "protocol/base_msg.h"

namespace zel_ru2d {

// Encodes msg; false after the "send bug" line under tag when it does not
// encode or leaves a field out (it would reach the server malformed).
bool encodeWhole(BaseMsg& msg, const char* tag);

// Counts the encoded msg as outstanding and sends it when tcp is ready;
// otherwise queues it in helper (false: the caller opens the connection).
bool sendOrQueue(const BaseMsg& msg, TcpLink* tcp, ShortLinkHelper& helper);

// Encodes and sends msg on link (getTcpLink, openChannel), opening the
// connection when it is not ready; false when msg was dropped.
template <class Link>
bool sendOnShortLink(BaseMsg& msg, Link& link, ShortLinkHelper& helper, const char* tag) {
    if (!encodeWhole(msg, tag)) {
        return false;
    }
    if (!sendOrQueue(msg, link.getTcpLink(), helper)) {
        link.openChannel();
    }
    return true;
}

// One request answered; true when none is outstanding any more, so the
// connection may close.
bool countAnswer(ShortLinkHelper& helper);

// For a new connection: requests sent on an earlier one can no longer be
// answered, so the count starts again. Empties the queue and the count and
// returns the queued frames, oldest first.
std::deque<std::string> takeQueuedAndReset(ShortLinkHelper& helper);

}  // namespace zel_ru2d
