// PeerSession: the session block that opens most requests of the node to its servers
// (version, application, node id and the access token of the last login). Encoders write
// its four fields in place, with no count or header of their own.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/easy_package.h"

namespace zel_ru2d {
inline namespace seednode {

struct PeerSession {
    uint32_t sdkVersion = 0;
    uint32_t appId = 0;
    uint64_t peerId = 0;
    std::string accessToken;

    template <class F>
    void fields(F& f) {
        f.u32(sdkVersion);
        f.u32(appId);
        f.u64(peerId);
        f.str(accessToken);
    }

    void encode(EasyPackage& pkg) const;
    // Failures show only in the package's error flag.
    void decode(EasyPackage& pkg);
};

}  // namespace seednode
}  // namespace zel_ru2d
