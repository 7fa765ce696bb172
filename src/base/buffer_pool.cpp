/*
 * Hands out and frees heap blocks with malloc and free, giving null for size zero.
 */
#include "base/buffer_pool.h"

#include <cstdlib>

namespace zel_ru2d {
namespace BufferPool {

void* allocBuff(unsigned int size, bool, int) {
    if (size == 0) {
        return nullptr;
    }
    return std::malloc(size);
}

void freeBuff(void* block) {
    std::free(block);
}

}  // namespace BufferPool
}  // namespace zel_ru2d
