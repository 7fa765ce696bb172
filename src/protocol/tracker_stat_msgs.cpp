#include "protocol/tracker_stat_msgs.h"

namespace zel_ru2d {

int BrelKeyStatReq::decode(const unsigned char* data, int len) {
    int r = init(data, len, kCommand);
    if (r != kOk)
        return r;
    FieldReader f(m_pkg);
    requiredFields(f);
    if (f.failed())
        return kShortBody;
    // The named table is read last and may end early: the pairs read so far stay.
    f.list<uint32_t>(namedStats, [](auto& g, auto& kv) {
        g.str(kv.first);
        g.u32(kv.second);
    });
    return kOk;
}

}  // namespace zel_ru2d
