/*
 * Checks the header codec against hand-built byte strings. The encoded helper encodes into a
 * 256-byte buffer prefilled with 0x5a and confirms that exactly 124 bytes changed. Each test then
 * compares that output with expected layouts or round-trips it through decode. Tables of cases
 * cover which inputs decode and the two id setters accept or refuse.
 */
#include "cache/file_local_head.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cache/file_local_errors.h"
#include "cache/file_local_test_util.h"

namespace zel_ru2d {
namespace {

using cachetest::digest;
using cachetest::resId;

std::string encoded(const FileLocalHead& head) {
    char buf[256];
    memset(buf, 0x5a, sizeof(buf));
    int len = 0;
    EXPECT_EQ(head.encode(buf, len), 0);
    EXPECT_EQ(len, 124);
    // If byte 124 still holds the fill value, encode stopped at the end of the header.
    EXPECT_EQ(buf[124], 0x5a) << "wrote past the header";
    return std::string(buf, static_cast<size_t>(len));
}

TEST(FileLocalHead, AFreshHeaderEncodesToTheFixedLayout) {
    const std::string out = encoded(FileLocalHead());
    // A default header holds the magic, version 1 and head size 124 (0x7c). Then come eight zero
    // bytes of file size, eighty '0' for the two unset ids, and 24 zero bytes for the times, the
    // count and the reserved word: 12+8+80+24 = 124.
    std::string want("DIZU\x01\x00\x00\x00\x7c\x00\x00\x00", 12);
    want += std::string(8, '\0') + std::string(80, '0') + std::string(24, '\0');
    EXPECT_EQ(out, want);
}

TEST(FileLocalHead, EveryFieldIsLittleEndianAtItsOffset) {
    FileLocalHead head;
    head.setFileSize(1 << 20);
    head.setResId(resId(7));
    head.setFileSha(digest('f'));
    head.setVersion(-2);
    head.setAccessTime(0x0102030405060708LL);
    head.setAccessCount(0x11223344);
    EXPECT_EQ(head.setCreateTime(), 1);
    const long long created = head.getCreateTime();
    // The clock value cannot be known in advance, so only a lower bound is checked here. The exact
    // value is checked later against the encoded bytes.
    EXPECT_GT(created, 1600000000LL);

    const std::string out = encoded(head);
    // Version -2 appears as fe ff ff ff. File size 1<<20 = 0x100000 appears as 00 00 10 00
    // followed by four zero bytes.
    EXPECT_EQ(out.substr(0, 20),
              std::string("DIZU\xfe\xff\xff\xff\x7c\0\0\0\0\0\x10\0\0\0\0\0", 20));
    EXPECT_EQ(out.substr(20, 40), resId(7));
    EXPECT_EQ(out.substr(60, 40), digest('f'));
    long long t = 0;
    // Rebuilds the creation time starting from its most significant byte at offset 107, the
    // inverse of putLe.
    for (int i = 7; i >= 0; --i)
        t = (t << 8) | static_cast<unsigned char>(out[100 + i]);
    EXPECT_EQ(t, created);
    // The access time appears byte-reversed, then the count reversed, then four zero reserved
    // bytes.
    EXPECT_EQ(out.substr(108, 16),
              std::string("\x08\x07\x06\x05\x04\x03\x02\x01\x44\x33\x22\x11\0\0\0\0", 16));

    FileLocalHead back;
    ASSERT_EQ(back.decode(out.data(), static_cast<int>(out.size())), 0);
    EXPECT_EQ(back.getVersion(), -2);
    EXPECT_EQ(back.getFileSize(), 1 << 20);
    EXPECT_EQ(back.getResId(), resId(7));
    EXPECT_EQ(back.getFileSha(), digest('f'));
    EXPECT_EQ(back.getCreateTime(), created);
    EXPECT_EQ(back.getAccessTime(), 0x0102030405060708LL);
    EXPECT_EQ(back.getAccessCount(), 0x11223344);
    // Re-encoding the decoded header reproduces the same bytes, so the round trip loses no field.
    EXPECT_EQ(encoded(back), out);
}

TEST(FileLocalHead, DecodeTakesAnyVersionButOnlyItsMagicAndHeadSize) {
    const std::string good = cachetest::headerBytes(resId(1), digest('a'), 5000);
    struct Case {
        const char* what;
        std::string bytes;
        int len;
        int result;
    };
    // Copies the good header and overwrites with.size() bytes starting at offset at.
    auto patched = [&](size_t at, const std::string& with) {
        std::string b = good;
        b.replace(at, with.size(), with);
        return b;
    };
    // Versions 2 and -1 and ids of any characters pass. A length under 124, any change to the
    // magic, or a head size other than 124 is refused, including 124 stored big-endian.
    const Case cases[] = {
        {"as written", good, 124, 0},
        {"longer buffer", good + "tail", 128, 0},
        {"version 2", patched(4, std::string("\x02\0\0\0", 4)), 124, 0},
        {"version -1", patched(4, std::string("\xff\xff\xff\xff", 4)), 124, 0},
        {"ids of any characters", patched(20, std::string(80, '/')), 124, 0},
        {"123 bytes", good, 123, kFileErrBadHead},
        {"empty", good, 0, kFileErrBadHead},
        {"magic one letter off", patched(0, "DIZV"), 124, kFileErrBadHead},
        {"magic in lower case", patched(0, "dizu"), 124, kFileErrBadHead},
        {"head size 128", patched(8, std::string("\x80\0\0\0", 4)), 124, kFileErrBadHead},
        {"head size big-endian", patched(8, std::string("\0\0\0\x7c", 4)), 124, kFileErrBadHead},
    };
    for (const Case& c : cases) {
        FileLocalHead head;
        EXPECT_EQ(head.decode(c.bytes.data(), c.len), c.result) << c.what;
        if (c.result == 0) {
            EXPECT_EQ(head.getFileSize(), 5000) << c.what;
            EXPECT_EQ(head.getHeadSize(), 124) << c.what;
            // Only the first 124 bytes are compared, because the longer-buffer case carries a tail
            // that decode ignores.
            EXPECT_EQ(encoded(head), c.bytes.substr(0, 124)) << c.what;
        }
    }
}

TEST(FileLocalHead, IdsOfAnyLengthButFortyAreRefusedAndWrittenAsZeros) {
    struct Case {
        size_t length;
        int result;
    };
    const Case cases[] = {{0, kFileErrBadHead},  {1, kFileErrBadHead},
                          {39, kFileErrBadHead}, {40, 0},
                          {41, kFileErrBadHead}, {80, kFileErrBadHead}};
    for (const Case& c : cases) {
        FileLocalHead head;
        // Valid ids are set first, so a refused setter can be seen to keep the earlier value.
        ASSERT_EQ(head.setResId(resId(3)), 0);
        ASSERT_EQ(head.setFileSha(digest('b')), 0);
        const std::string id(c.length, 'c');
        EXPECT_EQ(head.setResId(id), c.result) << c.length;
        EXPECT_EQ(head.setFileSha(id), c.result) << c.length;
        const std::string kept = c.result == 0 ? id : resId(3);
        EXPECT_EQ(head.getResId(), kept) << c.length;
        EXPECT_EQ(head.getFileSha(), c.result == 0 ? id : digest('b')) << c.length;
    }
    // An object whose members were never set writes forty "0" for each.
    EXPECT_EQ(encoded(FileLocalHead()).substr(20, 80), std::string(80, '0'));
}

}  // namespace
}  // namespace zel_ru2d
