#include "agent/lib/asn_packet.h"

#include <stdint.h>
#include <stdio.h>

namespace gosk_lib {

namespace {

const unsigned char kSequenceTag = 0x30;
const unsigned int kMaxLengthBytes = 4;

}  // namespace

int asn_packet_complete(const void* data, unsigned int len) {
    if (len == 0) {
        return 0;
    }
    if (data == nullptr) {
        return -1;
    }
    const unsigned char* p = static_cast<const unsigned char*>(data);
    if (p[0] != kSequenceTag) {
        return -1;
    }
    if (len < 4) {
        return 0;
    }

    uint64_t header = 2;
    uint64_t content = 0;
    if (p[1] < 0x80) {
        content = p[1];
    } else if (p[1] > 0x80) {
        // 0x80 alone is a long form with no length bytes: an empty content.
        const unsigned int n = p[1] & 0x7F;
        if (n > kMaxLengthBytes) {
            // Longer lengths do not fit the 32 bits a length is held in.
            return -1;
        }
        header += n;
        if (len < header) {
            return 0;
        }
        for (unsigned int i = 0; i < n; ++i) {
            content = (content << 8) | p[2 + i];
        }
    }

    // In 64 bits, so that a four-byte length near 4 GiB cannot wrap to a small total.
    const uint64_t total = header + content;
    if (total > ASN_PACKET_MAX_LEN) {
        printf("pkt_len > MAX_LEN\n");
        fflush(stdout);
        return -1;
    }
    if (total < len) {
        return p[total] == kSequenceTag ? static_cast<int>(total) : -1;
    }
    if (total == len) {
        return static_cast<int>(total);
    }
    return 0;
}

}  // namespace gosk_lib
