#pragma once

// A day's store under the root prefix written the way the daemon writes it
// (the real UpdateStatistic with each probe's detail), with sites whose order,
// figures and causes the `rvx` tests know in advance.

#include <chrono>
#include <string>
#include <vector>

namespace rvxcli_test {

// The sites of SampleDay, worst first.
inline const std::string kDown = "https://down.example/";         // 3 refused, then 1 success
inline const std::string kSlow = "https://slow.example/";         // 800 ms..1.2 s, certificate ends in 10 days
inline const std::string kFast = "https://fast.example/";         // 20 ms, certificate ends in 200 days
inline const std::string kUnprobed = "http://unprobed.example/";  // undone only

// Writes today's store (common::GetDBPath(false)) with the sites above;
// returns its path. Fails the test on an error.
std::string WriteSampleDay();

// A run of the built `rvx` with `args` (argv[0] added).
struct CliRun {
  int exitStatus = -1;
  std::string out;
  std::string err;
};
CliRun RunCli(const std::vector<std::string>& args, std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace rvxcli_test
