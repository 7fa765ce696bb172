#pragma once
// A thread's burst of UDP datagrams written with one sendmmsg call instead of
// one sendto each. An upload worker writes a send pass's worth of datagrams
// back to back on the node's one socket, and a system call costs more than
// the datagram it carries; so while a NetSendBatch is open on a thread, the
// datagrams that thread would write at once (NetConnSendBytes on a connected
// UDP socket with nothing queued) are copied into the thread's batch instead
// (or written straight into its next datagram's room: slotForHeld), and the
// batch is written when it is full, before a datagram for another
// connection or one that goes through the queue, and when the outermost scope
// closes. The datagrams, their destinations and their order stay exactly as
// without the batch; they only leave together at the end of the burst.
//
// One thread only: a batch belongs to the thread that opened it, which must
// close it before it stops (the scope object does). Nothing of it is shared.

#include <stdint.h>
#include <sys/socket.h>

#include <memory>

#include "net/sockaddrv46.h"

namespace zel_ru2d {
namespace zelNetMod {

class NetConnecion;

class NetSendBatch {
public:
    // Datagrams per system call (32 take a system call's cost off nearly
    // every datagram; the batch's buffer, about 48 KiB, stays small for a
    // router), and the largest datagram batched (larger ones are written at
    // once, after whatever waits).
    static constexpr uint32_t kMaxDatagrams = 32;
    static constexpr uint32_t kMaxBytes = 1504;

    // UDP segmentation offload (Linux 4.18 and later): datagrams in a row to
    // one destination, of one size but a shorter last, leave as one message
    // that the kernel cuts into the same datagrams. Whether the kernel has it
    // is asked once, at the first batch written, and logged.
    static constexpr int kUdpSegment = 103;  // UDP_SEGMENT
    static constexpr uint32_t kMaxSegments = 64;
    static constexpr uint32_t kMaxSegmentedBytes = 65000;
    // Whether batches are written segmented (asks the kernel on fd the first
    // time). Any thread.
    static bool segmentationOn(int fd);
    // The check segmentationOn makes before it turns segmentation on: 6 bytes
    // sent as segments of 4 between two loopback sockets arrive as 4 and 2
    // (an emulator may take the option but not its meaning).
    static bool segmentsArriveApart();
    // A segmented write was refused for another reason than a full socket:
    // segmentation ends for the process, with a log line.
    static void segmentationFailed(int err);
    // Tests and benchmarks: false turns segmentation off, true lets the next
    // batch ask the kernel again.
    static void allowSegmentation(bool allow);

    // Opens a batch on this thread; nested scopes share the outermost one.
    NetSendBatch();
    // The outermost scope writes what waits.
    ~NetSendBatch();
    NetSendBatch(const NetSendBatch&) = delete;
    NetSendBatch& operator=(const NetSendBatch&) = delete;

    // Whether this thread has a batch open.
    static bool isOpen();
    // Datagrams waiting in this thread's batch (0 without one).
    static uint32_t waiting();
    // Writes what waits in this thread's batch now.
    static void flush();

    // For the connection: takes a copy of one datagram into this thread's
    // open batch; false (nothing taken) when no batch is open or the datagram
    // is too large. A batch for another connection is written first.
    // The same for a datagram on the connection this thread's batch already
    // holds, found by its id without the connection table: false when the
    // batch holds no such connection or the datagram cannot be batched now
    // (the caller then sends it the ordinary way).
    static bool takeForHeld(int connId, const char* data, uint32_t len, const sockaddrv46& to);
    // The same without the copy: the next datagram's room (kMaxBytes) in
    // this thread's batch, for the caller to write the datagram into; null
    // when the batch holds no such connection (the caller then sends the
    // ordinary way). A full batch is written first, as takeForHeld writes it
    // before the next datagram. commitSlot takes the first len bytes written
    // there as a datagram to `to`, where takeForHeld would take them; false
    // when it would not, and the bytes then stay in the room until the
    // thread's next datagram. A slot not committed leaves the batch as it
    // was: nothing is sent. Nothing else may be sent on the thread between
    // the two calls.
    static char* slotForHeld(int connId);
    static bool commitSlot(int connId, uint32_t len, const sockaddrv46& to);

    static bool take(const std::shared_ptr<NetConnecion>& conn,
                     const char* data,
                     uint32_t len,
                     const sockaddr_union& dest,
                     socklen_t destLen,
                     const sockaddrv46& to);
};

}  // namespace zelNetMod
}  // namespace zel_ru2d
