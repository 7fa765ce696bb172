/*
 * Creates and destroys the two process-wide pools, one for NetIOMsg and one for StrStream, through
 * their static m_pInstance pointers; each step skips a pool that already exists or is already
 * gone.
 */
#include "base/mem_pool_mgr.h"

namespace zel_ru2d {

void MemPoolMgr::create(int ready) {
    if (MemObjectPool<NetIOMsg>::m_pInstance == nullptr) {
        auto* pool = new MemObjectPool<NetIOMsg>(ready);
        pool->fill();
        // The pointer is published only after fill(), so a non-null instance already holds its
        // `ready` objects.
        MemObjectPool<NetIOMsg>::m_pInstance = pool;
    }
    if (MemObjectPool<StrStream>::m_pInstance == nullptr) {
        auto* pool = new MemObjectPool<StrStream>(ready);
        pool->fill();
        MemObjectPool<StrStream>::m_pInstance = pool;
    }
}

void MemPoolMgr::release() {
    if (MemObjectPool<NetIOMsg>::m_pInstance != nullptr) {
        delete MemObjectPool<NetIOMsg>::m_pInstance;
        MemObjectPool<NetIOMsg>::m_pInstance = nullptr;
    }
    if (MemObjectPool<StrStream>::m_pInstance != nullptr) {
        // Clearing the pointer after delete lets a later create() make a new pool and makes a
        // second release() do nothing.
        delete MemObjectPool<StrStream>::m_pInstance;
        MemObjectPool<StrStream>::m_pInstance = nullptr;
    }
}

}  // namespace zel_ru2d
