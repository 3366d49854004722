// Drives the public set-up as the programs do: `init` only sets error
// reporting up; `send` then sends one wrapped error and waits for delivery.

#include "rvxsentry/sentry.hpp"

#include <string_view>

int main(int argc, char** argv) {
  rvxsentry::InitSentry();
  if (argc > 1 && std::string_view(argv[1]) == "send") {
    rvxsentry::SendError(util::Error::Wrap(util::Error::New("root cause"), "command failed"));
  }
  return 0;
}
