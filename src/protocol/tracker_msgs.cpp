#include "protocol/tracker_msgs.h"

namespace zel_ru2d {

int TrackerLoginReq::decode(const unsigned char* data, int len) {
    int r = decodeFields(*this, data, len);
    if (flag & 0x01)
        flagBit0 = true;  // set from the wire, never cleared by it
    return r;
}

int PeerHeartBeatReq::decode(const unsigned char* data, int len) {
    int r = init(data, len, kCommand);
    if (r != kOk)
        return r;
    FieldReader f(m_pkg);
    requiredFields(f);
    if (f.failed())
        return kShortBody;
    // Older nodes end the frame before `overload`; it then keeps its value.
    f.u8(overload);
    return kOk;
}

int PeerListQueryReq::decode(const unsigned char* data, int len) {
    int r = init(data, len, kCommand);
    if (r != kOk)
        return r;
    FieldReader f(m_pkg);
    requiredFields(f);
    if (f.failed())
        return kShortBody;
    f.str(fileName);  // optional: a missing or malformed one leaves it as it was
    return kOk;
}

int PeerListQueryRsp::decode(const unsigned char* data, int len) {
    int r = init(data, len, kCommand);
    if (r != kOk)
        return r;
    FieldReader f(m_pkg);
    requiredFields(f);
    if (f.failed())
        return kShortBody;
    f.u32(queryInterval);  // optional
    return kOk;
}

}  // namespace zel_ru2d
