/*
 * Writes the session block's four fields into an EasyPackage and reads them back in the same
 * order: version, application id, 64-bit node id, then access token.
 */
#include "protocol/node/peer_session.h"

namespace zel_ru2d {
inline namespace seednode {

void PeerSession::encode(EasyPackage& pkg) const {
    pkg.AddU(sdkVersion);
    pkg.AddU(appId);
    pkg.AddLLU(peerId);
    pkg.AddString(accessToken);
}

void PeerSession::decode(EasyPackage& pkg) {
    pkg.GetU(sdkVersion);
    pkg.GetU(appId);
    pkg.GetLLU(peerId);
    pkg.GetString(accessToken);
}

}  // namespace seednode
}  // namespace zel_ru2d
