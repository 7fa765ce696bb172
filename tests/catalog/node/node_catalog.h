// What seednode's catalogue families share: the node's identity as its login and tracker
// samples send it.
#pragma once

#include "catalog.h"
#include "protocol/node/peer_session.h"

namespace zel_ru2d {
namespace catalog {

// The node's identity with this access token.
inline PeerSession nodeSession(const char* token) {
    PeerSession s;
    s.sdkVersion = 5050011;
    s.appId = 5114;
    s.peerId = 0x0000AABBCCDDEEFFull;
    s.accessToken = token;
    return s;
}

}  // namespace catalog
}  // namespace zel_ru2d
