#pragma once
// seednode's node: every manager, singleton and worker thread the program
// owns beyond the runtime's shared ones, built in the order of what each
// needs, and the rows that join them to the steps of the node's life. A new
// manager is one member and one row; the ranks below order the hooks within
// each step.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/runtime.h"

namespace zel_ru2d {

// Construction order (SlotStep::Create): each manager after what it reads
// or sends through; range admission last, so that its upload workers start
// once the peer table and the STUN socket they send through exist.
enum CreateRank : int {
    kCreateUploadController = 6,
    kCreateStats,
    kCreateAgentClient,
    kCreateFileCache,
    kCreateDeviceAssessment,
    kCreateNat,
    kCreatePeerTable,
    kCreateTracker,
    kCreateDispatcher,
    kCreateStun,
    kCreateTasks,
    kCreateRangeAdmission,
};

// The log writer runs (SlotStep::StartAfterLog).
enum StartAfterLogRank : int {
    kAfterLogCmdThread = 1,
};

// The resolver runs (SlotStep::StartAfterDns).
enum StartAfterDnsRank : int {
    kAfterDnsLogin = 1,
    kAfterDnsUpnp,
    kAfterDnsStun,
    kAfterDnsTasks,
};

// Identity and application keys set (SlotStep::StartAfterIdentity).
enum StartAfterIdentityRank : int {
    kIdentityFileCache = 1,
    kIdentityStats,
    kAfterIdentityTracker,
    kAfterIdentityDispatcher,
    kAfterIdentityDiskWriter,
    kAfterIdentityTasks,
};

// On the protocol thread before its first pass (SlotStep::ProtocolThreadStart).
enum ProtocolThreadStartRank : int {
    kThreadStartLogin = 1,
    kThreadStartNat,
};

// Every 10 ms while one of them has something to do (SlotStep::TaskTimer).
enum TaskTimerRank : int {
    kTickFileCache = 1,
    kTickLogin,
    kTickNat,
    kTickTracker,
    kTickDispatcher,
    kTickStun,
    kTickPeerTable,
    kTickUpnp,
};

// Every 1000 ms (SlotStep::Timeout).
enum TimeoutRank : int {
    kSecondFileCache = 1,
    kSecondLogin,
    kSecondNat,
    kSecondTracker,
    kSecondDispatcher,
    kSecondStun,
    kSecondPeerTable,
    kSecondTasks,
    kSecondDeviceAssessment,
    kSecondUploadController,
    kSecondUpnp,
    kSecondStats,
    // The status line comes last.
    kSecondRunStatus,
};

// On the protocol thread after its last pass (SlotStep::ProtocolThreadStop).
enum ProtocolThreadStopRank : int {
    kThreadStopStatsReport = 1,
    // The range channel's connections belong to the protocol thread.
    kThreadStopTasks,
};

// Protocol thread stopped, network still up (SlotStep::StopLeave).
enum StopLeaveRank : int {
    kLeaveLogin = 1,
    // The upload workers stop before anything they use (the log) goes.
    kLeaveRangeAdmission,
    kLeaveTasks,
    // The exit notice, written on a connection of its own before the network stops.
    kLeaveTracker,
    kLeavePeerTable,
    kLeaveNat,
};

// Network and resolver stopped (SlotStep::StopAfterDns).
enum StopAfterDnsRank : int {
    kStopCmdThread = 1,
    // The UPnP worker deletes its mapping on the gateway as it ends.
    kStopAfterDnsUpnp,
    // Every byte is written by now and the log writer still runs.
    kStopAfterDnsChargeLog,
};

// Log writer stopped (SlotStep::StopAfterLog).
enum StopAfterLogRank : int {
    kStopDiskWriter = 1,
};

// Managers first (range admission leads: its workers still use the others
// while they stop), then the node's singletons (SlotStep::Destroy).
enum DestroyRank : int {
    kDestroyRangeAdmission = 1,
    kDestroyStun,
    kDestroyDispatcher,
    kDestroyTracker,
    kDestroyLogin,
    kDestroyNat,
    kDestroyPeerTable,
    kDestroyHttpChannel,
    kDestroyFileCache,
    kDestroyTasks,
    kDestroyDeviceAssessment,
    kDestroyUpnp,
    kDestroyAgentClient = 19,
    kDestroyStats = 20,
    kDestroyUploadController,
    kDestroyDiskWriter,
};

class BadDeviceAssess;
class BadPeerAssess;
class CollectorPoster;
class DistributionMgr;
class FileLocalMgr;
class FileLocalWriteDisk;
class HttpChannel;
class LoginMgr;
class NatMgr;
class NodeMgr;
class P2PUploader;
class StatsReport;
class StunMgr;
class TaskMgr;
class TrackerMgr;
class UpnpPortMapMgr;

class SeedNode {
public:
    SeedNode();
    ~SeedNode();
    SeedNode(const SeedNode&) = delete;
    SeedNode& operator=(const SeedNode&) = delete;

    // The rows for the runtime; the node must outlive it.
    std::vector<RuntimeSlot> slots();

    // The serving path's managers once the Create step has run (null before
    // and after): a test or a benchmark drives the node's own assembly
    // through them, as the protocol thread would.
    NodeMgr* peerTable() const { return m_peerTable.get(); }
    StunMgr* stun() const { return m_stun.get(); }
    FileLocalMgr* fileCache() const { return m_fileCache.get(); }
    P2PUploader* rangeAdmission() const { return m_rangeAdmission.get(); }
    // The download path's, once the identity is known (the task manager
    // from the Create step): a benchmark orders downloads through them.
    TaskMgr* tasks() const { return m_tasks.get(); }
    FileLocalWriteDisk* diskWriter() const { return m_diskWriter.get(); }

private:
    // Runs fn on the protocol thread's next pass; dropped while there is none.
    static void postToProtocolThread(std::function<void()> fn);
    // 0 while the UPnP manager is not made.
    uint32_t upnpResult() const;
    uint32_t upnpNatType() const;
    uint32_t natType() const;
    bool sysOverload() const;

    // Main thread while the node is built and taken apart; read by the
    // protocol thread and the upload workers in between, when none changes.
    std::unique_ptr<FileLocalMgr> m_fileCache;
    std::unique_ptr<BadDeviceAssess> m_deviceAssess;
    std::unique_ptr<NatMgr> m_nat;
    std::unique_ptr<NodeMgr> m_peerTable;
    // The peer table's assessor; it lives as long as the table.
    std::unique_ptr<BadPeerAssess> m_badPeerAssess;
    std::unique_ptr<TrackerMgr> m_tracker;
    std::unique_ptr<DistributionMgr> m_dispatcher;
    std::unique_ptr<StunMgr> m_stun;
    std::unique_ptr<TaskMgr> m_tasks;
    std::unique_ptr<P2PUploader> m_rangeAdmission;
    // Made with the resolver:
    std::unique_ptr<LoginMgr> m_login;
    std::unique_ptr<UpnpPortMapMgr> m_upnp;
    std::unique_ptr<HttpChannel> m_httpChannel;
    // Made once the identity is known:
    std::unique_ptr<FileLocalWriteDisk> m_diskWriter;
    // The periodic reports and their two collector connections: made on the
    // protocol thread at its first second (the resolver runs by then),
    // deleted there after its last pass.
    std::unique_ptr<CollectorPoster> m_collectorPoster;
    std::unique_ptr<StatsReport> m_statsReport;
    // 0, 1, 2, ... from any thread, each value once (the upload workers'
    // transfer records).
    std::atomic<uint64_t> m_seq{0};
};

}  // namespace zel_ru2d
