#pragma once
// For the tests of seednode's messages: the session block that opens the
// node's requests, as a filled PeerSession and as the bytes it encodes to.
// Test code only.

#include <cstdint>

#include "protocol/node/peer_session.h"
#include "support/messages.h"

namespace zel_ru2d {
namespace support {

// A session with an empty access token, matching emptySessionBlock(5050011, 5114, ...).
inline PeerSession emptyTokenSession() {
    PeerSession s;
    s.sdkVersion = 5050011;
    s.appId = 5114;
    s.peerId = 0x0000AABBCCDDEEFFull;
    return s;
}

// The session block with an empty access token: 21 bytes.
inline Bytes emptySessionBlock(uint32_t sdkVersion, uint32_t appId, uint64_t peerId) {
    Bytes b(12, 0);
    putU32(&b[0], sdkVersion);
    putU32(&b[4], appId);
    putU32(&b[8], static_cast<uint32_t>(peerId));
    Bytes high(4, 0);
    putU32(&high[0], static_cast<uint32_t>(peerId >> 32));
    return cat(cat(b, high), hex("00000001 00"));
}

}  // namespace support
}  // namespace zel_ru2d
