#pragma once
// A locked free list of ready-made objects of one type, so hot paths (one
// record per socket event, one builder per log line) reuse objects instead of
// allocating. Two process-wide pools exist, of NetIOMsg and of StrStream;
// MemPoolMgr makes and deletes them and sets m_pInstance.
// Any thread; the slots and count are guarded by m_mutex.
//
// T must be default-constructible and have reset(), which returns it to its
// fresh state when it comes back.

#include "base/mutex.h"

namespace zel_ru2d {

template <typename T>
class MemObjectPool {
public:
    static const int kSlots = 1000;
    static const int kInitial = 100;
    static const int kMaxKept = 300;

    // The process-wide pool: null until MemPoolMgr::create(), and again after
    // MemPoolMgr::release(). Set and cleared only by MemPoolMgr, before the
    // users start and after they stop.
    static inline MemObjectPool* m_pInstance = nullptr;

    // `initial`: how many objects fill() makes (at most the kept maximum).
    explicit MemObjectPool(int initial = kInitial) : m_initial(initial) {}
    MemObjectPool(const MemObjectPool&) = delete;
    MemObjectPool& operator=(const MemObjectPool&) = delete;

    virtual ~MemObjectPool() {
        MutexLock guard(m_mutex);
        for (int i = 0; i < m_count; ++i) {
            delete m_slots[i];
            m_slots[i] = nullptr;
        }
        m_count = 0;
    }

    // Stores `initial` fresh objects, as many as there is room for.
    void fill() {
        MutexLock guard(m_mutex);
        while (m_count < m_initial && m_count < m_maxKept) {
            m_slots[m_count++] = new T();
        }
    }

    // Hands out the most recently stored object, or a fresh one when the pool
    // is empty. The caller owns it until it gives it back with pushObject.
    T* popObject() {
        {
            MutexLock guard(m_mutex);
            if (m_count > 0) {
                T* obj = m_slots[--m_count];
                m_slots[m_count] = nullptr;
                return obj;
            }
        }
        return new T();
    }

    // Takes an object back (null is ignored): reset and kept while the pool
    // holds fewer than maxKept, destroyed otherwise.
    void pushObject(T* obj) {
        if (obj == nullptr) {
            return;
        }
        {
            MutexLock guard(m_mutex);
            if (m_count < m_maxKept) {
                obj->reset();
                m_slots[m_count++] = obj;
                return;
            }
        }
        delete obj;
    }

    // Objects held at the moment.
    int count() {
        MutexLock guard(m_mutex);
        return m_count;
    }

private:
    Mutex m_mutex;
    // Slots 0 .. m_count - 1 hold owned objects.
    T* m_slots[kSlots] GUARDED_BY(m_mutex) = {};
    int m_count GUARDED_BY(m_mutex) = 0;
    const int m_initial;
    const int m_maxKept = kMaxKept < kSlots ? kMaxKept : kSlots;
};

}  // namespace zel_ru2d
