#pragma once

// Memory of a process that runs probe runs one after another all day. Each
// run starts threads of its own; what they free stays in malloc's arenas,
// one per thread at most, and pinned there by the few blocks that outlive
// the run. Run after run the daemon's own memory grew, by half in a day.

namespace rvx {

// Caps malloc at two arenas (each thread keeps its own cache of small blocks
// all the same). Call before the first thread starts.
void LimitMallocArenas();

// Hands the free pages of every arena back to the system; a few
// milliseconds. A run calls it when it has ended.
void ReturnFreeMemory();

}  // namespace rvx
