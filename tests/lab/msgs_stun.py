"""Layouts of the STUN conversation (3401-3405), framed like every other message. All send
sequence 0."""

from wire import IPV4, STRING, U16, U32, U64, Layout, register

register(
    Layout(3401, "StunPingReq", 512, [("peerId", U64), ("sendTime", U32)], zero_seq=True),
    Layout(3402, "StunPingRsp", 512, [
        ("retCode", U32), ("msg", STRING), ("natIp", IPV4), ("natPort", U16),
        ("sendTime", U32)], zero_seq=True),
    Layout(3403, "PtlCmdICallSomeOneReq", 512, [
        ("peerId", U64), ("ip", U32), ("port", U16), ("dstPeerId", U64), ("dstIp", U32),
        ("dstPort", U16), ("callType", U16)], zero_seq=True),
    Layout(3404, "PtlCmdICallSomeOneRsp", 512, [
        ("retCode", U32), ("msg", STRING), ("peerId", U64), ("dstPeerId", U64)],
        zero_seq=True),
    Layout(3405, "PtlCmdSomeOneCallYou", 512, [
        ("peerId", U64), ("localIp", IPV4), ("localPort", U16), ("natIp", IPV4),
        ("natPort", U16)], zero_seq=True),
)
