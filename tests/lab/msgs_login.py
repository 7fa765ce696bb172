"""Layouts of the login conversation (1401-1406): login, tracker query and STUN query with
their answers. Requests carry the sequence as held (0 from the node)."""

from wire import (IPV4, I32, STRING, U8, U16, U32, U64, Flags0, Layout, List16, List32,
                  Struct, register)

SESSION = Struct([("sdkVersion", U32), ("appId", U32), ("peerId", U64),
                  ("accessToken", STRING)])
SERVER = Struct([("ip", IPV4), ("ports", List32(U16))])

register(
    Layout(1401, "PeerLoginReq", 512, [
        ("sdkVersion", U32), ("appId", U32), ("peerId", U64), ("devType", U8),
        ("token1", STRING), ("token2", STRING), ("flags", Flags0("flag0"))]),
    Layout(1402, "PeerLoginRsp", 8192, [
        ("retCode", I32), ("msg", STRING), ("token", STRING), ("isp", U8), ("province", U8),
        ("trackerList", List16(SERVER)), ("stunList", List16(SERVER))]),
    Layout(1403, "TrackerQueryReq", 512, [
        ("session", SESSION), ("devType", U8), ("reservedList", List32(U32)),
        ("flags", Flags0("flag0"))]),
    Layout(1404, "TrackerQueryRsp", 8192, [
        ("retCode", I32), ("msg", STRING), ("trackerList", List16(SERVER))]),
    # No flags byte: the body ends with the list.
    Layout(1405, "StunQueryReq", 512, [
        ("session", SESSION), ("devType", U8), ("reservedList", List32(U32))]),
    Layout(1406, "StunQueryRsp", 8192, [
        ("retCode", I32), ("msg", STRING), ("stunList", List16(SERVER))]),
)
