"""fleetprobe's node report (10001, 10002): the box's figures, the reply naming the next
figures, and the acknowledgement."""

from fleetprobe_wire import FP_STRING, ByteItems, FpLayout, register
from wire import U32

register(
    FpLayout(10001, "CNodeReportReq", 32768, [
        ("m_mac", FP_STRING), ("m_version", U32), ("m_echoValue", U32), ("m_mark", U32),
        ("m_reserved", FP_STRING), ("m_routerInfo", FP_STRING)]),
    FpLayout(10002, "CNodeReportRsp", 8192, [
        ("m_mac", FP_STRING), ("m_version", U32), ("m_echoValue", U32), ("m_mark", U32),
        ("m_reserved", FP_STRING), ("m_items", ByteItems()), ("m_manufacture", U32)]),
)
