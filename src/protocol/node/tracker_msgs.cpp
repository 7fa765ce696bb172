#include "protocol/node/tracker_msgs.h"

namespace zel_ru2d {
inline namespace seednode {

int TrackerLoginReq::decode(const unsigned char* data, int len) {
    int r = decodeFields(*this, data, len);
    if (flag & 0x01)
        flagBit0 = true;  // set from the wire, never cleared by it
    return r;
}

int PeerHeartBeatReq::decode(const unsigned char* data, int len) {
    // Older nodes end the frame before `overload`; it then keeps its value.
    return decodeWithOptionalTail(
        data, len, [this](FieldReader& f) { requiredFields(f); },
        [this](FieldReader& f) { f.u8(overload); });
}

int PeerListQueryReq::decode(const unsigned char* data, int len) {
    // A missing or malformed file name leaves it as it was.
    return decodeWithOptionalTail(
        data, len, [this](FieldReader& f) { requiredFields(f); },
        [this](FieldReader& f) { f.str(fileName); });
}

int PeerListQueryRsp::decode(const unsigned char* data, int len) {
    return decodeWithOptionalTail(
        data, len, [this](FieldReader& f) { requiredFields(f); },
        [this](FieldReader& f) { f.u32(queryInterval); });
}

}  // namespace seednode
}  // namespace zel_ru2d
