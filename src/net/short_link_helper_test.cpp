/*
 * Tests the helper's first-in-first-out message queue and its outstanding-request counter,
 * including the empty-queue, zero-count and reset cases.
 */
#include "net/short_link_helper.h"

#include <gtest/gtest.h>

namespace zel_ru2d {
namespace {

TEST(ShortLinkHelper, HandsBackQueuedMessagesOldestFirst) {
    ShortLinkHelper helper;
    // A failed getMessage must leave out as it was, so the sentinel text shows nothing was
    // assigned.
    std::string out = "untouched";
    EXPECT_FALSE(helper.getMessage(out));
    EXPECT_EQ(out, "untouched");
    // The explicit length 14 keeps the embedded NUL, so the test shows queued bytes come back
    // whole rather than cut at the first zero byte.
    helper.addMessage(std::string("first\0with nul", 14));
    helper.addMessage("second");
    EXPECT_FALSE(helper.isMessageQueueEmpty());
    ASSERT_TRUE(helper.getMessage(out));
    EXPECT_EQ(out, std::string("first\0with nul", 14));
    ASSERT_TRUE(helper.getMessage(out));
    EXPECT_EQ(out, "second");
    EXPECT_TRUE(helper.isMessageQueueEmpty());
}

TEST(ShortLinkHelper, CountsOutstandingRequestsNeverBelowZero) {
    ShortLinkHelper helper;
    EXPECT_TRUE(helper.isCanClose());
    EXPECT_EQ(helper.onDecrease(), 0u);
    EXPECT_TRUE(helper.isCanClose());
    EXPECT_EQ(helper.onIncrease(), 1u);
    EXPECT_EQ(helper.onIncrease(), 2u);
    EXPECT_FALSE(helper.isCanClose());
    EXPECT_EQ(helper.onDecrease(), 1u);
    helper.addMessage("queued");
    // reset must clear both the count of 1 left here and the queued message.
    helper.reset();
    EXPECT_TRUE(helper.isCanClose());
    EXPECT_TRUE(helper.isMessageQueueEmpty());
}

}  // namespace
}  // namespace zel_ru2d
