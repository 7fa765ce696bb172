"""fleetprobe's STUN family (3101-3108): sequence 0 on the wire, strict decoders."""

from fleetprobe_wire import FP_STRING, FpLayout, register
from wire import U8, U16, U32, U64


def _stun(command, name, fields):
    return FpLayout(command, name, 512, fields, zero_seq=True, strict=True)


register(
    _stun(3101, "StunPingReq", [("m_peerId", U64), ("m_timestamp", U32)]),
    _stun(3102, "StunPingRsp", [
        ("m_retCode", U32), ("m_msg", FP_STRING), ("m_peerId", U64), ("m_natIp", U32),
        ("m_natPort", U16), ("m_timestamp", U32)]),
    _stun(3103, "PtlCmdICallSomeOne", [
        ("m_peerId", U64), ("m_ip", U32), ("m_port", U16), ("m_peerId2", U64), ("m_ip2", U32),
        ("m_port2", U16), ("m_short1", U16), ("m_flag1", U8)]),
    _stun(3104, "PtlCmdICallSomeOneRsp", [
        ("m_retCode", U32), ("m_msg", FP_STRING), ("m_peerId", U64), ("m_peerId2", U64)]),
    _stun(3105, "PtlCmdSomeOneCallYou", [
        ("m_peerId", U64), ("m_localIp", U32), ("m_localPort", U16), ("m_natIp", U32),
        ("m_natPort", U16), ("m_flag1", U8)]),
    _stun(3108, "PtlCmdCallNotify", [
        ("m_peerId", U64), ("m_localIp", U32), ("m_localPort", U16), ("m_natIp", U32),
        ("m_natPort", U16), ("m_peerId2", U64), ("m_ip2", U32), ("m_port2", U16),
        ("m_short1", U16), ("m_flag1", U8)]),
)
