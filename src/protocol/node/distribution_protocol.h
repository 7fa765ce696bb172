#pragma once
// The dispatcher family: download orders and their per-file reports (9401-9404,
// 9413-9416), delete orders and their results, cache notices, the node's hello,
// the inventory on request and the router-task lists (9405-9412, 9417-9427).
//
// Every class lists its body once in fields(); DispatcherMsg turns that list into
// encode() and decode() with the family's rules:
// - classes of command 9409 and above carry frame bytes 5 and 6 as the members
//   headByte5/headByte6 (1 when built): encode writes them, a successful decode
//   copies the received bytes into them;
// - a body that ends early is refused with -9 (ShortBody::kRefused), except in
//   the classes marked ShortBody::kAcceptedOutsideLists, which refuse only a
//   failed list element or a failed read before an explicit checkpoint;
// - a list element that does not fit the capacity is left out together with the
//   rest of the list, and the count on the wire says how many were written:
//   truncated() then tells the sender that its answer must be split.
//
// Resource ids inside these messages are outside input: see protocol/res_id.h.
// The messages hold no locks; one thread uses a message at a time (BaseMsg::handOver).

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "protocol/base_msg.h"
#include "protocol/field_io.h"
#include "protocol/node/distribution_records.h"
#include "protocol/node/peer_session.h"

namespace zel_ru2d {
inline namespace seednode {

// What a decoder does when the body ends before its last field.
enum class ShortBody {
    kRefused,               // any failed read gives -9
    kAcceptedOutsideLists,  // -9 only for a failed list element or before a checkpoint
};

namespace dispatch_detail {

class Writer : public FieldWriter {
public:
    using FieldWriter::FieldWriter;
    void checkpoint() {}
};

// A reader that remembers the failures that refuse a message whatever its rule:
// a list element that could not be read (also when an earlier field had failed
// already, so that its element started from a shifted cursor) and a checkpoint
// reached after a failed read. The reads themselves go on as the codec says.
class Reader : public FieldReader {
public:
    using FieldReader::FieldReader;

    template <class Count, class C, class F>
    void list(C& c, F&& elem) {
        FieldReader::template list<Count>(c, [&](auto& g, auto& e) {
            elem(g, e);
            if (g.failed())
                m_refused = true;
        });
    }
    void checkpoint() {
        if (failed())
            m_refused = true;
    }
    bool refused() const { return m_refused; }

private:
    bool m_refused = false;
};

template <bool kMembers>
struct HeadBytes {};

template <>
struct HeadBytes<true> {
    uint8_t headByte5 = 1;
    uint8_t headByte6 = 1;
};

}  // namespace dispatch_detail

// A u16-counted list of records, each listed by its own fields().
template <class F, class C>
void recordList(F& f, C& records) {
    f.template list<uint16_t>(records, [](auto& g, auto& r) { g.obj(r); });
}

// A u32-counted list of resource ids.
template <class F>
void resIdList(F& f, std::vector<std::string>& ids) {
    f.template list<uint32_t>(ids, [](auto& g, auto& s) { g.str(s); });
}

template <class Derived,
          uint16_t Command,
          int Capacity,
          bool HeadMembers,
          ShortBody Rule = ShortBody::kRefused>
class DispatcherMsg : public BaseMsg, public dispatch_detail::HeadBytes<HeadMembers> {
public:
    static constexpr uint16_t kCommand = Command;
    static constexpr int kCapacity = Capacity;
    static constexpr bool kHeadMembers = HeadMembers;
    static constexpr ShortBody kBodyRule = Rule;

    DispatcherMsg() : BaseMsg(Command, Capacity) {}

    int encode() override {
        beginEncode(seq);
        if constexpr (HeadMembers) {
            setHeadBytes(this->headByte5, this->headByte6);
        }
        dispatch_detail::Writer w(m_pkg);
        self().fields(w);
        return finishEncode();
    }

    int decode(const unsigned char* data, int len) override {
        const int r = init(data, len, Command);
        if (r != kOk) {
            return r;
        }
        dispatch_detail::Reader rd(m_pkg);
        self().fields(rd);
        if (rd.refused() || (Rule == ShortBody::kRefused && rd.failed())) {
            return kShortBody;
        }
        if constexpr (HeadMembers) {
            this->headByte5 = m_buf[5];
            this->headByte6 = m_buf[6];
        }
        return kOk;
    }

private:
    Derived& self() { return static_cast<Derived&>(*this); }
};

// Shapes shared by several classes.

template <class Derived, uint16_t Command, int Capacity, bool HeadMembers>
class RetCodeMsg : public DispatcherMsg<Derived, Command, Capacity, HeadMembers> {
public:
    uint32_t retCode = 0;
    std::string msg;

    template <class F>
    void fields(F& f) {
        f.u32(retCode);
        f.str(msg);
    }
};

template <class Derived, uint16_t Command>
class EmptyDispatcherMsg : public DispatcherMsg<Derived, Command, 512, true> {
public:
    template <class F>
    void fields(F&) {}
};

// Never built by the node; 8192 bytes like the other answers with lists.
template <class Derived, uint16_t Command>
class RouterTaskListMsg
    : public DispatcherMsg<Derived, Command, 8192, true, ShortBody::kAcceptedOutsideLists> {
public:
    PeerSession session;
    uint32_t code = 0;
    std::string text;
    std::vector<RouterTaskInfo> tasks;

    template <class F>
    void fields(F& f) {
        f.obj(session);
        f.u32(code);
        f.str(text);
        recordList(f, tasks);
    }
};

// 9401, dispatcher to node: files to fetch into the cache.
class DownloadFileReq : public DispatcherMsg<DownloadFileReq, 9401, 32768, false> {
public:
    uint8_t reqId = 0;
    std::vector<SingleDownloadFileReq> files;

    template <class F>
    void fields(F& f) {
        f.u8(reqId);
        recordList(f, files);
    }
};

// 9402: nothing sends it.
class DownloadFileRsp : public DispatcherMsg<DownloadFileRsp, 9402, 32768, false> {
public:
    uint8_t reqId = 0;

    template <class F>
    void fields(F& f) {
        f.u8(reqId);
    }
};

// 9403, node to dispatcher: the outcome of a file of a 9401 order.
class DownloadUpdateReq : public DispatcherMsg<DownloadUpdateReq, 9403, 8192, false> {
public:
    PeerSession session;
    std::vector<SingleDownUpdateReq> files;

    template <class F>
    void fields(F& f) {
        f.obj(session);
        recordList(f, files);
    }
};

// 9404, dispatcher to node: the answer to a 9403.
class DownloadUpdateRsp : public RetCodeMsg<DownloadUpdateRsp, 9404, 8192, false> {};

// 9405, dispatcher to node: resources to delete at once.
class DeleteFileReq : public DispatcherMsg<DeleteFileReq, 9405, 8192, false> {
public:
    std::vector<std::string> resIds;

    template <class F>
    void fields(F& f) {
        resIdList(f, resIds);
    }
};

// 9406, node to dispatcher: one result per resource of a 9405, in its order.
class DeleteFileRsp : public DispatcherMsg<DeleteFileRsp, 9406, 8192, false> {
public:
    std::vector<SingleDeleteFileRsp> results;

    template <class F>
    void fields(F& f) {
        recordList(f, results);
    }
};

// 9407: nothing sends it.
class FileSyncReq : public DispatcherMsg<FileSyncReq, 9407, 8192, false> {
public:
    PeerSession session;
    uint32_t reason = 1;
    std::vector<std::string> resIds;

    template <class F>
    void fields(F& f) {
        f.obj(session);
        f.u32(reason);
        resIdList(f, resIds);
    }
};

// 9408, dispatcher to node: the answer to a 9407.
class FileSyncRsp : public RetCodeMsg<FileSyncRsp, 9408, 8192, false> {};

// 9409, node to dispatcher, periodic: the node's address and profile. The four
// profile bytes at the end may be missing.
class HelloDispatcherReq
    : public DispatcherMsg<HelloDispatcherReq, 9409, 512, true, ShortBody::kAcceptedOutsideLists> {
public:
    PeerSession session;
    std::string wanIp;  // dotted text, no brackets
    std::string token;
    uint8_t natType = 0;
    uint8_t devType = 0;
    uint8_t province = 0;
    uint8_t isp = 0;

    template <class F>
    void fields(F& f) {
        f.obj(session);
        f.str(wanIp);
        f.str(token);
        f.checkpoint();
        f.u8(natType);
        f.u8(devType);
        f.u8(province);
        f.u8(isp);
    }
};

// 9410, dispatcher to node: a non-zero retCode is a failed hello.
class HelloDispatcherRsp : public RetCodeMsg<HelloDispatcherRsp, 9410, 512, true> {};

// 9411, dispatcher to node: accepted and ignored. 9412: nothing sends it.
class ListRouterTaskReq : public EmptyDispatcherMsg<ListRouterTaskReq, 9411> {};
class ListRouterTaskRsp : public RouterTaskListMsg<ListRouterTaskRsp, 9412> {};

// 9413, dispatcher to node: files to fetch, second generation.
class DownloadFileReqV2
    : public DispatcherMsg<DownloadFileReqV2, 9413, 32768, true, ShortBody::kAcceptedOutsideLists> {
public:
    uint64_t taskId = 0;
    std::vector<SingleDownloadFileReq> files;

    template <class F>
    void fields(F& f) {
        f.u64(taskId);
        recordList(f, files);
    }
};

// 9414: nothing sends it.
class DownloadFileRspV2 : public DispatcherMsg<DownloadFileRspV2, 9414, 512, true> {
public:
    PeerSession session;
    uint64_t taskId = 0;

    template <class F>
    void fields(F& f) {
        f.obj(session);
        f.u64(taskId);
    }
};

// 9415, node to dispatcher: the outcome of a file of a 9413 order. The four
// profile bytes at the end may be missing.
class DownloadUpdateReqV2
    : public DispatcherMsg<DownloadUpdateReqV2, 9415, 512, true, ShortBody::kAcceptedOutsideLists> {
public:
    PeerSession session;
    uint64_t taskId = 0;
    std::string wanIp;
    std::string extra;
    std::vector<SingleDownUpdateReq> files;
    uint8_t natType = 0;
    uint8_t devType = 0;
    uint8_t province = 0;
    uint8_t isp = 0;

    template <class F>
    void fields(F& f) {
        f.obj(session);
        f.u64(taskId);
        f.str(wanIp);
        f.str(extra);
        recordList(f, files);
        f.u8(natType);
        f.u8(devType);
        f.u8(province);
        f.u8(isp);
    }
};

// 9416, dispatcher to node: the answer to a 9415.
class DownloadUpdateRspV2 : public RetCodeMsg<DownloadUpdateRspV2, 9416, 512, true> {};

// 9417, dispatcher to node: resources for the disk-write thread to delete. The
// thread keeps a copy of the decoded message until it has answered.
// As large as the first version's: an order naming more files than 512 bytes
// hold must still be carried out and answered.
class DeleteFileReqV2 : public DispatcherMsg<DeleteFileReqV2, 9417, 8192, true> {
public:
    uint64_t taskId = 0;
    std::vector<std::string> resIds;

    template <class F>
    void fields(F& f) {
        f.u64(taskId);
        resIdList(f, resIds);
    }
};

// 9418: nothing sends it; 8192 bytes like 9406.
class DeleteFileRspV2
    : public DispatcherMsg<DeleteFileRspV2, 9418, 8192, true, ShortBody::kAcceptedOutsideLists> {
public:
    PeerSession session;
    uint64_t taskId = 0;
    std::vector<SingleDeleteFileRsp> results;

    template <class F>
    void fields(F& f) {
        f.obj(session);
        f.u64(taskId);
        recordList(f, results);
    }
};

// 9419, node to dispatcher: a cached resource is missing (reason 1) or the node
// removed it (reason 3).
class FileSyncReqV2 : public DispatcherMsg<FileSyncReqV2, 9419, 8192, true> {
public:
    static constexpr uint32_t kReasonMissing = 1;
    static constexpr uint32_t kReasonRemoved = 3;

    PeerSession session;
    std::string wanIp;
    std::string extra;
    uint32_t reason = kReasonMissing;
    std::vector<std::string> resIds;

    template <class F>
    void fields(F& f) {
        f.obj(session);
        f.str(wanIp);
        f.str(extra);
        f.u32(reason);
        resIdList(f, resIds);
    }
};

// 9420, dispatcher to node: the answer to a 9419.
class FileSyncRspV2 : public RetCodeMsg<FileSyncRspV2, 9420, 512, true> {};

// 9421: nothing sends it. 9422, dispatcher to node: logged.
class ListRouterTaskUpdateReq : public RouterTaskListMsg<ListRouterTaskUpdateReq, 9421> {};
class ListRouterTaskUpdateRsp : public RetCodeMsg<ListRouterTaskUpdateRsp, 9422, 512, true> {};

// 9423, node to dispatcher: one result per resource of a 9417. With 40-character
// ids about eight results fit; truncated() tells when the answer must be split.
class DeleteFileUpdateReq
    : public DispatcherMsg<DeleteFileUpdateReq, 9423, 512, true, ShortBody::kAcceptedOutsideLists> {
public:
    PeerSession session;
    uint64_t taskId = 0;
    std::vector<SingleDeleteFileRsp> results;

    template <class F>
    void fields(F& f) {
        f.obj(session);
        f.u64(taskId);
        recordList(f, results);
    }
};

// 9424, dispatcher to node: the answer to a 9423.
class DeleteFileUpdateRsp : public RetCodeMsg<DeleteFileUpdateRsp, 9424, 512, true> {};

// 9425, dispatcher to node: asks for the inventory.
class GetFileInfoReq : public EmptyDispatcherMsg<GetFileInfoReq, 9425> {};

// 9426, node to dispatcher: a part of the inventory.
class ReportFileInfoReq : public DispatcherMsg<ReportFileInfoReq, 9426, 32768, true> {
public:
    // The inventory goes out in messages of at most this many files.
    static constexpr int kMaxFiles = 150;

    PeerSession session;
    std::vector<SingleReportFileInfoReq> files;

    template <class F>
    void fields(F& f) {
        f.obj(session);
        recordList(f, files);
    }
};

// 9427, dispatcher to node: the answer to a 9426.
class ReportFileInfoRsp : public DispatcherMsg<ReportFileInfoRsp, 9427, 512, true> {
public:
    uint32_t retCode = 0;

    template <class F>
    void fields(F& f) {
        f.u32(retCode);
    }
};

// Every class of the family, for code that must visit them all.
struct DistributionProtocol {
    using Messages = std::tuple<DownloadFileReq,
                                DownloadFileRsp,
                                DownloadUpdateReq,
                                DownloadUpdateRsp,
                                DeleteFileReq,
                                DeleteFileRsp,
                                FileSyncReq,
                                FileSyncRsp,
                                HelloDispatcherReq,
                                HelloDispatcherRsp,
                                ListRouterTaskReq,
                                ListRouterTaskRsp,
                                DownloadFileReqV2,
                                DownloadFileRspV2,
                                DownloadUpdateReqV2,
                                DownloadUpdateRspV2,
                                DeleteFileReqV2,
                                DeleteFileRspV2,
                                FileSyncReqV2,
                                FileSyncRspV2,
                                ListRouterTaskUpdateReq,
                                ListRouterTaskUpdateRsp,
                                DeleteFileUpdateReq,
                                DeleteFileUpdateRsp,
                                GetFileInfoReq,
                                ReportFileInfoReq,
                                ReportFileInfoRsp>;
};

}  // namespace seednode
}  // namespace zel_ru2d
