"""Layouts of the node-to-node messages: punch, ping, leave (4401-4404, 4412) and the data
path (4407-4411). All send sequence 0."""

from wire import (IPV4, STRING, U8, U16, U32, U64, Layout, List16, List32, Map, Struct,
                  register)

ACK_WINDOW = Struct([("startPktSeq", U16), ("maxPktId", U8), ("bitmap", U32)])

register(
    Layout(4401, "PtlPunchNodeReq", 512, [
        ("leadByte", U8, 1), ("peerId", U64), ("localIp", IPV4), ("localPort", U16),
        ("natIp", IPV4), ("natPort", U16), ("dstPeerId", U64)], zero_seq=True),
    Layout(4402, "PtlPunchNodeRsp", 512, [
        ("leadByte", U8, 1), ("peerId", U64), ("dstPeerId", U64), ("isPermit", U8)],
        zero_seq=True),
    Layout(4403, "PeerPingReq", 512, [
        ("peerId", U64), ("sendTime", U32), ("sentTotal", U32),
        ("wanUploadUsableSubstreamNum", U16), ("lanUploadUsableSubstreamNum", U16)],
        zero_seq=True),
    Layout(4404, "PeerPingRsp", 512, [
        ("peerId", U64), ("sendTime", U32), ("sent", U32), ("recv", U32)], zero_seq=True),
    Layout(4412, "PeerLeaveNetwork", 512, [("peerId", U64), ("reason", U8)], zero_seq=True),
    # The file name at the end is optional for older requesters.
    Layout(4409, "PeerRangeReq", 512, [
        ("leadByte", U8, 1), ("srcPeerId", U64), ("m_requestId", U32), ("m_taskId", U32),
        ("m_resId", STRING), ("m_ranges", Map(U32, U64, U64)),
        ("m_valueList", List32(U32)), ("m_filename", STRING)],
        zero_seq=True, optional_tail=1),
    Layout(4410, "PeerRangeRsp", 512, [
        ("leadByte", U8, 1), ("peerId", U64), ("requestId", U32), ("taskId", U32),
        ("m_resId", STRING), ("result", U8)], zero_seq=True),
    Layout(4407, "PeerPacketData", 2048, [
        ("peerId", U64), ("taskId", U32), ("requestId", U32), ("fileName", STRING),
        ("offset", U64), ("m_flags", U8), ("checkSum", U32), ("data", STRING)],
        zero_seq=True),
    Layout(4408, "PeerDataAckMsg", 512, [
        ("peerId", U64), ("taskId", U32), ("requestId", U32), ("fileName", STRING),
        ("m_pieceInfo", List16(ACK_WINDOW))], zero_seq=True),
    Layout(4411, "PeerRemoveRange", 512, [
        ("leadByte", U8, 1), ("peerId", U64), ("requestId", U32), ("taskId", U32),
        ("resId", STRING)], zero_seq=True),
)
