#pragma once
// Result<T>: a T or an Error (never an empty one). RETURN_IF_ERROR and ASSIGN_OR_RETURN keep call
// sites flat.

#include <cassert>
#include <optional>
#include <utility>

#include "base/error.h"

namespace skiffgate::base {

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) {     // NOLINT: implicit by design
    if (!err_) err_ = Error::New("internal: Result made from an empty error");
  }

  bool ok() const { return value_.has_value(); }
  const Error& error() const { return err_; }

  T& value() & { assert(ok()); return *value_; }
  const T& value() const& { assert(ok()); return *value_; }
  T&& value() && { assert(ok()); return std::move(*value_); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The value, or `fallback` when this holds an error.
  T value_or(T fallback) const& { return ok() ? *value_ : std::move(fallback); }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace skiffgate::base

#define SKIFF_CONCAT_INNER_(a, b) a##b
#define SKIFF_CONCAT_(a, b) SKIFF_CONCAT_INNER_(a, b)

// Returns the Error of `expr` (an Error) from the current function when it is not empty.
#define RETURN_IF_ERROR(expr)                               \
  do {                                                      \
    ::skiffgate::base::Error skiff_err_ = (expr);           \
    if (skiff_err_) return skiff_err_;                      \
  } while (0)

// Evaluates `rexpr` (a Result<T>); on error returns it, else moves the value into `lhs`
// (a declaration such as `auto x` or an existing variable).
#define ASSIGN_OR_RETURN(lhs, rexpr) \
  ASSIGN_OR_RETURN_IMPL_(SKIFF_CONCAT_(skiff_res_, __LINE__), lhs, rexpr)
#define ASSIGN_OR_RETURN_IMPL_(res, lhs, rexpr) \
  auto res = (rexpr);                           \
  if (!res.ok()) return res.error();            \
  lhs = std::move(res).value()
