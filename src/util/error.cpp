#include "util/error.hpp"

#include <boost/stacktrace.hpp>
#include <cstring>

namespace util {

namespace {
// Skips captureTrace and the factory that called it, so a trace starts where
// the error arose. noinline keeps that frame count true in optimised builds.
[[gnu::noinline]] std::shared_ptr<const StackTrace> captureTrace() {
  StackTrace trace(2, static_cast<std::size_t>(-1));
  return std::make_shared<const StackTrace>(std::move(trace));
}
}  // namespace

Error Error::New(std::string message, Kind kind) {
  Error err = Plain(std::move(message), kind);
  err.trace_ = captureTrace();
  return err;
}

Error Error::Plain(std::string message, Kind kind) {
  Error err;
  err.own_ = message;
  err.message_ = std::move(message);
  err.kind_ = kind;
  return err;
}

Error Error::WithTrace(Error cause) {
  Error err;
  err.message_ = cause.message_;
  err.own_ = cause.message_;
  err.kind_ = cause.GetKind();
  err.cause_ = std::make_shared<const Error>(std::move(cause));
  err.trace_ = captureTrace();
  return err;
}

Error Error::Wrap(Error cause, std::string_view message) {
  Error err;
  err.own_ = std::string(message);
  err.message_ = err.own_ + ": " + cause.message_;
  err.kind_ = cause.GetKind();
  err.cause_ = std::make_shared<const Error>(std::move(cause));
  err.trace_ = captureTrace();
  return err;
}

Error Error::FromErrno(int errnum, std::string_view what) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return New(std::string(what) + ": " + text, Kind::System);
}

Kind Error::GetKind() const { return kind_; }

bool Is(const Error& err, Kind kind) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->GetKind() == kind) return true;
  }
  return false;
}

}  // namespace util
