"""Layouts of the tracker statistics (2411-2414): the per-minute report with its answer and
the older report layout. Requests carry the sequence as held."""

from wire import I32, STRING, U8, U32, U64, Layout, Map, Short, register


class TailMap(Map):
    """A map read last that may end early: the pairs read before a short one stay."""

    def get(self, r):
        out = {}
        try:
            for k, v in self.read_items(r):
                out.setdefault(k, v)
        except Short:
            pass
        return out


REPORT_HEAD = [
    ("peerId", U64), ("bizId", STRING), ("appId", U32), ("sdkVersion", U32), ("devType", U8),
    ("isp", U8), ("province", U8), ("natType", U8)]

register(
    Layout(2413, "QorKeyStatReq", 8192, REPORT_HEAD + [
        ("extraValue", U32), ("extraText", STRING), ("stats", Map(U32, I32, U32))]),
    Layout(2414, "QorKeyStatRsp", 8192, [("retCode", U32), ("msg", STRING)]),
    Layout(2411, "BrelKeyStatReq", 8192, REPORT_HEAD + [
        ("netType", U8), ("version", STRING), ("extraValue", U32), ("extraText", STRING),
        ("stats", Map(U32, I32, U32)), ("namedStats", TailMap(U32, STRING, U32))]),
    Layout(2412, "BrelKeyStatRsp", 8192, [("retCode", U32), ("msg", STRING)]),
)
