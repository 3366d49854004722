#pragma once

// Errors as values. An Error keeps this layer's text, an optional cause, an
// optional stack trace (captured cheaply, symbolised only when printed or sent)
// and a kind that callers test by walking the chain with Is().

#include <boost/stacktrace/stacktrace_fwd.hpp>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace util {

// What went wrong, for callers that must tell failures apart without parsing
// texts. A kind is its name, which error reports show as the exception type;
// a package names the kinds of its own words beside its functions
// (`inline constexpr util::Kind kBusy{"BusyError"};`). Generic is every error
// nobody needs to test for.
class Kind {
 public:
  constexpr explicit Kind(std::string_view name) : name_(name) {}
  constexpr std::string_view Name() const { return name_; }
  friend constexpr bool operator==(Kind a, Kind b) { return a.name_ == b.name_; }

  static const Kind Generic;
  static const Kind System;  // an operating-system call failed (errno)
  static const Kind Timeout;
  static const Kind Parse;

 private:
  std::string_view name_;
};

inline constexpr Kind Kind::Generic{"Error"};
inline constexpr Kind Kind::System{"SystemError"};
inline constexpr Kind Kind::Timeout{"TimeoutError"};
inline constexpr Kind Kind::Parse{"ParseError"};

using StackTrace = boost::stacktrace::basic_stacktrace<>;

class Error {
 public:
  // A new error with a fixed text and a stack trace taken here.
  static Error New(std::string message, Kind kind = Kind::Generic);
  // A new error with neither cause nor stack trace.
  static Error Plain(std::string message, Kind kind = Kind::Generic);
  // `cause` passed on with a stack trace attached; the text stays unchanged.
  static Error WithTrace(Error cause);
  // `cause` wrapped: the text reads `message`, ": ", then the cause's text.
  static Error Wrap(Error cause, std::string_view message);
  // An operating-system failure: "`what`: strerror(`errnum`)", with a stack trace.
  static Error FromErrno(int errnum, std::string_view what);

  // The whole text, as a caller prints it.
  const std::string& Message() const { return message_; }
  // This layer's own text: for a wrap the message alone, otherwise Message().
  const std::string& OwnMessage() const { return own_; }
  // The kind of this error, or of the first error in the chain that has one.
  Kind GetKind() const;
  // The wrapped error, or nullptr.
  const Error* Cause() const { return cause_.get(); }
  // The stack trace taken where this layer arose, or nullptr.
  const StackTrace* Trace() const { return trace_.get(); }

 private:
  Error() = default;

  std::string message_;
  std::string own_;
  Kind kind_ = Kind::Generic;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const StackTrace> trace_;
};

// True when `err` or any error in its cause chain has `kind`.
bool Is(const Error& err, Kind kind);

// std::expected with our error; marked [[nodiscard]] because libstdc++ 12's is not.
template <typename T>
class [[nodiscard]] Expected : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Expected(const std::expected<T, Error>& other) : std::expected<T, Error>(other) {}
  Expected(std::expected<T, Error>&& other) : std::expected<T, Error>(std::move(other)) {}
};

inline std::unexpected<Error> Unexpected(Error err) { return std::unexpected<Error>(std::move(err)); }

// `result` as it is, or its error passed up with a stack trace attached, text
// unchanged: `RVX_TRY(util::Traced(f()));`, `return util::Traced(f());`.
template <typename T>
Expected<T> Traced(Expected<T> result) {
  if (!result) return Unexpected(Error::WithTrace(std::move(result).error()));
  return result;
}

}  // namespace util

#define RVX_CONCAT_INNER(a, b) a##b
#define RVX_CONCAT(a, b) RVX_CONCAT_INNER(a, b)

// Returns the error of `expr` from the enclosing function, unchanged.
#define RVX_TRY(expr)                                                                    \
  do {                                                                                   \
    auto&& rvx_try_result_ = (expr);                                                     \
    if (!rvx_try_result_) return ::util::Unexpected(std::move(rvx_try_result_).error()); \
  } while (false)

// `RVX_TRY_ASSIGN(auto x, f());` declares x from f()'s value, or returns f()'s error.
#define RVX_TRY_ASSIGN(lhs, expr) RVX_TRY_ASSIGN_IMPL(RVX_CONCAT(rvx_try_, __LINE__), lhs, expr)
// `tmp` is a fresh name and `lhs` a declaration, neither an expression, so
// neither can take parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define RVX_TRY_ASSIGN_IMPL(tmp, lhs, expr)                    \
  auto tmp = (expr);                                           \
  if (!tmp) return ::util::Unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)
// NOLINTEND(bugprone-macro-parentheses)
