// Dispatcher messages: download orders and reports, delete orders, cache notices, hello,
// inventory and router-task lists.
#include <string>

#include "catalog.h"
#include "protocol/node/distribution_protocol.h"

namespace zel_ru2d {
namespace catalog {
namespace {

// Two 40-character resource ids reused by many samples below; file() builds the url from the id,
// so the two ids also give two different urls.
const std::string kResA = "0123456789abcdef0123456789abcdef01234567";
const std::string kResB = "fedcba9876543210fedcba9876543210fedcba98";

// Shared identity for every sample that carries a session; HelloDispatcherReq copies its
// accessToken into token, so the two fields agree in that sample.
PeerSession session() {
    PeerSession s;
    s.sdkVersion = 0x01020003;
    s.appId = 10001;
    s.peerId = (1ull << 32) + 2;
    s.accessToken = "4fde3f8f09a0aa73";
    return s;
}

// Builds one file entry for DownloadFileReq and DownloadFileReqV2; only resId, the url derived
// from it and deleteFirst vary between calls, and every other field is the same in every file.
SingleDownloadFileReq file(const std::string& resId, bool deleteFirst) {
    SingleDownloadFileReq f;
    f.flags = 0x06;
    f.deleteFirst = deleteFirst;
    f.rangeStart = 0;
    // fileSize is 5ull << 30 = 5368709120, past 32 bits; rangeEnd is one less, 5368709119, so a
    // range read with an inclusive end covers all 5368709120 bytes.
    f.rangeEnd = (5ull << 30) - 1;
    f.fileSize = 5ull << 30;
    f.fileSha = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
    f.fileName = "movie.mp4";
    f.resId = resId;
    f.url = "http://cdn.example/v/" + resId;
    // altUrl is an empty string, so every file puts an empty text field next to a filled url.
    f.altUrl = "";
    return f;
}

// update and deleted fill one entry of a report list or a delete-result list from their arguments
// alone.
SingleDownUpdateReq update(const std::string& resId, int32_t code, const std::string& msg) {
    SingleDownUpdateReq u;
    u.resId = resId;
    u.retCode = code;
    u.msg = msg;
    return u;
}

SingleDeleteFileRsp deleted(const std::string& resId, int32_t result) {
    SingleDeleteFileRsp d;
    d.resId = resId;
    d.result = result;
    return d;
}

// Fills seq, retCode and msg, so one template serves as the sample for every answer type with
// those three fields; it is passed as the sample function itself rather than wrapped in a lambda.
template <class M>
void retCode(M& m) {
    m.seq = 3;
    m.retCode = 1;
    m.msg = "ok";
}

// Shared by ListRouterTaskRsp and ListRouterTaskUpdateRsp: a session, a code and text, and exactly
// one task whose 64-bit id has eight different bytes, 0x11 through 0x88.
template <class M>
void routerTasks(M& m) {
    m.session = session();
    m.code = 2;
    m.text = "tasks";
    RouterTaskInfo t;
    t.id = 0x1122334455667788ull;
    t.code = 7;
    t.text = "probe";
    m.tasks.push_back(t);
}

// Each entry names a message type and its samples; each sample lambda assigns some fields of the
// message it is given and leaves the rest alone, so samples such as empty or none carry a message
// with little or nothing assigned.
const Family kDistributionFamily({
    entry<DownloadFileReq>("DownloadFileReq",
                           {{"two_files",
                             [](DownloadFileReq& m) {
                                 m.seq = 17;
                                 m.reqId = 4;
                                 // The first file asks for deleteFirst and the second does not, so
                                 // both values of that flag appear in one list.
                                 m.files = {file(kResA, true), file(kResB, false)};
                             }},
                            {"empty", [](DownloadFileReq& m) { m.reqId = 1; }}}),
    entry<DownloadFileRsp>("DownloadFileRsp", {{"req", [](DownloadFileRsp& m) { m.reqId = 4; }}}),
    entry<DownloadUpdateReq>("DownloadUpdateReq",
                             {{"failed",
                               [](DownloadUpdateReq& m) {
                                   m.seq = 17;
                                   m.session = session();
                                   // kFailed is paired with a message holding the error text; the
                                   // V2 success sample further down uses kComplete instead.
                                   m.files = {update(kResA, SingleDownUpdateReq::kFailed,
                                                     "download failed errcode:-20054")};
                               }}}),
    entry<DownloadUpdateRsp>("DownloadUpdateRsp", {{"ok", retCode<DownloadUpdateRsp>}}),
    entry<DeleteFileReq>("DeleteFileReq",
                         {{"two",
                           [](DeleteFileReq& m) {
                               m.resIds = {kResA, kResB};
                           }},
                          {"none", [](DeleteFileReq&) {}}}),
    entry<DeleteFileRsp>("DeleteFileRsp",
                         {{"two",
                           [](DeleteFileRsp& m) {
                               m.seq = 17;
                               // One result is 0 and the other -20007, so a single list mixes a
                               // zero and a negative code.
                               m.results = {deleted(kResA, 0), deleted(kResB, -20007)};
                           }}}),
    entry<FileSyncReq>("FileSyncReq",
                       {{"missing",
                         [](FileSyncReq& m) {
                             m.session = session();
                             m.resIds = {kResA};
                         }}}),
    entry<FileSyncRsp>("FileSyncRsp", {{"ok", retCode<FileSyncRsp>}}),
    entry<HelloDispatcherReq>("HelloDispatcherReq",
                              {{"hello",
                                [](HelloDispatcherReq& m) {
                                    m.seq = 17;
                                    m.session = session();
                                    m.wanIp = "1.2.3.4";
                                    // token is copied from the session rather than written again,
                                    // so both carry the same 16-character text.
                                    m.token = m.session.accessToken;
                                    m.natType = 3;
                                    m.devType = 2;
                                    m.province = 44;
                                    m.isp = 1;
                                }}}),
    entry<HelloDispatcherRsp>("HelloDispatcherRsp", {{"ok", retCode<HelloDispatcherRsp>}}),
    entry<ListRouterTaskReq>("ListRouterTaskReq", {{"empty", [](ListRouterTaskReq&) {}}}),
    entry<ListRouterTaskRsp>("ListRouterTaskRsp", {{"one", routerTasks<ListRouterTaskRsp>}}),
    entry<DownloadFileReqV2>("DownloadFileReqV2",
                             {{"one_file",
                               [](DownloadFileReqV2& m) {
                                   m.seq = 5;
                                   m.headByte5 = 2;
                                   // 0x0000000100000002 is (1ull << 32) + 2 = 4294967298; a taskId
                                   // cut to 32 bits would read back as 2.
                                   m.taskId = 0x0000000100000002ull;
                                   m.files = {file(kResB, true)};
                               }}}),
    entry<DownloadFileRspV2>("DownloadFileRspV2",
                             {{"task",
                               [](DownloadFileRspV2& m) {
                                   m.session = session();
                                   m.taskId = 9;
                               }}}),
    entry<DownloadUpdateReqV2>("DownloadUpdateReqV2",
                               {{"success",
                                 [](DownloadUpdateReqV2& m) {
                                     m.seq = 17;
                                     m.session = session();
                                     m.taskId = 0x0000000100000002ull;
                                     m.wanIp = "1.2.3.4";
                                     m.files = {update(kResA, SingleDownUpdateReq::kComplete,
                                                       "download success")};
                                     m.natType = 9;
                                     m.devType = 2;
                                     m.province = 44;
                                     m.isp = 1;
                                 }}}),
    entry<DownloadUpdateRspV2>("DownloadUpdateRspV2", {{"ok", retCode<DownloadUpdateRspV2>}}),
    entry<DeleteFileReqV2>("DeleteFileReqV2",
                           {{"two",
                             [](DeleteFileReqV2& m) {
                                 m.taskId = 12;
                                 m.resIds = {kResA, kResB};
                             }}}),
    entry<DeleteFileRspV2>("DeleteFileRspV2",
                           {{"one",
                             [](DeleteFileRspV2& m) {
                                 m.session = session();
                                 m.taskId = 12;
                                 m.results = {deleted(kResA, 0)};
                             }}}),
    entry<FileSyncReqV2>("FileSyncReqV2",
                         {{"missing",
                           [](FileSyncReqV2& m) {
                               m.seq = 17;
                               m.session = session();
                               m.wanIp = "1.2.3.4";
                               m.resIds = {kResA};
                           }},
                          {"removed",
                           [](FileSyncReqV2& m) {
                               m.seq = 17;
                               m.session = session();
                               m.wanIp = "1.2.3.4";
                               // Only this sample assigns reason; missing leaves it unassigned, so
                               // the two samples differ in reason and in the resource listed.
                               m.reason = FileSyncReqV2::kReasonRemoved;
                               m.resIds = {kResB};
                           }}}),
    entry<FileSyncRspV2>("FileSyncRspV2", {{"ok", retCode<FileSyncRspV2>}}),
    entry<ListRouterTaskUpdateReq>("ListRouterTaskUpdateReq",
                                   {{"one", routerTasks<ListRouterTaskUpdateReq>}}),
    entry<ListRouterTaskUpdateRsp>("ListRouterTaskUpdateRsp",
                                   {{"ok", retCode<ListRouterTaskUpdateRsp>}}),
    entry<DeleteFileUpdateReq>("DeleteFileUpdateReq",
                               {{"two",
                                 [](DeleteFileUpdateReq& m) {
                                     m.seq = 17;
                                     m.session = session();
                                     m.taskId = 12;
                                     // Unlike DeleteFileRsp, the non-zero result here is -1.
                                     m.results = {deleted(kResA, 0), deleted(kResB, -1)};
                                 }}}),
    entry<DeleteFileUpdateRsp>("DeleteFileUpdateRsp", {{"ok", retCode<DeleteFileUpdateRsp>}}),
    entry<GetFileInfoReq>("GetFileInfoReq", {{"ask", [](GetFileInfoReq&) {}}}),
    entry<ReportFileInfoReq>("ReportFileInfoReq",
                             {{"two_files",
                               [](ReportFileInfoReq& m) {
                                   m.seq = 17;
                                   m.session = session();
                                   SingleReportFileInfoReq f;
                                   f.resId = kResA;
                                   // 124 + (5ull << 30) = 5368709244, a size past 32 bits with a
                                   // small remainder, while the second file's size is just 124.
                                   f.fileSize = 124 + (5ull << 30);
                                   // atime is 100000 more than ctime.
                                   f.atime = 1765600000;
                                   f.ctime = 1765500000;
                                   m.files = {f};
                                   // f is reused: files already holds a copy of the first entry,
                                   // and only resId and fileSize change, so the second entry keeps
                                   // the same atime and ctime.
                                   f.resId = kResB;
                                   f.fileSize = 124;
                                   m.files.push_back(f);
                               }},
                              {"empty_cache",
                               [](ReportFileInfoReq& m) {
                                   // Same seq and session as two_files but no files, so the list
                                   // is empty.
                                   m.seq = 17;
                                   m.session = session();
                               }}}),
    entry<ReportFileInfoRsp>("ReportFileInfoRsp",
                             {{"ok", [](ReportFileInfoRsp& m) { m.retCode = 0; }}}),
});

}  // namespace
}  // namespace catalog
}  // namespace zel_ru2d
