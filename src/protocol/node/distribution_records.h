#pragma once
// The records that travel inside the dispatcher messages: one file of a download
// order, the outcome of one ordered file, the result of one deletion, one entry of
// the cache inventory and one router task. Plain values; each lists its wire
// fields once in fields() (see protocol/field_io.h).
//
// `resId` in every record is outside input: check it with isValidResId
// (protocol/res_id.h) before it names a file, a directory or a key.

#include <cstdint>
#include <string>

namespace zel_ru2d {
inline namespace seednode {

// One file of a download order.
struct SingleDownloadFileReq {
    uint8_t flags = 0;  // bit 0: delete the cached copy first; bits 1-7 carried as they are
    uint64_t rangeStart = 0;
    uint64_t rangeEnd = 0;  // inclusive
    uint64_t fileSize = 0;
    std::string fileSha;
    std::string fileName;
    std::string resId;
    std::string url;
    std::string altUrl;
    bool deleteFirst = false;  // bit 0 of flags; set on encode, never cleared by it

    template <class F>
    void fields(F& f) {
        f.flags0(flags, deleteFirst);
        f.u64(rangeStart);
        f.u64(rangeEnd);
        f.u64(fileSize);
        f.str(fileSha);
        f.str(fileName);
        f.str(resId);
        f.str(url);
        f.str(altUrl);
    }
};

// The outcome of one ordered file.
struct SingleDownUpdateReq {
    static constexpr int32_t kComplete = 1;
    static constexpr int32_t kFailed = 2;

    std::string resId;
    int32_t retCode = kComplete;
    std::string msg;  // the reason text

    template <class F>
    void fields(F& f) {
        f.str(resId);
        f.i32(retCode);
        f.str(msg);
    }
};

// The result of deleting one resource from the cache.
struct SingleDeleteFileRsp {
    std::string resId;
    int32_t result = 0;  // 0 deleted, else the cache's negative error code
    std::string msg;     // the node leaves it empty

    template <class F>
    void fields(F& f) {
        f.str(resId);
        f.i32(result);
        f.str(msg);
    }
};

// One cache file of the inventory report.
struct SingleReportFileInfoReq {
    std::string resId;      // the cache file's name
    uint64_t fileSize = 0;  // bytes on disk, header included
    uint64_t atime = 0;     // last access, seconds since 1970-01-01 UTC
    uint64_t ctime = 0;     // last status change, seconds since 1970-01-01 UTC

    template <class F>
    void fields(F& f) {
        f.str(resId);
        f.u64(fileSize);
        f.u64(atime);
        f.u64(ctime);
    }
};

// One router task of the task-list messages; the node never fills or reads one.
struct RouterTaskInfo {
    RouterTaskInfo() = default;
    RouterTaskInfo(const RouterTaskInfo&) = default;
    RouterTaskInfo& operator=(const RouterTaskInfo&) = default;
    virtual ~RouterTaskInfo() = default;

    uint64_t id = 0;
    uint32_t code = 0;
    std::string text;

    template <class F>
    void fields(F& f) {
        f.u64(id);
        f.u32(code);
        f.str(text);
    }
};

}  // namespace seednode
}  // namespace zel_ru2d
