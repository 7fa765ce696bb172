/*
 * Checks isValidResId on 40-digit hex ids in either case and on ids that must be refused. Those
 * either have the wrong length or hold a byte that is not a hex digit, such as separators, dots,
 * control bytes, multi-byte characters or signs.
 */
#include "protocol/node/res_id.h"

#include <gtest/gtest.h>

#include <string>

namespace zel_ru2d {
namespace {

// Forty characters mixing digits with lower and upper case letters.
const std::string kGood = "0123456789abcdef0123456789ABCDEF01234567";

TEST(ResId, AcceptsFortyHexDigitsOfEitherCase) {
    ASSERT_EQ(kGood.size(), kResIdLength);
    EXPECT_TRUE(isValidResId(kGood));
    // Ids made of one repeated digit pass too; only length and hex digits count.
    EXPECT_TRUE(isValidResId(std::string(40, 'f')));
    EXPECT_TRUE(isValidResId(std::string(40, '0')));
}

TEST(ResId, RefusesHostileIds) {
    // Each case is 40 bytes unless the point is the length.
    auto with = [](std::size_t at, const std::string& part) {
        // replace keeps the length at 40 while the part fits inside the id, so each such case is
        // refused for its content alone.
        std::string s = kGood;
        s.replace(at, part.size(), part);
        return s;
    };
    struct Case {
        const char* what;
        std::string id;
    };
    const Case cases[] = {
        {"empty", ""},
        {"dot", "."},
        {"dot dot", ".."},
        {"one short", kGood.substr(0, 39)},
        {"one long", kGood + "0"},
        {"very long", std::string(4096, 'a')},
        {"slash", with(2, "/")},
        {"leading slash", with(0, "/")},
        {"parent walk", with(0, "../../../etc/passwd")},
        {"embedded NUL", with(20, std::string(1, '\0'))},
        {"trailing NUL", kGood.substr(0, 39) + std::string(1, '\0')},
        {"newline", with(39, "\n")},
        {"tab", with(5, "\t")},
        {"DEL", with(5, "\x7f")},
        {"high byte", with(5, "\xc3\xa9")},
        {"space", with(5, " ")},
        {"backslash", with(5, "\\")},
        {"dot inside", with(5, ".")},
        {"non-hex letter", with(5, "g")},
        {"sign", with(0, "-")},
        {"underscore (block-cache key separator)", with(10, "_")},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(isValidResId(c.id)) << c.what;
    }
}

}  // namespace
}  // namespace zel_ru2d
