// Tracker statistics: the per-minute report and its answer, and the older report layout.
#include "catalog.h"
#include "protocol/node/tracker_stat_msgs.h"

namespace zel_ru2d {
namespace catalog {
namespace {

// Each entry ties a message type to its class name and to named samples; a sample's lambda sets
// members on a message, and any member it leaves alone keeps the value the type starts with.
const Family kTrackerStatFamily({
    entry<QorKeyStatReq>("QorKeyStatReq",
                         {{"minute",
                           [](QorKeyStatReq& m) {
                               m.seq = 0xAABBCCDDu;
                               m.peerId = 0x0000AABBCCDDEEFFull;
                               m.bizId = "VOD_QOR";
                               m.appId = 5114;
                               m.sdkVersion = 5050011;
                               m.devType = 10;
                               m.isp = 3;
                               m.province = 44;
                               m.natType = 9;
                               // Four pairs, among them one with a negative first value and one of
                               // two zeros.
                               m.stats = {{5, 7}, {3, 2}, {-20020, 1}, {0, 0}};
                           }},
                          {"empty", [](QorKeyStatReq& m) { m.bizId = "VOD_QOR"; }}}),
    entry<QorKeyStatRsp>("QorKeyStatRsp",
                         {{"answer",
                           [](QorKeyStatRsp& m) {
                               // Each of the answer's three members gets a value of its own.
                               m.seq = 9;
                               m.retCode = 1;
                               m.msg = "late";
                           }}}),
    entry<BrelKeyStatReq>("BrelKeyStatReq",
                          {{"both_tables",
                            [](BrelKeyStatReq& m) {
                                // The numeric members get the distinct values 1 to 9, so a member
                                // written in the wrong place shows up as a different byte.
                                m.peerId = 1;
                                m.bizId = "VOD";
                                m.appId = 2;
                                m.sdkVersion = 3;
                                m.devType = 4;
                                m.isp = 5;
                                m.province = 6;
                                m.natType = 7;
                                m.netType = 8;
                                m.version = "v1";
                                m.extraValue = 9;
                                m.extraText = "x";
                                // Two pairs, the first with a negative first value.
                                m.stats = {{-1, 1}, {1, 2}};
                                // The names are given out of byte order, and "a" is a prefix of
                                // "ab", so the order the encoder writes them in shows in the
                                // frame.
                                m.namedStats = {{"b", 2}, {"ab", 1}, {"a", 0}};
                            }}}),
    entry<BrelKeyStatRsp>("BrelKeyStatRsp", {{"answer", [](BrelKeyStatRsp& m) { m.msg = "ok"; }}}),
});

}  // namespace
}  // namespace catalog
}  // namespace zel_ru2d
