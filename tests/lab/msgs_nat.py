"""Layouts of NAT detection (8401, 8402). The request carries the sequence as held (0)."""

from wire import IPV4, U8, U16, U32, U64, Layout, register

register(
    Layout(8401, "PtlCmdNatTypeReq", 512, [
        ("m_cmd", U8), ("appId", U32), ("peerId", U64), ("reservedU32", U32),
        ("reservedU16", U16), ("stunIp2", IPV4)]),
    Layout(8402, "PtlCmdNatTypeRsp", 512, [("m_cmd", U8), ("natIp", IPV4), ("natPort", U16)]),
)
