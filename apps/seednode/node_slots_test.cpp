// The node's rows put its managers' hooks in the order the node's life needs
// in every step: the 10 ms and 1000 ms fan-outs, the start, the stop and the
// destruction. The ranks of node_slots.h decide it, as the runtime sorts them;
// a rank moved by mistake changes what the node does first and shows here.

#include "node_slots.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace zel_ru2d {
namespace {

// The rows' names of one step in the order the runtime runs its hooks
// (ascending rank, rows in table order within one rank).
std::vector<std::string> order(const std::vector<RuntimeSlot>& rows, SlotStep step) {
    std::vector<std::pair<int, std::string>> hooks;
    for (const RuntimeSlot& row : rows)
        for (const SlotEntry& entry : row.hooks)
            if (entry.step == step)
                hooks.emplace_back(entry.rank, row.name);
    std::stable_sort(hooks.begin(), hooks.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> names;
    for (auto& hook : hooks)
        names.push_back(hook.second);
    return names;
}

TEST(SeedNodeSlots, EveryStepRunsItsManagersInTheNodesOrder) {
    SeedNode node;  // builds nothing: the managers are made by the Create hooks
    const std::vector<RuntimeSlot> rows = node.slots();
    struct Case {
        SlotStep step;
        const char* what;
        std::vector<std::string> want;
    } cases[] = {
        {SlotStep::TaskTimer,
         "10 ms",
         {"FileLocalMgr", "LoginMgr", "NatMgr", "TrackerMgr", "DistributionMgr", "StunMgr",
          "NodeMgr", "UpnpPortMapMgr"}},
        {SlotStep::Timeout,
         "1000 ms (the status line last)",
         {"FileLocalMgr", "LoginMgr", "NatMgr", "TrackerMgr", "DistributionMgr", "StunMgr",
          "NodeMgr", "TaskMgr", "BadDeviceAssess", "P2PUploadControler", "UpnpPortMapMgr",
          "StatsMgr", "RunStatus"}},
        {SlotStep::StartAfterLog, "after the log writer", {"CmdMgr"}},
        // The UPnP worker starts after the resolver and before the network thread.
        {SlotStep::StartAfterDns,
         "after the resolver",
         {"LoginMgr", "UpnpPortMapMgr", "StunMgr", "TaskMgr"}},
        // The cache directory, the tracker's and dispatcher's sessions, then
        // the disk-write thread, all before the protocol thread.
        {SlotStep::StartAfterIdentity,
         "after the identity",
         {"FileLocalMgr", "StatsMgr", "TrackerMgr", "DistributionMgr", "FileLocalWriteDisk",
          "TaskMgr"}},
        // The login service's name, then the NAT service's.
        {SlotStep::ProtocolThreadStart, "protocol thread's first pass", {"LoginMgr", "NatMgr"}},
        // The tracker's exit message before the peers' leave notices, both
        // while the network still runs; the upload workers stop before either.
        {SlotStep::StopLeave,
         "protocol thread stopped",
         {"LoginMgr", "P2PUploader", "TaskMgr", "TrackerMgr", "NodeMgr", "NatMgr"}},
        {SlotStep::StopAfterDns, "resolver stopped", {"CmdMgr", "UpnpPortMapMgr", "StatsMgr"}},
        {SlotStep::StopAfterLog, "log writer stopped", {"FileLocalWriteDisk"}},
        // Range admission first (its workers use the others while they stop),
        // the range channel before the tasks, the singletons last.
        {SlotStep::Destroy,
         "destruction",
         {"P2PUploader", "StunMgr", "DistributionMgr", "TrackerMgr", "LoginMgr", "NatMgr",
          "NodeMgr", "TaskMgr", "FileLocalMgr", "TaskMgr", "BadDeviceAssess", "UpnpPortMapMgr",
          "AgentClient", "StatsMgr", "P2PUploadControler", "FileLocalWriteDisk"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(order(rows, c.step), c.want) << c.what;

    // Built in the order of what each reads or sends through: the substream
    // budget and the statistics store first, range admission (whose upload
    // workers start in its constructor) once the peer table and the STUN
    // socket it sends through exist.
    std::vector<std::string> created = order(rows, SlotStep::Create);
    ASSERT_FALSE(created.empty());
    EXPECT_EQ(created.front(), "P2PUploadControler");
    EXPECT_EQ(created.back(), "P2PUploader");
    auto before = [&](const char* first, const char* then) {
        auto a = std::find(created.begin(), created.end(), first);
        auto b = std::find(created.begin(), created.end(), then);
        return a != created.end() && b != created.end() && a < b;
    };
    for (const char* used : {"StatsMgr", "FileLocalMgr", "NodeMgr", "StunMgr", "TaskMgr",
                             "DistributionMgr", "BadDeviceAssess"})
        EXPECT_TRUE(before(used, "P2PUploader")) << used;
    EXPECT_TRUE(before("NodeMgr", "StunMgr"));  // the STUN socket is wired into the table
}

}  // namespace
}  // namespace zel_ru2d
