#pragma once
// The node's side of the local statistics agent: the one agent client the
// node keeps (built with an empty configuration path right after the
// statistics store, stopped and deleted at shutdown before the statics it
// uses go), and the path that turns a tracker statistics report into agent
// records. The client's own thread sends its self-statistics once a minute;
// nothing in the node feeds it tracker reports today.
//
// Threads: create and release on the main thread while no caller of the
// client runs; zelAgentReport and sendToAgent on any one thread (the key
// table they fill has no lock).

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "agent/agent_struct_client.h"
#include "protocol/node/tracker_stat_msgs.h"

namespace zel_ru2d {

class StatsAgentReport {
public:
    // Builds the agent client, which starts its threads and connects at once.
    // A second call keeps the existing one. False when the client could not be
    // built (the node goes on without it).
    static bool create();
    // Adopts a client built by the caller (tests); takes ownership.
    static void adopt(Storage::Agent::AgentStructClient* client);
    // Null before create and after release.
    static StatsAgentReport* instance();
    // Stops and joins the client's threads and deletes it.
    static void release();

    Storage::Agent::AgentStructClient* client() { return m_client.get(); }

    // Turns a tracker statistics report into one record of named values and
    // one record per error code. Returns 0.
    int zelAgentReport(const QorKeyStatReq& message);
    // Adds one monitor record of summed values under the mark and dimensions.
    void sendToAgent(const std::string& mark,
                     const std::string& dimensions,
                     const std::map<std::string, int64_t>& values);

private:
    explicit StatsAgentReport(Storage::Agent::AgentStructClient* client) : m_client(client) {}

    std::unique_ptr<Storage::Agent::AgentStructClient> m_client;
    static StatsAgentReport* m_instance;
};

}  // namespace zel_ru2d
