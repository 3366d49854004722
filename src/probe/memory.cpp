#include "probe/memory.hpp"

#include <malloc.h>
#include <pthread.h>

namespace probe {

void LimitMallocArenas() { ::mallopt(M_ARENA_MAX, 2); }

void ReturnFreeMemory() { ::malloc_trim(0); }

void UseSmallThreadStacks() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return;
  // Thread creation falls back to the default when this fails; nothing
  // else changes.
  if (::pthread_attr_setstacksize(&attr, kThreadStack) == 0) (void)::pthread_setattr_default_np(&attr);
  ::pthread_attr_destroy(&attr);
#endif
}

}  // namespace probe
