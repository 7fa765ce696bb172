"""The dispatcher client's frames as this reference codec reads them.

tests/data/dispatch_senders holds one frame per sender of the node's dispatcher client,
written by the client itself (src/cache/distribution/distribution_mgr_test.cpp checks that it
still writes exactly these bytes). Here each must decode with result 0 into the values the
sender was given, carry the node's constant sequence and re-encode to the same bytes.
"""

import hashlib
import os
import struct
import unittest

import wire

wire.load_families()

DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "dispatch_senders")
PEER_ID = 0x554433221100
RES = b"0123456789abcdef0123456789abcdef01234567"
SESSION = {"sdkVersion": 5050011, "appId": 5114, "peerId": PEER_ID, "accessToken": b"tok-5fd2e7"}
PROFILE = {"natType": 3, "devType": 10, "province": 9, "isp": 4}
WAN_IP = b"203.0.113.7"


def res(i):
    """The test's i-th resource id: the last two characters count."""
    return RES[:38] + bytes([ord("a") + (i // 26) % 26, ord("a") + i % 26])


# File name -> the values the sender must have written (fields not named keep any value).
EXPECTED = {
    "9409_HelloDispatcherReq_hello": dict(
        session=SESSION, wanIp=WAN_IP, token=b"tok-5fd2e7", **PROFILE),
    "9403_DownloadUpdateReq_done": dict(
        session=SESSION, files=[{"resId": RES, "retCode": 1, "msg": b"ok"}]),
    "9403_DownloadUpdateReq_failed": dict(
        session=SESSION, files=[{"resId": RES, "retCode": 2, "msg": b"http error"}]),
    "9403_DownloadUpdateReq_list": dict(
        session=SESSION, files=[{"resId": RES, "retCode": 1, "msg": b"ok"},
                                {"resId": res(3), "retCode": 2, "msg": b"http 404"}]),
    "9415_DownloadUpdateReqV2_done": dict(
        session=SESSION, taskId=0x1122334455667788, wanIp=WAN_IP, extra=b"",
        files=[{"resId": RES, "retCode": 1, "msg": b"ok"}], **PROFILE),
    "9415_DownloadUpdateReqV2_failed": dict(
        session=SESSION, taskId=77, wanIp=WAN_IP, extra=b"",
        files=[{"resId": RES, "retCode": 2, "msg": b"timeout"}], **PROFILE),
    "9419_FileSyncReqV2_removed": dict(
        session=SESSION, wanIp=WAN_IP, extra=b"", reason=3, resIds=[RES]),
    "9407_FileSyncReq_one": dict(session=SESSION, reason=1, resIds=[RES]),
    "9407_FileSyncReq_list": dict(session=SESSION, reason=2, resIds=[RES, res(4)]),
    "9406_DeleteFileRsp_empty": dict(results=[]),
    "9406_DeleteFileRsp_two": dict(results=[{"resId": RES, "result": 0, "msg": b""},
                                            {"resId": res(1), "result": -20007, "msg": b""}]),
    "9423_DeleteFileUpdateReq_one": dict(
        session=SESSION, taskId=88, results=[{"resId": res(1), "result": -20007, "msg": b""}]),
    "9426_ReportFileInfoReq_two": dict(
        session=SESSION,
        files=[{"resId": RES, "fileSize": 124 + 4096, "atime": 1700000000, "ctime": 1700000100},
               {"resId": res(2), "fileSize": 124, "atime": 1700000200, "ctime": 1700000300}]),
    "9402_DownloadFileRsp_req": dict(reqId=7),
    # The session block stays empty in this one.
    "9414_DownloadFileRspV2_task": dict(
        session={"sdkVersion": 0, "appId": 0, "peerId": 0, "accessToken": b""}, taskId=99),
}


def node_seq():
    digest = hashlib.md5(struct.pack("<Q", PEER_ID)).digest()
    return struct.unpack("<I", digest[:4])[0]


class SenderFrames(unittest.TestCase):
    def test_the_golden_set_is_complete(self):
        names = sorted(f[:-4] for f in os.listdir(DIR) if f.endswith(".bin"))
        self.assertEqual(names, sorted(EXPECTED))

    def test_each_frame_carries_what_its_sender_was_given(self):
        seq = node_seq()
        for name, expected in sorted(EXPECTED.items()):
            with self.subTest(name):
                with open(os.path.join(DIR, name + ".bin"), "rb") as f:
                    frame = f.read()
                cmd = int(name.split("_")[0])
                self.assertEqual(wire.command_of(frame), cmd)
                d = wire.decode(frame)
                self.assertEqual(d.result, 0)
                # The same sequence in every message, big-endian in the header.
                self.assertEqual(d.seq, seq)
                self.assertEqual(frame[9:13], struct.pack(">I", seq))
                self.assertEqual((frame[5], frame[6]), (1, 1))
                for key, value in expected.items():
                    self.assertEqual(d.values[key], value, key)
                self.assertEqual(wire.encode(cmd, d.values, seq=d.seq), frame)

    def test_the_hello_holds_no_more_than_its_fields(self):
        with open(os.path.join(DIR, "9409_HelloDispatcherReq_hello.bin"), "rb") as f:
            frame = f.read()
        v = wire.decode(frame).values
        body = (struct.pack(">II", 5050011, 5114) + struct.pack(">II", PEER_ID & 0xFFFFFFFF,
                                                                 PEER_ID >> 32))
        for text in (b"tok-5fd2e7", WAN_IP, b"tok-5fd2e7"):
            body += struct.pack(">I", len(text) + 1) + text + b"\0"
        body += bytes([v["natType"], v["devType"], v["province"], v["isp"]])
        self.assertEqual(frame[15:-1], body)


if __name__ == "__main__":
    unittest.main()
