/*
 * Runs one curl process over all the URLs in parallel, optionally behind the wrapper command in
 * the settings. It measures wall time, CPU and peak resident memory from reaping, plus the sampled
 * anonymous peak.
 */
#include "anonsampler.hpp"
#include "child.hpp"
#include "runs.hpp"
#include "vars/vars.hpp"

#include <chrono>
#include <fstream>

namespace bench {

RunFigures RunCurl(const std::vector<std::string>& urls, const RunSettings& settings) {
  const std::string config = vars::DataDir + "bench-curl.conf";
  {
    std::ofstream out(config, std::ios::trunc);
    // Each URL gets its own output line so curl discards every body instead of writing to standard
    // output.
    for (const std::string& url : urls) out << "url = \"" << url << "\"\noutput = \"/dev/null\"\n";
  }
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> argv = settings.under;
  argv.insert(argv.end(),
              {"curl", "--silent", "--parallel", "--parallel-max", std::to_string(settings.workers), "--max-time",
               std::to_string(settings.timeoutSeconds), "--location", "--max-redirs", "9", "--config", config});
  const pid_t pid = Start(argv);
  // Sampling starts right after the spawn and is stopped only after Reap, so the peak spans the
  // whole run.
  AnonPeakSampler anon(pid);
  const Ended ended = Reap(pid);
  RunFigures figures;
  figures.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  figures.cpuSeconds = ended.cpuSeconds;
  figures.peakRssMiB = static_cast<double>(ended.peakRssKiB) / 1024.0;
  figures.peakAnonMiB = static_cast<double>(anon.Stop()) / 1024.0;
  // One outcome per URL handed to curl, whatever each transfer's result.
  figures.outcomes = static_cast<std::int64_t>(urls.size());
  return figures;
}

}  // namespace bench
