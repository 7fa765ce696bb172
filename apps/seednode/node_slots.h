#pragma once
// The managers and worker threads that seednode's transport manager owns
// beyond its core singletons, registered before TransMgr::create(), and the
// ranks that order their hooks within each step of the node's life.

namespace zel_ru2d {

// Construction order (SlotStep::Create).
enum CreateRank : int {
    kCreateUploadController = 6,
    kCreateStats,
    kCreateAgentClient,
    kCreateFileCache,
    kCreateHttpChannel,
    kCreateRangeAdmission,
    kCreatePeerTable,
    kCreateNat,
    kCreateLogin,
    kCreateTracker,
    kCreateDispatcher,
    kCreateStun,
    kCreateTasks,
    kCreateDeviceAssessment,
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
    kThreadStartTasks,
};

// Every 10 ms (SlotStep::TaskTimer).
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

// Every 1000 ms, before the status line (SlotStep::Timeout).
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

// Managers first, then the shared singletons of the slots in the reverse
// order of their creation (SlotStep::Destroy).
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

void registerNodeSlots();

}  // namespace zel_ru2d
