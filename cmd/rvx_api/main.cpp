#include "rvx_api/entry.hpp"
#include "util/signals.hpp"

int main(int argc, char** argv) {
  // SIGINT and SIGTERM are read by one thread from the start: with nobody
  // subscribed they still end the program, and its running child with it.
  util::BlockStopSignals();
  return apicli::Run(argc, argv);
}
