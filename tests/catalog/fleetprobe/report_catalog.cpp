// Node report: the box's figures, the server's reply naming the next figures, and the
// acknowledgement.
#include "catalog.h"
#include "fleetprobe/protocol/node_report_msgs.h"

namespace zel_ru2d {
namespace catalog {
namespace {

// The "empty" and "no_items" samples use fills that change nothing, so their frames are those of
// freshly built messages.
const Family kReportFamily({
    entry<CNodeReportReq>("CNodeReportReq",
                          {{"empty", [](CNodeReportReq&) {}},
                           {"report",
                            [](CNodeReportReq& m) {
                                m.seq = 3;
                                m.m_mac = "00:16:3e:0a:0b:0c";
                                m.m_version = 10008;
                                m.m_echoValue = 0x01020304;
                                m.m_mark = 2;
                                // The raw string literal keeps the JSON text's quotes exactly as
                                // written.
                                m.m_routerInfo = R"({"1":"x86_64","5":12})";
                            }},
                           {"ack",
                            [](CNodeReportReq& m) {
                                // This has the same mac and version as the report sample, but mark
                                // 1, another echo value and no router info.
                                m.seq = 4;
                                m.m_mac = "00:16:3e:0a:0b:0c";
                                m.m_version = 10008;
                                m.m_echoValue = 7;
                                m.m_mark = 1;
                            }}}),
    entry<CNodeReportRsp>("CNodeReportRsp",
                          {{"no_items", [](CNodeReportRsp&) {}},
                           {"items",
                            [](CNodeReportRsp& m) {
                                m.seq = 3;
                                m.m_mac = "00:16:3e:0a:0b:0c";
                                m.m_version = 1;
                                // All 32 bits are set.
                                m.m_echoValue = 0xFFFFFFFFu;
                                m.m_mark = 3;
                                // The item values run from 1 up to 255.
                                m.m_items = {1, 5, 36, 255};
                                // The top byte is zero and the other three bytes are distinct.
                                m.m_manufacture = 0x00ABCDEF;
                            }}}),
});

}  // namespace
}  // namespace catalog
}  // namespace zel_ru2d
