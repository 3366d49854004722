#pragma once

// Instructions counted by valgrind's callgrind: unlike CPU time, the count
// barely moves with the machine's load, so two builds compare on a busy one.
// Only the program's own instructions in user space: the kernel's work for
// its system calls is not in it.

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// Whether valgrind is installed.
bool HaveCallgrind();

// The command a program runs under (in its own process, as valgrind
// replaces itself with the program) to have its instructions counted into
// `outFile`.
std::vector<std::string> CallgrindArgv(const std::string& outFile);

// The instructions that the run behind `outFile` executed, all its threads
// together; -1 when the file holds no total.
std::int64_t CallgrindInstructions(const std::string& outFile);

}  // namespace bench
