// Errors as values: a message, an optional wrapped cause, and an identity so
// that shared error values stay recognisable through any number of wrappings.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace base {

// What an error means to the parent application, for errors this engine
// makes itself; the engine turns it into the stable code of its records.
// ServerRefused: the server failed our check of who it is (its certificate);
// a security failure, not a time-out, though reconnection goes on as after
// any failed start.
enum class ErrorKind { Unknown, Config, PortBusy, Timeout, AuthFailed, StartFailed, ServerRefused };

class Error {
 public:
  Error() = default;  // no error

  // A new error with its own identity.
  static Error New(std::string text, bool timeout = false);
  // A new error of a known kind.
  static Error Of(ErrorKind kind, std::string text, bool timeout = false);
  // An error whose message is `text` and whose chain continues with `cause`.
  // The caller composes the text; `Wrap` keeps the cause testable.
  static Error Wrap(std::string text, const Error& cause, ErrorKind kind = ErrorKind::Unknown);
  // "prefix" + cause's message, the usual "context: cause" form.
  static Error Prefix(std::string_view prefix, const Error& cause, ErrorKind kind = ErrorKind::Unknown);

  explicit operator bool() const { return static_cast<bool>(node_); }
  // The full message; "<nil>" for no error, as a %v of nothing prints.
  const std::string& Message() const;
  // True when this error, or any error it wraps, is the very value `target`.
  bool Is(const Error& target) const;
  // True when this error or any error it wraps reports a time-out.
  bool IsTimeout() const;
  // The kind of the outermost error in the chain that has one.
  ErrorKind Kind() const;
  Error Cause() const;

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string text;
    bool timeout = false;
    ErrorKind kind = ErrorKind::Unknown;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// The expiry of an operation's time limit; reports itself as a time-out.
const Error& ErrDeadlineExceeded();
// An operation abandoned by its caller.
const Error& ErrCanceled();

// The tunnel's server went silent, or never answered (either back-end).
const Error& ErrStoppedAnswering();
// The server refused the user name or password.
const Error& ErrAuthFailed();

// A value or an error, never both.
template <typename T>
class Result {
 public:
  Result(T v) : v_(std::move(v)) {}          // NOLINT: implicit by design
  Result(Error e) : v_(std::move(e)) {}      // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  T* operator->() { return &value(); }
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace base
