#pragma once
// Error: a value. Empty means success. An error holds its text, the errors it wraps (usually one;
// Join holds several), an optional errno and its own identity: a sentinel declared once
// (`inline const Error ErrFoo = NewSentinel("foo")`) is recognised by Is through any number of
// wrappings. Errors are immutable and cheap to copy (one shared pointer); thread-safe to share.

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace skiffgate::base {

class Error {
 public:
  Error() = default;

  // A new error with this text and nothing wrapped.
  static Error New(std::string text);
  // An error with this text that wraps `cause` (the Go %w form).
  static Error Wrap(std::string text, Error cause);
  // An error with this text and an errno (kept testable with IsErrno).
  static Error WithErrno(std::string text, int errnum);

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return rep_ != nullptr; }

  // The full text; empty for success.
  const std::string& text() const;
  // The errno this error carries itself (not its causes), or 0.
  int errnum() const { return rep_ ? rep_->errnum : 0; }
  // The errors it wraps directly.
  const std::vector<Error>& causes() const;
  // The first wrapped error, or an empty one.
  Error Unwrap() const;

  // Identity: the same error value (or a copy of it).
  bool same(const Error& other) const { return rep_ == other.rep_; }

 private:
  struct Rep {
    std::string text;
    std::vector<Error> causes;
    int errnum = 0;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;

  friend Error Join(std::vector<Error> errs);
};

// A sentinel: an error whose identity callers test with Is.
inline Error NewSentinel(std::string text) { return Error::New(std::move(text)); }

// Is reports whether err or anything it wraps is target (by identity).
bool Is(const Error& err, const Error& target);
// IsErrno reports whether err or anything it wraps carries errnum.
bool IsErrno(const Error& err, int errnum);
// The first errno found in the chain, or 0.
int FindErrno(const Error& err);

// Join wraps every non-empty error; its text is their texts joined by newlines (Go's errors.Join).
// No error at all gives success.
Error Join(std::vector<Error> errs);

// The text of an errno as Go prints it ("no such file or directory").
std::string ErrnoText(int errnum);
// errno becomes an Error here: "op: <errno text>", errno kept. An empty op gives the bare text.
Error ErrnoError(std::string_view op, int errnum);

// Errors built from a format: Errorf("client: {}", err) wraps the first Error argument, like %w.
// The text is fmt's formatting of all arguments; an Error formats as its text.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args);

}  // namespace skiffgate::base

template <>
struct fmt::formatter<skiffgate::base::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const skiffgate::base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};

namespace skiffgate::base {

namespace error_internal {
template <typename T>
void FirstError(Error& out, const T& v) {
  if constexpr (std::is_same_v<std::decay_t<T>, Error>) {
    if (!out && v) out = v;
  }
}
}  // namespace error_internal

template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  Error cause;
  (error_internal::FirstError(cause, args), ...);
  std::string text = fmt::format(f, std::forward<Args>(args)...);
  if (cause) return Error::Wrap(std::move(text), cause);
  return Error::New(std::move(text));
}

}  // namespace skiffgate::base
