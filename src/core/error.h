// Errors as values. An Error is empty (success) or points at an immutable
// node holding its text and, when it wraps another error, that cause.
// Shared errors are created once and recognised by identity through any
// number of wraps with is().
//
// Both Error and Result<T> must be looked at: ok() is the one test
// (`if (Error e = f(); !e.ok()) return e;`). A result dropped on purpose, for
// a best-effort call, is written `f().ignore();`.
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace zevrin {

class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new error with its own identity.
  static Error make(std::string text);
  // "context: cause", keeping cause recognisable through is().
  static Error wrap(const std::string& context, const Error& cause);
  // A new error with the given text that still carries cause for is().
  static Error withText(std::string text, const Error& cause);

  bool ok() const { return node_ == nullptr; }
  // Drops the error on purpose (a best-effort call).
  void ignore() const {}
  const std::string& text() const;
  // True when this error or any error it wraps is target (by identity).
  bool is(const Error& target) const;
  Error cause() const;

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T v) : value_(std::move(v)) {}    // NOLINT: implicit by design
  Result(Error e) : err_(std::move(e)) {}  // NOLINT
  bool ok() const { return err_.ok(); }
  // Drops the result on purpose (a best-effort call).
  void ignore() const {}
  const Error& error() const { return err_; }
  T& value() { return value_; }
  const T& value() const { return value_; }
  T& operator*() { return value_; }
  const T& operator*() const { return value_; }
  T* operator->() { return &value_; }
  const T* operator->() const { return &value_; }

 private:
  T value_{};
  Error err_;
};

}  // namespace zevrin
