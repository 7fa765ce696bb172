// Login conversation: login, tracker query and STUN query with their answers.
#include "node_catalog.h"
#include "protocol/node/login_msgs.h"

namespace zel_ru2d {
namespace catalog {
namespace {

// tracker and stun take the port list by value and move it into the result, so a braced list at
// the call site is built once; an empty list is accepted.
TrackerSvrInfo tracker(uint32_t addr, std::vector<uint16_t> ports) {
    TrackerSvrInfo t;
    t.ip = addr;
    t.ports = std::move(ports);
    return t;
}

StunSvrInfo stun(uint32_t addr, std::vector<uint16_t> ports) {
    StunSvrInfo s;
    s.ip = addr;
    s.ports = std::move(ports);
    return s;
}

const Family kLoginFamily({
    entry<PeerLoginReq>("PeerLoginReq",
                        {{"node_login",
                          [](PeerLoginReq& m) {
                              m.sdkVersion = 5050011;
                              m.appId = 5114;
                              m.peerId = 0x0000AABBCCDDEEFFull;
                              m.devType = 10;
                              // token1 and token2 hold the four-letter text "null", not an empty
                              // string.
                              m.token1 = "null";
                              m.token2 = "null";
                              m.flag0 = true;
                          }},
                         {"high_flag_bits",
                          [](PeerLoginReq& m) {
                              // Sets only peerId, token1 and flags; 0xF0 has the upper four bits
                              // of a byte set and the lower four clear, and the other fields,
                              // flag0 among them, stay unassigned.
                              m.peerId = (1ull << 32) + 2;
                              m.token1 = "a";
                              m.flags = 0xF0;
                          }}}),
    entry<PeerLoginRsp>(
        "PeerLoginRsp",
        {{"servers",
          [](PeerLoginRsp& m) {
              m.retCode = 0;
              m.msg = "ok";
              m.token = "0123456789abcdef";
              m.isp = 3;
              m.province = 44;
              // The second tracker has no ports, so an entry with a zero-length port list follows
              // one with two ports.
              m.trackerList = {tracker(ip(1, 2, 3, 4), {80, 8080}), tracker(ip(10, 0, 0, 2), {})};
              // 65535 is the largest 16-bit port.
              m.stunList = {stun(ip(203, 0, 113, 7), {3478, 65535})};
          }},
         {"refused",
          [](PeerLoginRsp& m) {
              // A refusal sets a negative retCode and a message but leaves the token, isp,
              // province and both server lists unassigned.
              m.retCode = -1006;
              m.msg = "bad token";
          }}}),
    entry<TrackerQueryReq>("TrackerQueryReq",
                           {{"empty_token",
                             [](TrackerQueryReq& m) {
                                 // nodeSession("") gives the node identity with an empty token.
                                 m.session = nodeSession("");
                                 m.devType = 10;
                                 m.flag0 = true;
                             }},
                            {"reserved",
                             [](TrackerQueryReq& m) {
                                 m.session = nodeSession("tok");
                                 // 0xFFFFFFFFu has all 32 bits set; 0x80 sets only the top bit of
                                 // a byte.
                                 m.reservedList = {1, 0xFFFFFFFFu};
                                 m.flags = 0x80;
                             }}}),
    entry<TrackerQueryRsp>("TrackerQueryRsp",
                           {{"one_tracker",
                             [](TrackerQueryRsp& m) {
                                 m.trackerList = {tracker(ip(1, 2, 3, 4), {80})};
                             }}}),
    entry<StunQueryReq>("StunQueryReq",
                        {{"empty_token",
                          [](StunQueryReq& m) {
                              m.session = nodeSession("");
                              m.devType = 10;
                          }},
                         {"reserved",
                          [](StunQueryReq& m) {
                              m.session = nodeSession("tok");
                              m.reservedList = {7};
                          }}}),
    entry<StunQueryRsp>(
        "StunQueryRsp",
        {{"two_stuns",
          [](StunQueryRsp& m) {
              m.retCode = -10001;
              m.msg = "x";
              // retCode is negative yet two STUN servers are listed, the second with three ports.
              m.stunList = {stun(ip(192, 168, 1, 2), {4979}), stun(ip(8, 8, 4, 4), {1, 2, 3})};
          }}}),
});

}  // namespace
}  // namespace catalog
}  // namespace zel_ru2d
