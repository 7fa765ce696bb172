// FieldWriter and FieldReader: one field list per message class serves both directions.
//
// A message class lists its body once, as a member template
//
//     template <class F> void fields(F& f) {
//         f.u8(leadByte); f.u64(peerId); f.ipv4(localIp); f.str(name);
//         f.template list<uint16_t>(windows, [](auto& f, auto& w) { f.u16(w.seq); f.u8(w.n); });
//     }
//
// and BaseMsg::encodeFields / decodeFields run it with a writer or a reader. Classes with
// decode rules of their own (an early failure, an optional trailing field) call the same
// writer/reader operations by hand.
//
// Lists, both directions:
// - writing: the count goes first and is patched afterwards to the number of elements that
//   were written whole; the first element that does not fit is rolled back and ends the list,
//   so the count on the wire always matches the elements behind it.
// - reading: elements are appended one by one (no reservation from the announced count); the
//   first element whose reads fail, or any element once the package has failed, ends the list
//   without being appended. Each element consumes bytes, so a lying count costs nothing.
// - maps keep the first value of a repeated key; sets keep one copy.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

#include "protocol/easy_package.h"

namespace zel_ru2d {

namespace field_io_detail {

template <class C, class = void>
struct IsMap : std::false_type {};
template <class C>
struct IsMap<C, std::void_t<typename C::mapped_type>> : std::true_type {};

template <class C, class = void>
struct HasPushBack : std::false_type {};
template <class C>
struct HasPushBack<
    C,
    std::void_t<decltype(std::declval<C&>().push_back(std::declval<typename C::value_type>()))>>
    : std::true_type {};

// The element a reader fills: a modifiable pair for maps, the value type otherwise.
template <class C, bool = IsMap<C>::value>
struct Element {
    using type = typename C::value_type;
};
template <class C>
struct Element<C, true> {
    using type = std::pair<typename C::key_type, typename C::mapped_type>;
};

template <class C, class E>
void append(C& c, E&& e) {
    if constexpr (IsMap<C>::value) {
        c.emplace(std::move(e.first), std::move(e.second));  // first value of a key stays
    } else if constexpr (HasPushBack<C>::value) {
        c.push_back(std::forward<E>(e));
    } else {
        c.insert(std::forward<E>(e));
    }
}

}  // namespace field_io_detail

class FieldWriter {
public:
    static constexpr bool kReading = false;
    explicit FieldWriter(EasyPackage& pkg) : m_pkg(pkg) {}

    void u8(const uint8_t& v) { m_pkg.AddUChar(v); }
    void u16(const uint16_t& v) { m_pkg.AddUShort(v); }
    void u32(const uint32_t& v) { m_pkg.AddU(v); }
    void i32(const int32_t& v) { m_pkg.AddU(static_cast<uint32_t>(v)); }
    void u64(const uint64_t& v) { m_pkg.AddLLU(v); }
    void i64(const int64_t& v) { m_pkg.AddLLU(static_cast<uint64_t>(v)); }
    // IPv4 value with the first octet in bits 0-7, written as a big-endian u32.
    void ipv4(const uint32_t& v) { m_pkg.AddU(v); }
    void str(const std::string& s) { m_pkg.AddString(s); }
    // A flags byte carrying a boolean as bit 0: the bit is ORed into the member before it is
    // written and never cleared.
    void flags0(uint8_t& flags, const bool& bit0) {
        if (bit0)
            flags |= 0x01;
        m_pkg.AddUChar(flags);
    }
    // A nested record listed by its own fields().
    template <class T>
    void obj(T& v) {
        v.fields(*this);
    }

    // Writes a Count-counted list; returns the number of elements written whole.
    template <class Count, class C, class F>
    size_t list(C& c, F&& elem) {
        static_assert(std::is_same_v<Count, uint16_t> || std::is_same_v<Count, uint32_t>,
                      "counts are u16 or u32");
        const EasyPackage::Mark start = m_pkg.mark();
        if (!putCount(Count(0)))
            return 0;
        size_t written = 0;
        for (auto& e : c) {
            if (written == std::numeric_limits<Count>::max()) {
                m_pkg.noteSkipped();  // the count cannot say more: report and stop
                break;
            }
            const EasyPackage::Mark before = m_pkg.mark();
            elem(*this, e);
            if (m_pkg.skipped() != before.skipped) {
                m_pkg.rewindTo(before);
                break;
            }
            ++written;
        }
        patchCount(start.pos, Count(written));
        return written;
    }

    EasyPackage& package() { return m_pkg; }

private:
    bool putCount(uint16_t v) { return m_pkg.AddUShort(v) == 1; }
    bool putCount(uint32_t v) { return m_pkg.AddU(v) == 1; }
    void patchCount(int at, uint16_t v) { m_pkg.patchU16(at, v); }
    void patchCount(int at, uint32_t v) { m_pkg.patchU32(at, v); }

    EasyPackage& m_pkg;
};

class FieldReader {
public:
    static constexpr bool kReading = true;
    explicit FieldReader(EasyPackage& pkg) : m_pkg(pkg) {}

    void u8(uint8_t& v) { m_pkg.GetUChar(v); }
    void u16(uint16_t& v) { m_pkg.GetUShort(v); }
    void u32(uint32_t& v) { m_pkg.GetU(v); }
    void i32(int32_t& v) {
        uint32_t u = 0;
        if (m_pkg.GetU(u))
            v = static_cast<int32_t>(u);
    }
    void u64(uint64_t& v) { m_pkg.GetLLU(v); }
    void i64(int64_t& v) {
        uint64_t u = 0;
        if (m_pkg.GetLLU(u))
            v = static_cast<int64_t>(u);
    }
    void ipv4(uint32_t& v) { m_pkg.GetU(v); }
    void str(std::string& s) { m_pkg.GetString(s); }
    void flags0(uint8_t& flags, bool& bit0) {
        m_pkg.GetUChar(flags);
        bit0 = (flags & 0x01) != 0;
    }
    template <class T>
    void obj(T& v) {
        v.fields(*this);
    }

    // Reads a Count-counted list into `c` (see the header comment for the stop rule).
    template <class Count, class C, class F>
    void list(C& c, F&& elem) {
        static_assert(std::is_same_v<Count, uint16_t> || std::is_same_v<Count, uint32_t>,
                      "counts are u16 or u32");
        Count count = 0;
        if (!getCount(count))
            return;
        for (uint64_t i = 0; i < count; ++i) {
            typename field_io_detail::Element<C>::type e{};
            elem(*this, e);
            if (m_pkg.error())
                return;
            field_io_detail::append(c, std::move(e));
        }
    }

    bool failed() const { return m_pkg.error(); }
    EasyPackage& package() { return m_pkg; }

private:
    bool getCount(uint16_t& v) { return m_pkg.GetUShort(v) == 1; }
    bool getCount(uint32_t& v) { return m_pkg.GetU(v) == 1; }

    EasyPackage& m_pkg;
};

}  // namespace zel_ru2d
