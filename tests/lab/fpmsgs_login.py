"""fleetprobe's login family (1101-1106): login and the tracker and STUN server queries."""

from fleetprobe_wire import (FP_STRING, SERVER, SESSION_RECORD, Block, FpLayout, RecordList,
                             register)
from wire import U8, U32, U64

# The query requests end their decode with the session block's own negative result.
QUERY_SESSION = Block(SESSION_RECORD, result=True)

register(
    FpLayout(1101, "PeerLoginReq", 512, [
        ("m_sdkVersion", U32), ("m_appId", U32), ("m_peerId", U64), ("m_devType", U8),
        ("m_tokenText1", FP_STRING), ("m_value1", U32), ("m_tokenText2", FP_STRING),
        ("m_flag1", U8)]),
    FpLayout(1102, "PeerLoginRsp", 8192, [
        ("m_retCode", U32), ("m_msg", FP_STRING), ("m_accessToken", FP_STRING),
        ("m_trackers", RecordList(SERVER)), ("m_stuns", RecordList(SERVER)), ("m_isp", U8),
        ("m_province", U8)]),
    FpLayout(1103, "TrackerQueryReq", 1024, [
        ("m_session", QUERY_SESSION), ("m_devType", U8), ("m_workMode", U8)]),
    FpLayout(1104, "TrackerQueryRsp", 8192, [
        ("m_retCode", U32), ("m_msg", FP_STRING), ("m_trackers", RecordList(SERVER))]),
    FpLayout(1105, "StunQueryReq", 1024, [
        ("m_session", QUERY_SESSION), ("m_devType", U8), ("m_workMode", U8)]),
    FpLayout(1106, "StunQueryRsp", 8192, [
        ("m_retCode", U32), ("m_msg", FP_STRING), ("m_stuns", RecordList(SERVER))]),
)
