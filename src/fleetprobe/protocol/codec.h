// fleetprobe's codec rules, on the shared frame, EasyPackage and BaseMsg.
//
// The shared BaseMsg leaves out what does not fit and fails a short body as a whole;
// fleetprobe's classes work field by field instead:
// - encoding stops at the first field that does not fit and returns that field's code
//   (the login, tracker and node-report families keep what they wrote; the STUN and peer
//   families reset the cursor to an empty body, so nothing half-written can be sent);
// - decoding starts with BaseMsg's receive check (-1 too long, -2 damaged, -3 another
//   command), then reads each field only when it lies before the end mark. A lenient
//   decoder lets a missing field keep its value and tries the next one at the same place;
//   a strict one (STUN) fails at once with -3. A string whose length word reads past the
//   end mark keeps its value and reading goes on right behind the length word; a string
//   that fits becomes its text up to the first NUL.
// - the STUN family sends sequence 0 whatever `seq` holds.
// No read ever goes past the end mark and no write past the capacity less one byte.
//
// Nested records (the session block, the server entries, the peer entry) carry a buffer of
// their own laid out like a frame; only their body travels, as a u32 length and the bytes.
//
// Messages and records hold no shared state: one thread at a time, as for BaseMsg.
//
// The catalogue's classes bear seednode's class names with other codes and bodies. They
// live in an inline namespace of their own, so zel_ru2d::PeerSession names fleetprobe's
// session wherever this catalogue is linked; it is not fleetprobe's own (non-inline)
// namespace zel_ru2d::fleetprobe, whose classes hide shared ones of the same name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocol/base_msg.h"
#include "protocol/easy_package.h"

namespace zel_ru2d {
inline namespace fleetprobe_catalog {

// Writes fields under EasyPackage's room rule; every call says whether its field fit
// (a field that did not fit is left out whole and counted in the package's skip count).
class FpWriter {
public:
    explicit FpWriter(EasyPackage& pkg) : m_pkg(pkg) {}

    bool u8(uint8_t v) { return m_pkg.AddUChar(v) == 1; }
    bool u16(uint16_t v) { return m_pkg.AddUShort(v) == 1; }
    bool u32(uint32_t v) { return m_pkg.AddU(v) == 1; }
    bool u64(uint64_t v) { return m_pkg.AddLLU(v) == 1; }
    bool str(const std::string& s) { return m_pkg.AddString(s) == 1; }
    // u32 n, then the n bytes; one room check for all of them.
    bool block(const unsigned char* data, size_t n);

private:
    EasyPackage& m_pkg;
};

// Reads fields between a start position and the end mark of a frame-shaped buffer. A read
// that does not fit reads nothing and leaves the position.
class FpReader {
public:
    enum class Str { kRead, kNoLength, kOverrun };

    FpReader(const unsigned char* buf, int pos, int end) : m_buf(buf), m_pos(pos), m_end(end) {}

    bool u8(uint8_t& v);
    bool u16(uint16_t& v);
    bool u32(uint32_t& v);
    bool u64(uint64_t& v);  // low half first
    // kNoLength: the length word does not fit (position unchanged). kOverrun: the text does
    // not fit (position right behind the length word). Either way `s` keeps its value.
    // A length word of 0 reads as an empty text.
    Str str(std::string& s);

    // A length-prefixed block. hasLength: the u32 length word was there (and consumed);
    // data: the block's bytes when all n of them are there (and consumed), else null.
    struct Block {
        bool hasLength = false;
        uint32_t n = 0;
        const unsigned char* data = nullptr;
    };
    Block block();

    int pos() const { return m_pos; }
    int remaining() const { return m_end - m_pos; }

private:
    bool fits(int64_t n) const { return int64_t(m_pos) + n <= m_end; }

    const unsigned char* m_buf;
    int m_pos;
    int m_end;
};

// A record carried inside messages: its own zero-filled buffer of a fixed capacity, laid
// out like a frame; EncodeContent() leaves its body at bytes 15 .. end-1, DecodeContent()
// reads a body handed in without header or end mark. Copies own a copy of the buffer.
class FpRecord {
public:
    int capacity() const { return m_pkg.cap(); }
    const unsigned char* body() const { return m_buf.get() + EasyPackage::kHeaderLen; }
    int bodyLength() const { return m_pkg.end() - EasyPackage::kHeaderLen; }

protected:
    explicit FpRecord(int capacity);
    FpRecord(const FpRecord& o);
    FpRecord& operator=(const FpRecord& o);
    ~FpRecord() = default;

    // Bytes 5 and 6 := 1, cursor at the body.
    FpWriter beginContent();
    // Marks and length; returns 0.
    int finishContent();
    // The decoding prologue: -1 when n exceeds the capacity, -2 for null data, n not
    // positive or n at least the capacity less 15; else the body is copied in, framed, 0.
    int loadContent(const unsigned char* data, int n);
    FpReader contentReader() const;

    std::unique_ptr<unsigned char[]> m_buf;
    EasyPackage m_pkg;
};

// How a family writes its header and fails an encode, and how it decodes.
enum class FpFamily {
    kLenient,  // login, tracker, node report: seq on the wire; stop, keep; lenient reads
    kStrict,   // STUN: seq 0 on the wire; reset; strict reads (-3)
    kReset,    // peer: seq on the wire; reset; lenient reads
};

// The base of every class of fleetprobe's catalogue.
class FpMsg : public BaseMsg {
public:
    FpMsg(uint16_t command, int capacity) : BaseMsg(command, capacity) {}

protected:
    // Header bytes 5 and 6 := 1, cursor at the body, command and wireSeq into the header.
    FpWriter beginWrite(uint32_t wireSeq);
    // Marks and length; returns 0.
    int finish();
    // The encoder's failure in the STUN and peer families: bytes 5 and 6 := 1, pos := end
    // := 15, and -1.
    int resetFail();
    // BaseMsg's receive check against this class's command.
    int receive(const unsigned char* data, int len) { return init(data, len, m_command); }
    // A reader over the received body.
    FpReader bodyReader() const;
};

// Reads a session-style block into `rec`: an absent block (length word missing, length 0 or
// running past the end) is handed to DecodeContent as null, so it returns -2 (-1 when the
// length exceeds the record's capacity) and the record keeps its values. Returns the result
// of DecodeContent; the position follows FpReader::block().
template <class R>
int readBlockInto(FpReader& rd, R& rec) {
    FpReader::Block b = rd.block();
    const int n = b.n > uint32_t(INT32_MAX) ? INT32_MAX : static_cast<int>(b.n);
    return rec.DecodeContent(b.data, b.data ? n : (b.hasLength ? n : 0));
}

// Writes a record as a block: its EncodeContent, then its body with a length word.
// 0, or encodeFailed / noRoom.
template <class R>
int writeBlock(FpWriter& w, R& rec, int encodeFailed, int noRoom) {
    if (rec.EncodeContent() != 0)
        return encodeFailed;
    if (!w.block(rec.body(), static_cast<size_t>(rec.bodyLength())))
        return noRoom;
    return 0;
}

// A list of records: u32 count, then each as a block. 0, or countCode when the count does
// not fit, encodeFailed / noRoom for an element.
template <class R>
int writeRecordList(FpWriter& w,
                    std::vector<R>& list,
                    int countCode,
                    int encodeFailed,
                    int noRoom) {
    if (!w.u32(static_cast<uint32_t>(list.size())))
        return countCode;
    for (R& r : list) {
        if (int rc = writeBlock(w, r, encodeFailed, noRoom))
            return rc;
    }
    return 0;
}

// Reads a list of records once its count is known: each element needs its length word and
// its bytes (else -4); the bytes are decoded into makeFresh() and the record appended
// whatever DecodeContent returned (an element of length 0 is appended as built). Every
// element consumes at least its length word, so a lying count ends at the end mark.
template <class R, class Make>
int readRecordElements(FpReader& rd, std::vector<R>& list, uint32_t count, Make makeFresh) {
    for (uint32_t i = 0; i < count; ++i) {
        FpReader::Block b = rd.block();
        if (!b.hasLength || (b.n != 0 && b.data == nullptr))
            return -4;
        R rec = makeFresh();
        rec.DecodeContent(b.data, static_cast<int>(b.n));
        list.push_back(std::move(rec));
    }
    return 0;
}

// Field visitors for classes that list their body once (`template <class F> void
// fields(F&)`) and follow their family's rules without class-specific codes.
struct FpFieldWriter {
    FpWriter w;
    bool ok = true;

    void u8(uint8_t& v) { ok = ok && w.u8(v); }
    void u16(uint16_t& v) { ok = ok && w.u16(v); }
    void u32(uint32_t& v) { ok = ok && w.u32(v); }
    void u64(uint64_t& v) { ok = ok && w.u64(v); }
    void str(std::string& s) { ok = ok && w.str(s); }
    template <class R>
    void record(R& rec) {
        ok = ok && writeBlock(w, rec, -1, -1) == 0;
    }
};

struct FpLenientReader {
    FpReader& r;

    void u8(uint8_t& v) { r.u8(v); }
    void u16(uint16_t& v) { r.u16(v); }
    void u32(uint32_t& v) { r.u32(v); }
    void u64(uint64_t& v) { r.u64(v); }
    void str(std::string& s) { r.str(s); }
    // The record's own result is not looked at.
    template <class R>
    void record(R& rec) {
        readBlockInto(r, rec);
    }
};

struct FpStrictReader {
    FpReader& r;
    bool ok = true;

    void u8(uint8_t& v) { ok = ok && r.u8(v); }
    void u16(uint16_t& v) { ok = ok && r.u16(v); }
    void u32(uint32_t& v) { ok = ok && r.u32(v); }
    void u64(uint64_t& v) { ok = ok && r.u64(v); }
    void str(std::string& s) { ok = ok && r.str(s) == FpReader::Str::kRead; }
};

// A class whose body is its field list under its family's rules: encode returns 0 or -1,
// decode the receive check's code, then 0 (lenient) or -3 at the first missing field
// (strict).
template <class Derived, uint16_t Command, int Capacity, FpFamily Family>
class FpFlatMsg : public FpMsg {
public:
    static constexpr uint16_t kCommand = Command;
    static constexpr int kCapacity = Capacity;

    FpFlatMsg() : FpMsg(Command, Capacity) {}

    int encode() override {
        FpFieldWriter f{beginWrite(Family == FpFamily::kStrict ? 0 : seq)};
        self().fields(f);
        if (!f.ok)
            return Family == FpFamily::kLenient ? -1 : resetFail();
        return finish();
    }

    int decode(const unsigned char* data, int len) override {
        if (int r = receive(data, len))
            return r;
        FpReader rd = bodyReader();
        if constexpr (Family == FpFamily::kStrict) {
            FpStrictReader f{rd};
            self().fields(f);
            return f.ok ? 0 : -3;
        } else {
            FpLenientReader f{rd};
            self().fields(f);
            return 0;
        }
    }

private:
    Derived& self() { return static_cast<Derived&>(*this); }
};

}  // namespace fleetprobe_catalog
}  // namespace zel_ru2d
