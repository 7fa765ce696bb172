"""Layouts of the dispatcher messages: download orders and reports (9401-9404, 9413-9416),
delete orders, cache notices, hello, inventory and router-task lists (9405-9412, 9417-9427).

Classes from 9409 on carry frame bytes 5 and 6 as members. Most decoders refuse any short
body; the classes built with `lenient` below follow the C++ reader instead: a read that runs
short leaves its member unchanged and the cursor where it was (a string's just past its
length field), reads go on, and only a list element read after any failure refuses the
message (-9). Values use the C++ member names; records are dicts.
"""

from wire import (STRING, U8, U32, I32, U64, FieldType, Layout, List16, List32, Short,
                  Struct, Flags0, register, sample_fields)


class Record(Struct):
    """A Struct that also takes whole-record field types such as Flags0."""

    def put(self, w, v):
        for name, t, default in self.fields:
            if getattr(t, "whole_record", False):
                t.put_record(w, name, v)
            else:
                t.put(w, v.get(name, default))

    def get(self, r):
        out = {}
        for name, t, _ in self.fields:
            if getattr(t, "whole_record", False):
                t.get_record(r, name, out)
            else:
                out[name] = t.get(r)
        return out

    def default(self):
        out = {}
        for name, t, d in self.fields:
            if getattr(t, "whole_record", False):
                out.update(t.defaults(name))
            else:
                out[name] = d
        return out

    def sample(self, rng):
        return sample_fields(self.fields, rng)


def _failed(r):
    return getattr(r, "soft_failed", False)


class _Soft(FieldType):
    """A field whose short read only marks the reader failed and keeps the default."""

    def __init__(self, t):
        self.t = t

    def put(self, w, v):
        self.t.put(w, v)

    def get(self, r):
        try:
            return self.t.get(r)
        except Short:
            r.soft_failed = True
            return self.t.default()

    def default(self):
        return self.t.default()

    def sample(self, rng):
        return self.t.sample(rng)


class _SoftStruct(Struct):
    """Each field of the record is read on its own, whatever failed before it."""

    def __init__(self, struct):
        super().__init__([])
        self.fields = [(n, _Soft(t), d) for n, t, d in struct.fields]


class _StrictList(List16):
    """A u16-counted list in a lenient class: a count that cannot be read means no elements;
    an element that runs short, or any element once a read has failed, refuses the frame."""

    def get(self, r):
        try:
            n = self.count.get(r)
        except Short:
            r.soft_failed = True
            return []
        out = []
        for _ in range(n):
            item = self.elem.get(r)
            if _failed(r):
                raise Short()
            out.append(item)
        return out


def lenient(fields):
    out = []
    for name, t in fields:
        if isinstance(t, List16):
            out.append((name, _StrictList(t.elem)))
        elif isinstance(t, Struct):
            out.append((name, _SoftStruct(t), t.default()))
        else:
            out.append((name, _Soft(t)))
    return out


SESSION = Struct([("sdkVersion", U32), ("appId", U32), ("peerId", U64),
                  ("accessToken", STRING)])
DOWNLOAD_FILE = Record([
    ("flags", Flags0("deleteFirst")), ("rangeStart", U64), ("rangeEnd", U64),
    ("fileSize", U64), ("fileSha", STRING), ("fileName", STRING), ("resId", STRING),
    ("url", STRING), ("altUrl", STRING)])
DOWN_UPDATE = Struct([("resId", STRING), ("retCode", I32, 1), ("msg", STRING)])
DELETE_RESULT = Struct([("resId", STRING), ("result", I32), ("msg", STRING)])
FILE_INFO = Struct([("resId", STRING), ("fileSize", U64), ("atime", U64), ("ctime", U64)])
ROUTER_TASK = Struct([("id", U64), ("code", U32), ("text", STRING)])
RES_IDS = List32(STRING)
PROFILE = [("natType", U8), ("devType", U8), ("province", U8), ("isp", U8)]
RET_CODE = [("retCode", U32), ("msg", STRING)]
ROUTER_TASKS = [("session", SESSION), ("code", U32), ("text", STRING),
                ("tasks", List16(ROUTER_TASK))]

register(
    Layout(9401, "DownloadFileReq", 32768, [("reqId", U8), ("files", List16(DOWNLOAD_FILE))]),
    Layout(9402, "DownloadFileRsp", 32768, [("reqId", U8)]),
    Layout(9403, "DownloadUpdateReq", 8192, [("session", SESSION),
                                             ("files", List16(DOWN_UPDATE))]),
    Layout(9405, "DeleteFileReq", 8192, [("resIds", RES_IDS)]),
    Layout(9406, "DeleteFileRsp", 8192, [("results", List16(DELETE_RESULT))]),
    Layout(9407, "FileSyncReq", 8192, [("session", SESSION), ("reason", U32, 1),
                                       ("resIds", RES_IDS)]),
    # The profile bytes may be missing; a short head is refused.
    Layout(9409, "HelloDispatcherReq", 512, [("session", SESSION), ("wanIp", STRING),
                                             ("token", STRING)] + PROFILE,
           head_members=True, optional_tail=len(PROFILE)),
    Layout(9411, "ListRouterTaskReq", 512, [], head_members=True),
    Layout(9412, "ListRouterTaskRsp", 8192, lenient(ROUTER_TASKS), head_members=True),
    Layout(9413, "DownloadFileReqV2", 32768,
           lenient([("taskId", U64), ("files", List16(DOWNLOAD_FILE))]), head_members=True),
    Layout(9414, "DownloadFileRspV2", 512, [("session", SESSION), ("taskId", U64)],
           head_members=True),
    Layout(9415, "DownloadUpdateReqV2", 512,
           lenient([("session", SESSION), ("taskId", U64), ("wanIp", STRING),
                    ("extra", STRING), ("files", List16(DOWN_UPDATE))] + PROFILE),
           head_members=True),
    Layout(9417, "DeleteFileReqV2", 8192, [("taskId", U64), ("resIds", RES_IDS)],
           head_members=True),
    Layout(9418, "DeleteFileRspV2", 8192,
           lenient([("session", SESSION), ("taskId", U64),
                    ("results", List16(DELETE_RESULT))]), head_members=True),
    Layout(9419, "FileSyncReqV2", 8192, [("session", SESSION), ("wanIp", STRING),
                                         ("extra", STRING), ("reason", U32, 1),
                                         ("resIds", RES_IDS)], head_members=True),
    Layout(9421, "ListRouterTaskUpdateReq", 8192, lenient(ROUTER_TASKS), head_members=True),
    Layout(9423, "DeleteFileUpdateReq", 512,
           lenient([("session", SESSION), ("taskId", U64),
                    ("results", List16(DELETE_RESULT))]), head_members=True),
    Layout(9425, "GetFileInfoReq", 512, [], head_members=True),
    Layout(9426, "ReportFileInfoReq", 32768, [("session", SESSION),
                                              ("files", List16(FILE_INFO))],
           head_members=True),
    Layout(9427, "ReportFileInfoRsp", 512, [("retCode", U32)], head_members=True),
)

# The answers that carry only a result code and its text.
for _cmd, _name, _cap, _head in [
        (9404, "DownloadUpdateRsp", 8192, False),
        (9408, "FileSyncRsp", 8192, False),
        (9410, "HelloDispatcherRsp", 512, True),
        (9416, "DownloadUpdateRspV2", 512, True),
        (9420, "FileSyncRspV2", 512, True),
        (9422, "ListRouterTaskUpdateRsp", 512, True),
        (9424, "DeleteFileUpdateRsp", 512, True)]:
    register(Layout(_cmd, _name, _cap, RET_CODE, head_members=_head))
