/*
 * Builds errors as shared nodes linked by cause pointers, so wrapping puts one new node in front
 * of an existing chain. Is, IsTimeout and Kind walk that chain from the outermost node inward. The
 * named errors are function-local statics: each call gives the same node, whose address is what Is
 * compares.
 */
#include "base/error.h"

namespace base {

Error Error::New(std::string text, bool timeout) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->timeout = timeout;
  return Error(std::move(n));
}

Error Error::Of(ErrorKind kind, std::string text, bool timeout) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->kind = kind;
  n->timeout = timeout;
  return Error(std::move(n));
}

Error Error::Wrap(std::string text, const Error& cause, ErrorKind kind) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->kind = kind;
  n->cause = cause.node_;
  return Error(std::move(n));
}

Error Error::Prefix(std::string_view prefix, const Error& cause, ErrorKind kind) {
  std::string t(prefix);
  t += cause.Message();
  return Wrap(std::move(t), cause, kind);
}

const std::string& Error::Message() const {
  static const std::string nil = "<nil>";
  return node_ ? node_->text : nil;
}

// Identity counts, not text: two New errors with equal messages do not match. An empty target
// matches only an empty error.
bool Error::Is(const Error& target) const {
  if (!target.node_) return !node_;
  for (const Node* n = node_.get(); n; n = n->cause.get())
    if (n == target.node_.get()) return true;
  return false;
}

bool Error::IsTimeout() const {
  for (const Node* n = node_.get(); n; n = n->cause.get())
    if (n->timeout) return true;
  return false;
}

// AuthFailed wrapped without a kind still yields AuthFailed; wrapped as StartFailed it yields
// StartFailed.
ErrorKind Error::Kind() const {
  for (const Node* n = node_.get(); n; n = n->cause.get())
    if (n->kind != ErrorKind::Unknown) return n->kind;
  return ErrorKind::Unknown;
}

Error Error::Cause() const { return node_ ? Error(node_->cause) : Error(); }

const Error& ErrDeadlineExceeded() {
  static const Error e = Error::Of(ErrorKind::Timeout, "context deadline exceeded", true);
  return e;
}

const Error& ErrCanceled() {
  static const Error e = Error::New("context canceled");
  return e;
}

const Error& ErrStoppedAnswering() {
  // The kind is Timeout but the time-out flag stays false, so IsTimeout is false for this error.
  static const Error e = Error::Of(ErrorKind::Timeout, "the server stopped answering");
  return e;
}

const Error& ErrAuthFailed() {
  static const Error e = Error::Of(ErrorKind::AuthFailed, "AUTH_FAILED: the server refused the username or password");
  return e;
}

}  // namespace base
