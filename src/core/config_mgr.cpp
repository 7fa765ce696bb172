/*
 * Holds the one process-wide ConfigMgr behind a static pointer. The first create builds it and
 * hands its server table to the socket engine as settings, and later calls return the same object.
 * Release unregisters that table and deletes the object.
 */
#include "core/config_mgr.h"

#include "base/thread_checker.h"
#include "net/net_services.h"

namespace zel_ru2d {

ConfigMgr* ConfigMgr::m_instance = nullptr;

namespace {

// The thread that creates and releases the store.
[[maybe_unused]] ThreadChecker& lifeThread() {
    // OnFirstUse binds the checker to whichever thread first calls create or release.
    static ThreadChecker checker(ThreadChecker::Binding::OnFirstUse);
    return checker;
}

}  // namespace

ConfigMgr::ConfigMgr()
    : m_serverConfig(std::make_unique<ServerConfig>()),
      m_appConfig(std::make_unique<AppConfig>()) {}

ConfigMgr::~ConfigMgr() {
    // The server table goes first, then the start-up values.
    m_serverConfig.reset();
    m_appConfig.reset();
}

ConfigMgr* ConfigMgr::create() {
    ZEL_CHECK_THREAD(lifeThread());
    if (!m_instance) {
        m_instance = new ConfigMgr();
        NetServices::setSettings(m_instance->getServerConfig());
    }
    return m_instance;
}

ConfigMgr* ConfigMgr::instance() {
    return m_instance;
}

void ConfigMgr::release() {
    ZEL_CHECK_THREAD(lifeThread());
    if (!m_instance) {
        return;
    }
    // Clears the engine's settings only while they still point at this table, so settings
    // installed since then survive.
    if (NetServices::settings() == m_instance->getServerConfig()) {
        NetServices::setSettings(nullptr);
    }
    delete m_instance;
    m_instance = nullptr;
}

}  // namespace zel_ru2d
