#include "entry.hpp"
#include "util/signals.hpp"

int main(int argc, char** argv) {
  // Stop signals read by one thread from the start, as in the other programs:
  // they still end the command, and a probe's transport thread never takes one.
  util::BlockStopSignals();
  return insightcli::Run(argc, argv);
}
