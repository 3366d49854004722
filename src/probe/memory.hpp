#pragma once

// Memory of a process that runs probe runs one after another all day. Each
// run starts threads of its own; what they free stays in malloc's arenas,
// one per thread at most, and pinned there by the few blocks that outlive
// the run. Run after run the daemon's own memory grew, by half in a day.

#include <cstddef>

namespace probe {

// Caps malloc at two arenas (each thread keeps its own cache of small blocks
// all the same). Call before the first thread starts.
void LimitMallocArenas();

// Hands the free pages of every arena back to the system; a few
// milliseconds. A run calls it when it has ended.
void ReturnFreeMemory();

// The stack of every thread started from now on (the scheduler's, each
// run's reader, workers, watcher and writer): kThreadStack instead of
// glibc's default of the stack limit, 8 MiB. A probe's deepest calls (TLS,
// the resolver, SQLite) use a small part of it, and 200 workers reserved
// 1.6 GiB of address space, which a limit on it (RLIMIT_AS) turned into a
// crash. Call before the first thread starts. Builds with a sanitizer keep
// the default: their frames are several times larger.
void UseSmallThreadStacks();

inline constexpr std::size_t kThreadStack = 512 * 1024;

}  // namespace probe
