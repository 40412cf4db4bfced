// Errors are values. An Error carries its text and an optional cause; wrapping gives
// "prefix: cause" and keeps the cause findable through any number of wrappers with Is().
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace qv {

class Error {
 public:
  // A new error with the given text and no cause.
  explicit Error(std::string text);

  // A sentinel: a fixed error that callers recognise with Is(). Create each one once (a
  // function-local static) and hand out copies; copies share the identity.
  static Error Sentinel(std::string text) { return Error(std::move(text)); }

  // "prefix: cause", with the cause kept for Is().
  static Error Wrap(std::string_view prefix, const Error& cause);

  // An error with a text of its own that still Is() the cause: a system error that is also
  // one of the conditions callers test for ("open x: No such file or directory" is the
  // not-exist sentinel).
  static Error WithCause(std::string text, const Error& cause);

  // The full text, prefixes included.
  const std::string& Text() const { return node_->text; }
  const char* c_str() const { return node_->text.c_str(); }

  // The wrapped error, or nullptr.
  const Error* Cause() const { return node_->cause ? &*node_->cause : nullptr; }

  // True when this error, or any error it wraps, is `target` (or a copy of it).
  bool Is(const Error& target) const;

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Error> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// A value or the Error that stopped it. The type is [[nodiscard]] (std::expected is not, in
// this standard library), so a call whose Result is dropped does not compile: every error is
// handled, passed on, or dropped visibly with (void).
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
};

// Helpers for the common return forms.
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}
inline std::unexpected<Error> Fail(const Error& e) { return std::unexpected<Error>(e); }
inline std::unexpected<Error> Wrap(std::string_view prefix, const Error& cause) {
  return std::unexpected<Error>(Error::Wrap(prefix, cause));
}
inline Result<void> Ok() { return {}; }

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

// The error every operation on a closed socket or connection reports; receive loops end
// quietly on it.
const Error& ErrClosed();

// Converts an errno value at the edge: "<op>: <strerror>".
Error ErrnoError(std::string_view op, int err);

// Quotes a text for a message: double quotes, backslash escapes for quotes, backslashes
// and control or non-printable bytes; valid UTF-8 is kept as it is.
std::string Quote(std::string_view s);

}  // namespace qv
