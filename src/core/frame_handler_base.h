#pragma once
// The receive side every server client shares: the check that a received
// buffer is one whole frame, a private copy of it to decode from, the table
// that maps the frame's command to the client's entry for it, and the log
// lines for a frame that is not one, a command nobody handles and a message
// that does not decode. A client derives from FrameHandlerBase<itself>, fills
// the table in its constructor and decides in its own handle() what a refused
// frame or a failed entry does to its connection.
//
// Protocol thread only; no lock (the deriving client checks its thread).
// ReceivedFrame and the static decode hold no shared state: any thread may
// use its own.

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "base/mutex.h"
#include "net/link_base.h"
#include "protocol/easy_package.h"

namespace zel_ru2d {

// Which address the refusal lines name: the server of the link (a client's
// own connection) or the sender of the datagram (a socket anyone can reach).
enum class FrameLogAddr { kServer, kRemote };

// One received frame, copied out of the engine's buffer so the entries can
// decode it after the engine has moved on. Not copyable: the reader points
// into the copy.
class ReceivedFrame {
public:
    ReceivedFrame() : m_reader(nullptr, 0) {}
    ReceivedFrame(const ReceivedFrame&) = delete;
    ReceivedFrame& operator=(const ReceivedFrame&) = delete;

    // Takes data when it is one whole frame (a header, both marks); otherwise
    // writes the refusal line naming the peer and returns false. The reader
    // holds exactly len bytes: the length field the sender wrote is replaced.
    bool load(const char* data, uint32_t len, ILinkBase* link, FrameLogAddr addr);
    // The same without the line, for a caller that leaves a refused frame to
    // the path that writes it. The room of an earlier copy is reused.
    bool take(const char* data, uint32_t len);
    // The command of data when it is one whole frame; 0 when it is not.
    static uint16_t commandOf(const char* data, uint32_t len);

    EasyPackage& reader() { return m_reader; }
    uint16_t command() const { return m_reader.command(); }

private:
    std::vector<unsigned char> m_copy;
    EasyPackage m_reader;
};

// Lets one line of a kind through per second and counts the rest, so that a
// flood of bad datagrams from anyone cannot fill the run log. Any thread.
class RefusalThrottle {
public:
    // True when a line may be written now; held then receives how many
    // refusals of the kind went unwritten since the last line.
    bool pass(uint32_t nowMs, uint32_t& held) EXCLUDES(m_lock);

private:
    Mutex m_lock;
    bool m_logged GUARDED_BY(m_lock) = false;
    uint32_t m_lastMs GUARDED_BY(m_lock) = 0;
    uint32_t m_held GUARDED_BY(m_lock) = 0;
};

// The shared log lines; every one names the peer as addr says. Lines about
// datagrams (kRemote) come at most once per second per kind, with a count.
namespace frame_log {
void duplicateCommand(uint16_t cmd);
void unknownCommand(uint16_t cmd, uint32_t len, ILinkBase* link, FrameLogAddr addr);
void decodeFailed(const EasyPackage& reader, ILinkBase* link, FrameLogAddr addr);
}  // namespace frame_log

template <class Handler>
class FrameHandlerBase : public IDataHandler {
public:
    // An entry decodes the frame in the reader; false when it fails.
    typedef bool (Handler::*MsgHandler)(EasyPackage& reader, ILinkBase* link);

    // The commands in the table, ascending.
    std::vector<uint16_t> commands() const {
        std::vector<uint16_t> out;
        for (const auto& entry : m_msgHandlers) {
            out.push_back(entry.first);
        }
        return out;
    }

protected:
    // What dispatch made of a frame.
    enum class Dispatch { kNotAFrame, kUnknownCommand, kFailed, kHandled };

    explicit FrameHandlerBase(FrameLogAddr logAddr) : m_logAddr(logAddr) {}

    // A second entry for a command is logged and the first one kept.
    void addMsgHandler(uint16_t cmd, MsgHandler fn) {
        if (!m_msgHandlers.emplace(cmd, fn).second) {
            frame_log::duplicateCommand(cmd);
        }
    }

    // The entry for cmd; null when the table has none.
    MsgHandler findMsgHandler(uint16_t cmd) const {
        auto it = m_msgHandlers.find(cmd);
        return it != m_msgHandlers.end() ? it->second : nullptr;
    }

    bool loadFrame(const char* data, uint32_t len, ILinkBase* link, ReceivedFrame& frame) const {
        return frame.load(data, len, link, m_logAddr);
    }

    // The receive path of a client on its own connection: checks the frame,
    // looks its command up (an unknown one is logged) and runs the entry.
    Dispatch dispatch(const char* data, uint32_t len, ILinkBase* link) {
        ReceivedFrame frame;
        if (!loadFrame(data, len, link, frame)) {
            return Dispatch::kNotAFrame;
        }
        MsgHandler fn = findMsgHandler(frame.command());
        if (fn == nullptr) {
            frame_log::unknownCommand(frame.command(), len, link, m_logAddr);
            return Dispatch::kUnknownCommand;
        }
        Handler* self = static_cast<Handler*>(this);
        return (self->*fn)(frame.reader(), link) ? Dispatch::kHandled : Dispatch::kFailed;
    }

    // Decodes the reader's frame into msg; false after the shared log line.
    template <class Msg>
    bool decodeFrom(Msg& msg, EasyPackage& reader, ILinkBase* link) const {
        if (decodeFrom(msg, reader) == 0) {
            return true;
        }
        frame_log::decodeFailed(reader, link, m_logAddr);
        return false;
    }

    // Decodes the reader's frame into msg; the decoder's result, 0 on success,
    // for entries that write a line of their own.
    template <class Msg>
    static int decodeFrom(Msg& msg, EasyPackage& reader) {
        return msg.decode(reader.buf(), reader.frameLength());
    }

private:
    FrameLogAddr m_logAddr;
    std::map<uint16_t, MsgHandler> m_msgHandlers;
};

}  // namespace zel_ru2d
