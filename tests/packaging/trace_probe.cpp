// Prints the stack trace of a nested call, symbolised as the programs' error
// reports are (boost.stacktrace over libbacktrace). The package test strips
// it as the .deb's programs are stripped and reads the names it prints.
#include <boost/stacktrace.hpp>
#include <iostream>

namespace traceprobe {

[[gnu::noinline]] void innermostFrameOfTheProbe() { std::cout << boost::stacktrace::stacktrace() << std::flush; }

[[gnu::noinline]] void outerFrameOfTheProbe() {
  innermostFrameOfTheProbe();
  asm volatile("");
}

}  // namespace traceprobe

int main() {
  traceprobe::outerFrameOfTheProbe();
  return 0;
}
