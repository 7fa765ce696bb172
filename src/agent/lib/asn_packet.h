#pragma once
// The default packet framing of the agent's transports: the byte stream is a
// run of BER values whose outer tag is SEQUENCE (0x30) with a definite
// length, short form or long form with up to four length bytes. A transport
// calls it on its buffered bytes to learn where the first packet ends, until
// its owner installs a framing of its own.
//
// Stateless; any thread.

namespace gosk_lib {

// The largest packet accepted, header included (128 MiB).
const unsigned int ASN_PACKET_MAX_LEN = 0x8000000;

// Looks at the len bytes at data from their start and returns the total
// length of the complete packet there (never more than len), 0 while more
// bytes are needed, or -1 when the bytes cannot be a packet stream: a first
// byte that is not 0x30, a packet over ASN_PACKET_MAX_LEN (which also prints
// "pkt_len > MAX_LEN" on standard output), a byte after the packet that
// cannot start the next one, or a length of more than four bytes.
//
// Nothing is decided before four bytes are buffered (a first byte other
// than 0x30 aside), so even a complete two-byte packet waits for more.
int asn_packet_complete(const void* data, unsigned int len);

}  // namespace gosk_lib
