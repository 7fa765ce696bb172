// TrackerSvrInfo and StunSvrInfo: the server entries the login answers list. Two distinct
// types of the same shape (SvrInfoFields): tracker entries feed the tracker and dispatcher
// links, STUN entries the STUN link.
#pragma once

#include "protocol/svr_info.h"

namespace zel_ru2d {
inline namespace seednode {

struct TrackerSvrInfo : SvrInfoFields {};
struct StunSvrInfo : SvrInfoFields {};

}  // namespace seednode
}  // namespace zel_ru2d
