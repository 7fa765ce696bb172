"""fleetprobe's tracker family (2101-2113)."""

from fleetprobe_wire import (FP_STRING, PEER_INFO, SESSION, CodedList, CodedSet, FpLayout,
                             RecordList, WordMap, register)
from wire import U8, U16, U32, U64

# The login and heartbeat lists: a missing count -4, a missing element -5.
TEXTS = CodedList(FP_STRING, -4, -5)
BYTES = CodedList(U8, -4, -5)

register(
    FpLayout(2101, "TrackerLoginReq", 2048, [
        ("m_session", SESSION), ("m_devType", U8), ("m_netType", U8), ("m_enableP2p", U8),
        ("m_flag1", U8), ("m_isp", U16), ("m_province", U16),
        ("m_textList", TEXTS), ("m_byteList", BYTES),
        ("m_uuid", FP_STRING), ("m_flag", U8), ("m_valueList", CodedList(U32, None, -5)),
        ("m_text1", FP_STRING)]),
    FpLayout(2102, "TrackerLoginRsp", 512, [("m_retCode", U32), ("m_msg", FP_STRING)]),
    FpLayout(2103, "PeerHeartBeatReq", 2048, [
        ("m_session", SESSION), ("m_devType", U8), ("m_netType", U8), ("m_enableP2p", U8),
        ("m_timestamp", U32), ("m_flag1", U8), ("m_localIp", U32), ("m_localPort", U16),
        ("m_natIp", U32), ("m_natPort", U16), ("m_natType", U8), ("m_stunIp", U32),
        ("m_stunPort", U16), ("m_wanUploadUsableSubstreamNum", U16),
        ("m_lanUploadUsableSubstreamNum", U16), ("m_short1", U16),
        ("m_textList", TEXTS), ("m_byteList", BYTES), ("m_flag2", U8),
        ("m_short2", U16), ("m_short3", U16), ("m_flag3", U8), ("m_flag4", U8)]),
    FpLayout(2104, "PeerHeartBeatRsp", 512, [
        ("m_retCode", U32), ("m_msg", FP_STRING), ("m_timestamp", U32)]),
    FpLayout(2105, "PeerListQueryReq", 2048, [
        ("m_session", SESSION), ("m_flag1", U8), ("m_flag2", U8), ("m_flag3", U8),
        ("m_text1", FP_STRING), ("m_text2", FP_STRING), ("m_value1", U32), ("m_flag4", U8),
        ("m_short1", U16), ("m_short2", U16), ("m_byteList", CodedList(U8, -3, -4)),
        ("m_flag5", U8), ("m_flag6", U8), ("m_idSet", CodedSet(U64, None, -4))]),
    FpLayout(2106, "PeerListQueryRsp", 8192, [
        ("m_retCode", U32), ("m_msg", FP_STRING), ("m_text1", FP_STRING), ("m_value1", U32),
        ("m_peers", RecordList(PEER_INFO))]),
    FpLayout(2107, "PeerExitReq", 512, [("m_session", SESSION)]),
    FpLayout(2108, "ConfigControlReq", 8192, [
        ("m_sdkVersion", U32), ("m_appId", U32), ("m_peerId", U64), ("m_flag1", U8),
        ("m_configs", WordMap())]),
    FpLayout(2110, "StartStreamReq", 512, [
        ("m_text1", FP_STRING), ("m_text2", FP_STRING), ("m_value1", U32), ("m_flag1", U8),
        ("m_flag2", U8), ("m_value2", U32)]),
    FpLayout(2111, "StopStreamReq", 512, [("m_text1", FP_STRING)]),
    FpLayout(2112, "PeerReportReq", 512, [
        ("m_session", SESSION), ("m_short1", U16), ("m_short2", U16), ("m_short3", U16),
        ("m_short4", U16), ("m_short5", U16), ("m_value1", U32), ("m_value2", U32),
        ("m_value3", U32)]),
    FpLayout(2113, "ControlCmdReq", 512, [("m_text1", FP_STRING)]),
)
