#pragma once
// What the agent library's TCP transports share: the event callback and
// packet-complete function types, and the writing of one queued block to a
// non-blocking socket (whole, or as far as the socket and an optional send
// allowance let it go).
//
// Threads: SendAsnBufData runs on a transport's own thread.
//
// Ownership: a block passed to SendAsnBufData came from `owner`'s
// GetFrontAndPop*; it is released to `owner` once written whole and stays the
// caller's until then.

#include <atomic>
#include <string>

#include "agent/lib/data_buffer.h"
#include "agent/lib/netflow_token_bucket.h"

namespace gosk_lib {

enum GOSK_NET_CALLBACK_TYPE {
    GOSK_NET_CONNECTED = 1,  // a connection was established
    GOSK_NET_CLOSED = 2,     // the transport closed a connection
};

// (connection id, or the socket for the single-server client; type; the
// owner's user value). Runs on the transport's thread with no lock held.
typedef void (*GOSK_NET_CALLBACK)(unsigned int id, GOSK_NET_CALLBACK_TYPE type, int userData);
// (first buffered byte, buffered count): the length of the complete packet at
// the start (at most the count), 0 when more bytes are needed, below 0 when
// the stream is corrupt. asn_packet_complete is the default.
typedef int (*GOSK_PACKET_COMPLETE_FUNC)(const void* data, unsigned int len);

// Writes the rest of `data` (len bytes, pos already written) to fd:
// 0 written whole (the block is released to `owner`, data/len/pos cleared) or
// nothing to write or `running` cleared (the block kept); -1 the socket took
// part (pos advanced) or would block; -2 the allowance of `bucket` (when not
// null) ran out; else the errno of the failed write.
int SendAsnBufData(const std::atomic<unsigned int>& running,
                   int fd,
                   const std::string& ip,
                   unsigned short port,
                   char*& data,
                   unsigned int& len,
                   unsigned int& pos,
                   CDataBufferSTLDeque& owner,
                   CNetflowTokenBucket* bucket);

// The next value of a connection-id counter: +1, or +2 past the largest
// unsigned value, so that 0 is never handed out. A counter of 0 is seeded
// with the current time in seconds first. No lock: each counter belongs to
// one thread.
unsigned int NextConnectID(unsigned int& counter);

}  // namespace gosk_lib
