// BaseMsg: the base of every message class.
//
// A message owns one zero-filled buffer of its class's fixed capacity and encodes into it
// or decodes a received frame into a copy of it. A class lists its body once in a
// `fields(F&)` member template (see field_io.h) and usually derives from FieldMsg (below),
// which fixes its command and capacity and turns that list into encode/decode; a class
// with its own rules (optional trailing fields, ...) overrides decode or encode itself.
//
// encode() always returns 0 and the frame is always well formed; when a field or a list
// element did not fit in the capacity it was left out and truncated() says so, so a sender
// that can split its lists can tell. decode() returns 0, -1 (longer than the capacity),
// -2 (null, shorter than 16 bytes or wrong marks), -3 (another command) or -9 (a field ran
// past the end mark or a string length was 0).
//
// One thread at a time; a message handed to another thread belongs to that thread. The
// first thread that encodes or decodes a message becomes its user; the sender calls
// handOver() as it passes the message on, and debug builds check the rest. A copy starts
// without a user.
#pragma once

#include <cstdint>
#include <memory>

#include "base/thread_checker.h"
#include "protocol/easy_package.h"
#include "protocol/field_io.h"

namespace zel_ru2d {

class BaseMsg {
public:
    enum DecodeResult {
        kOk = 0,
        kTooLong = -1,
        kBadFrame = -2,
        kWrongCommand = -3,
        kShortBody = -9,
    };

    BaseMsg(uint16_t command, int capacity);
    BaseMsg(const BaseMsg& o);
    BaseMsg& operator=(const BaseMsg& o);
    virtual ~BaseMsg();

    virtual int encode() = 0;
    virtual int decode(const unsigned char* data, int len) = 0;

    // The receive check: -1 when len > capacity, -2 for null data, len < 16 or wrong marks,
    // then the frame is copied (its length field rewritten from len), -3 when the command
    // differs (seq is then not read), else seq is read and 0 returned.
    int init(const unsigned char* data, int len, unsigned short command);

    uint16_t command() const { return m_command; }
    int capacity() const { return m_pkg.cap(); }
    // The frame last encoded or loaded: frameLength() bytes from frame().
    const unsigned char* frame() const { return m_buf.get(); }
    int frameLength() const { return m_pkg.frameLength(); }
    // True when the last encode() left out a field or a list element that did not fit.
    bool truncated() const { return m_pkg.skipped() != 0; }
    // The calling thread gives the message up: the next thread that encodes or decodes
    // it becomes its user.
    void handOver() { m_thread.detach(); }

    uint32_t seq = 0;

protected:
    // Encoding steps before the body: bytes 5 and 6 set to 1, cursor at the body, command
    // and the given sequence number written into the header.
    void beginEncode(uint32_t wireSeq);
    // Overwrites header bytes 5 and 6 (classes that carry them as members).
    void setHeadBytes(uint8_t b5, uint8_t b6);
    // Writes the marks and the length; returns 0.
    int finishEncode();

    // Encodes the body listed by self.fields(). The sequence goes on the wire as held,
    // unless the class always sends 0 (sendSeq false).
    template <class Self>
    int encodeFields(Self& self, bool sendSeq = true) {
        beginEncode(sendSeq ? seq : 0);
        FieldWriter w(m_pkg);
        self.fields(w);
        return finishEncode();
    }
    // Receive check, then the body listed by self.fields(); -9 when any read failed.
    template <class Self>
    int decodeFields(Self& self, const unsigned char* data, int len) {
        int r = init(data, len, m_command);
        if (r != kOk)
            return r;
        FieldReader rd(m_pkg);
        self.fields(rd);
        return m_pkg.error() ? kShortBody : kOk;
    }
    // For a body that ends in optional fields: `required(reader)` must read whole (-9
    // otherwise), then `optional(reader)` reads what is left; a tail that is missing or cut
    // short leaves its members as they were and the result is still 0.
    template <class Required, class Optional>
    int decodeWithOptionalTail(const unsigned char* data,
                               int len,
                               Required required,
                               Optional optional) {
        int r = init(data, len, m_command);
        if (r != kOk)
            return r;
        FieldReader rd(m_pkg);
        required(rd);
        if (rd.failed())
            return kShortBody;
        optional(rd);
        return kOk;
    }

    std::unique_ptr<unsigned char[]> m_buf;
    EasyPackage m_pkg;
    uint16_t m_command;

private:
    ThreadChecker m_thread{ThreadChecker::Binding::OnFirstUse};
};

// The common shape of a message class: command and capacity as kCommand/kCapacity, and
// encode/decode straight from Derived::fields(). SendSeq false: the class always sends
// sequence number 0, whatever `seq` holds.
template <class Derived, uint16_t Command, int Capacity, bool SendSeq = true>
class FieldMsg : public BaseMsg {
public:
    static constexpr uint16_t kCommand = Command;
    static constexpr int kCapacity = Capacity;

    FieldMsg() : BaseMsg(Command, Capacity) {}

    int encode() override { return encodeFields(self(), SendSeq); }
    int decode(const unsigned char* data, int len) override {
        return decodeFields(self(), data, len);
    }

private:
    Derived& self() { return static_cast<Derived&>(*this); }
};

}  // namespace zel_ru2d
