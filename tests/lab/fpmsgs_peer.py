"""fleetprobe's peer family (27001-27010): sequence on the wire as held, lenient decoders."""

from fleetprobe_wire import FP_STRING, PIECE_MAP, FpLayout, RawBlock, register
from wire import U8, U16, U32, U64

register(
    FpLayout(27001, "PtlPunchNodeReq", 512, [
        ("m_punchTimes", U8), ("m_peerId", U64), ("m_localIp", U32), ("m_localPort", U16),
        ("m_natIp", U32), ("m_natPort", U16), ("m_peerId2", U64)]),
    FpLayout(27002, "PtlPunchNodeRsp", 512, [
        ("m_flag1", U8), ("m_peerId", U64), ("m_peerId2", U64), ("m_flag2", U8)]),
    FpLayout(27003, "PeerPingReq", 512, [
        ("m_peerId", U64), ("m_value1", U32), ("m_value2", U32),
        ("m_wanUploadUsableSubstreamNum", U16), ("m_lanUploadUsableSubstreamNum", U16),
        ("m_flag1", U8), ("m_flag2", U8)]),
    FpLayout(27004, "PeerPingRsp", 512, [
        ("m_peerId", U64), ("m_value1", U32), ("m_value2", U32), ("m_value3", U32)]),
    FpLayout(27005, "PeerPacketData", 2048, [
        ("m_srcPeerId", U64), ("m_filename", FP_STRING), ("m_value1", U32), ("m_offset", U64),
        ("m_flag1", U8), ("m_short1", U16), ("m_flags", U8), ("m_value2", U32),
        ("m_data", RawBlock()), ("m_value3", U32)]),
    FpLayout(27006, "PeerDataAckMsg", 2048, [
        ("m_peerId", U64), ("m_filename", FP_STRING), ("m_flag1", U8), ("m_flag2", U8),
        ("m_value1", U32), ("m_short1", U16), ("m_pieceInfo", PIECE_MAP)]),
    FpLayout(27007, "PeerSubcribeReq", 512, [
        ("m_flag1", U8), ("m_peerId", U64), ("m_text1", FP_STRING), ("m_flag2", U8),
        ("m_value1", U32)]),
    FpLayout(27008, "PeerSubcribeRsp", 512, [
        ("m_flag1", U8), ("m_peerId", U64), ("m_text1", FP_STRING), ("m_flag2", U8),
        ("m_value1", U32), ("m_flag3", U8)]),
    FpLayout(27009, "PeerRemoveSubStreamSubscribe", 512, [
        ("m_flag1", U8), ("m_peerId", U64), ("m_text1", FP_STRING), ("m_flag2", U8)]),
    FpLayout(27010, "PeerLeaveNetwork", 512, [("m_peerId", U64), ("m_reason", U8)]),
)
