/*
 * Thin wrappers over glibc's mallopt arena cap and malloc_trim.
 */
#include "rvx/memory.hpp"

#include <malloc.h>

namespace rvx {

void LimitMallocArenas() { ::mallopt(M_ARENA_MAX, 2); }

void ReturnFreeMemory() { ::malloc_trim(0); }

}  // namespace rvx
