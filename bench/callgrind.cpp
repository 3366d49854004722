#include "callgrind.hpp"

#include "child.hpp"

#include <cstdlib>
#include <fstream>

namespace bench {

bool HaveCallgrind() { return OnPath("valgrind"); }

std::vector<std::string> CallgrindArgv(const std::string& outFile) {
  // Threads counted together; children (the daemon's scripts) left alone.
  return {"valgrind", "--tool=callgrind", "--quiet", "--callgrind-out-file=" + outFile};
}

std::int64_t CallgrindInstructions(const std::string& outFile) {
  std::ifstream in(outFile);
  for (std::string line; std::getline(in, line);) {
    // "summary: <Ir>" in callgrind's own files, "totals: <Ir>" after merging.
    for (const char* key : {"summary: ", "totals: "}) {
      if (line.starts_with(key)) return std::atoll(line.c_str() + std::string_view(key).size());
    }
  }
  return -1;
}

}  // namespace bench
