#pragma once
// The socket engine's facade. The node starts and stops the network thread
// here; links create, connect, write to and close connections by id.
// Start after the statistics and settings are registered (NetServices);
// stop after the threads that send have stopped.

#include <pthread.h>

#include "net/net_mem_pool.h"
#include "net/net_packet.h"

namespace zel_ru2d {

// Body of the network thread "netmod".
void* mediaNetLoop(void* arg);

namespace zelNetMod {

extern pthread_t s_hThread;

// Starts the network thread; 0 when started (or already running), else the
// thread-creation error.
int NetModStart();
// Stops and joins the network thread, deletes every connection and frees the
// pool. Always 0.
int NetModStop();

// A new connection id (from 1), or -1.
int NetConnCreate(ConnAttr* attr);
// Starts the connect (TCP) or bind (UDP). A non-zero ip or port replaces the
// remote address of the attributes. 0 when under way or bound; -1, or the
// error of a TCP connect that failed at once (event 2 then posted too).
int NetConnConnect(int connId, unsigned ip, unsigned short port);
int NetConnSetNodelay(int connId, bool on);
// Takes ownership of the packet: queued and written, or released at once when
// the id is unknown or the connection closed. A UDP packet goes to its `addr`
// when that has an address, else to the connection's remote address.
void NetConnSend(int connId, NetPacket* packet);
// Sends `len` bytes of the caller's as one packet to `to` (the connection's
// remote address when `to` has none), exactly as NetConnSend with a pooled
// copy would. A UDP datagram that nothing waits before is written straight
// from the caller's bytes; only one that has to wait is copied into a packet.
// The bytes are the caller's again when the call returns.
void NetConnSendBytes(int connId, const char* data, uint32_t len, const sockaddrv46& to);
// The same without the caller's copy, for a thread whose send batch already
// holds the connection: NetConnSendSlot gives the room (kNetSlotBytes) the
// next datagram is written into, or null (then send with NetConnSendBytes);
// NetConnCommitSlot sends the first len bytes written there to `to`, or
// returns false, having sent nothing, where they would not join the batch
// (then send them with NetConnSendBytes). A slot not committed sends
// nothing. Nothing else may be sent on the thread in between.
constexpr uint32_t kNetSlotBytes = 1504;
char* NetConnSendSlot(int connId);
bool NetConnCommitSlot(int connId, uint32_t len, const sockaddrv46& to);
// Stops the connection at once; the network thread deletes it after its
// current pass. -1 for id 0.
int NetConnClose(int connId);

}  // namespace zelNetMod
}  // namespace zel_ru2d
