#pragma once
// Owner of the two configuration tables: the server-pushed tunables and the
// start-up values. The transport manager creates it before any thread of the
// node starts and releases it after they have all stopped; creating it also
// hands the server table to the socket engine as its settings.
// No lock of its own: create and release run while the node is single-threaded,
// on the thread that made the first one (checked in debug builds); the tables
// it hands out say how they may be used.

#include <memory>

#include "core/app_config.h"
#include "core/server_config.h"

namespace zel_ru2d {

class ConfigMgr {
public:
    static ConfigMgr* create();
    // Null before create and after release.
    static ConfigMgr* instance();
    static void release();

    ServerConfig* getServerConfig() { return m_serverConfig.get(); }
    AppConfig* getAppConfig() { return m_appConfig.get(); }

private:
    ConfigMgr();
    ~ConfigMgr();

    std::unique_ptr<ServerConfig> m_serverConfig;
    std::unique_ptr<AppConfig> m_appConfig;

    static ConfigMgr* m_instance;
};

}  // namespace zel_ru2d
