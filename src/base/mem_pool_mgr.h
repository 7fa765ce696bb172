#pragma once
// Makes and deletes the two process-wide object pools: NetIOMsg records and
// StrStream builders. create() runs before any pool user starts (the engine's
// constructor), release() after every user has stopped.

#include "base/mem_object_pool.h"
#include "base/net_io_msg.h"
#include "base/str_stream.h"

namespace zel_ru2d {

class MemPoolMgr {
public:
    // Makes each pool that does not exist yet and fills it with `ready`
    // fresh objects (builders of 2048 bytes); each keeps at most 300 returned
    // ones. A second call changes nothing.
    static void create(int ready = MemObjectPool<NetIOMsg>::kInitial);
    // Deletes the NetIOMsg pool, then the StrStream pool, each if it exists,
    // and clears their instance pointers.
    static void release();
};

}  // namespace zel_ru2d
