/*
 * Checks that a ResendStat keeps the window it was built with while its counters read zero and its
 * sample queues are empty, both after construction or reset and after the add calls and print.
 */
#include "fleetprobe/routerstat/resend_stat.h"

#include <gtest/gtest.h>

namespace zel_ru2d {
namespace fleetprobe {
namespace {

void expectAsConstructed(const ResendStat& stat, uint32_t window) {
    EXPECT_EQ(stat.window(), window);
    for (int i = 0; i < ResendStat::kCounters; ++i)
        EXPECT_EQ(stat.counter(i), 0u) << "counter " << i;
    for (int i = 0; i < ResendStat::kQueues; ++i)
        EXPECT_TRUE(stat.sampleQueue(i).empty()) << "queue " << i;
}

TEST(ResendStat, ResetOfANewRecordLeavesItAsConstructed) {
    ResendStat stat(30);
    expectAsConstructed(stat, 30);
    stat.reset();
    expectAsConstructed(stat, 30);
}

TEST(ResendStat, AddsAndPrintChangeNothing) {
    ResendStat stat(7);
    stat.addSendPackets(5);
    stat.addResendPackets(3);
    // The largest uint32_t value; the record must still read all zero afterwards.
    stat.addRecvPackets(0xffffffffu);
    stat.print();
    expectAsConstructed(stat, 7);
}

}  // namespace
}  // namespace fleetprobe
}  // namespace zel_ru2d
