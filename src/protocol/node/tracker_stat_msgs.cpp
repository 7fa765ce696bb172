#include "protocol/node/tracker_stat_msgs.h"

namespace zel_ru2d {
inline namespace seednode {

int BrelKeyStatReq::decode(const unsigned char* data, int len) {
    // The named table is read last and may end early: the pairs read so far stay.
    return decodeWithOptionalTail(
        data, len, [this](FieldReader& f) { requiredFields(f); },
        [this](FieldReader& f) {
            f.list<uint32_t>(namedStats, [](auto& g, auto& kv) {
                g.str(kv.first);
                g.u32(kv.second);
            });
        });
}

}  // namespace seednode
}  // namespace zel_ru2d
