#pragma once
// A text builder taken from the process's StrStream pool for one scope and
// given back at its end; a fresh one, deleted at the end, while the pool
// does not exist (before MemPoolMgr::create, in tests without it).
// One thread: the builder is the scope's own.

#include "base/mem_object_pool.h"
#include "base/str_stream.h"

namespace zel_ru2d {

class PooledText {
public:
    PooledText() : m_pool(MemObjectPool<StrStream>::m_pInstance) {
        m_text = m_pool != nullptr ? m_pool->popObject() : new StrStream();
    }
    ~PooledText() {
        if (m_pool != nullptr)
            m_pool->pushObject(m_text);
        else
            delete m_text;
    }
    PooledText(const PooledText&) = delete;
    PooledText& operator=(const PooledText&) = delete;

    StrStream& operator*() { return *m_text; }
    StrStream* operator->() { return m_text; }

private:
    MemObjectPool<StrStream>* m_pool;
    StrStream* m_text;
};

}  // namespace zel_ru2d
