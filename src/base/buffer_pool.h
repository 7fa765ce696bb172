#pragma once
// The allocation hook through which text builders get their buffers. Kept as
// one place so a build for a small router can swap the heap for something
// else without touching the builders. Any thread.

namespace zel_ru2d {
namespace BufferPool {

// A new heap block of size bytes, or null. A request for 0 bytes gives null:
// a block that cannot even hold a terminator is of no use to anyone. The two
// trailing arguments are accepted for the callers' sake and ignored.
void* allocBuff(unsigned int size, bool zeroed = false, int tag = 0);

// Frees a block from allocBuff; null is ignored.
void freeBuff(void* block);

}  // namespace BufferPool
}  // namespace zel_ru2d
