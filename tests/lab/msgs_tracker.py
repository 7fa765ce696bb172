"""Layouts of the tracker session (2401-2404, 2407-2410): login, heartbeat, peer-list query,
exit and the settings push. Requests carry the sequence as held."""

from wire import (IPV4, STRING, U8, U16, U32, U64, Flags0, Layout, List16, List32, Map, Set,
                  Struct, register)
from msgs_login import SESSION

PEER_INFO = Struct([
    ("sdkVersion", U32), ("appId", U32), ("peerId", U64), ("devType", U8), ("localIp", U32),
    ("localPort", U16), ("natIp", U32), ("natPort", U16), ("natType", U8), ("stunIp", U32),
    ("stunPort", U16), ("wanUploadUsableSubstreamNum", U16),
    ("lanUploadUsableSubstreamNum", U16), ("ranges", Map(U32, U64, U64))])

register(
    Layout(2401, "TrackerLoginReq", 1024, [
        ("session", SESSION), ("devType", U8), ("netType", U8), ("enable_p2p", U8),
        ("isp", U16), ("province", U16), ("uuid", STRING), ("flag", Flags0("flagBit0"))]),
    Layout(2402, "TrackerLoginRsp", 512, [("retCode", U32), ("msg", STRING)]),
    # Older nodes end the heartbeat before `overload`.
    Layout(2403, "PeerHeartBeatReq", 1024, [
        ("session", SESSION), ("devType", U8), ("netType", U8), ("enable_p2p", U8),
        ("timestamp", U32), ("localIp", IPV4), ("localPort", U16), ("natIp", IPV4),
        ("natPort", U16), ("natType", U8), ("stunIp", IPV4), ("stunPort", U16),
        ("wanUploadUsableSubstreamNum", U16), ("lanUploadUsableSubstreamNum", U16),
        ("overload", U8)], optional_tail=1),
    Layout(2404, "PeerHeartBeatRsp", 512, [
        ("retCode", U32), ("msg", STRING), ("timestamp", U32)]),
    Layout(2407, "PeerListQueryReq", 512, [
        ("session", SESSION), ("devType", U8), ("resId", STRING), ("fileSize", U64),
        ("rangeStart", U64), ("wantPeerNum", U16), ("maxPeerNum", U16), ("natType", U8),
        ("queryFlags", U32), ("excludePeers", Set(U32, U64)), ("valueList", List32(U32)),
        ("fileName", STRING)], optional_tail=1),
    Layout(2408, "PeerListQueryRsp", 8192, [
        ("retCode", U32), ("msg", STRING), ("resId", STRING), ("fileSize", U64),
        ("peers", List16(PEER_INFO)), ("queryInterval", U32)], optional_tail=1),
    Layout(2409, "PeerExitReq", 512, [("session", SESSION)]),
    Layout(2410, "ConfigControlReq", 8192, [
        ("sdkVersion", U32), ("appId", U32), ("peerId", U64), ("ctrlFlag", U8),
        ("configs", Map(U32, U32, U32))]),
)
