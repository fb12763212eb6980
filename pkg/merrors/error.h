// Error values: immutable, cheap to copy, comparable by identity.
//
// An `Error` is either nil (default-constructed; false in a boolean context) or holds a shared,
// immutable node with its text and an optional wrapped cause. Sentinels are ordinary errors made
// once with `New`; callers tell outcomes apart with `Is(err, kSentinel)`, which follows the chain
// of causes, never by text. Typed errors derive from `ErrorNode` and are found with `As<T>`.
//
// Thread-safety: an Error may be copied and read from any number of threads.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vellicor::merrors {

class Error;

// The shared node behind a non-nil Error. Derive from it to carry typed details.
class ErrorNode {
 public:
  explicit ErrorNode(std::string text) : text_(std::move(text)) {}
  virtual ~ErrorNode() = default;
  const std::string& text() const { return text_; }
  // The wrapped causes (usually one; an ErrSlice has several).
  virtual std::vector<Error> Causes() const;

 private:
  std::string text_;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  explicit operator bool() const { return node_ != nullptr; }
  bool IsNil() const { return node_ == nullptr; }
  // The error's text; "<nil>" for a nil error.
  std::string Text() const { return node_ ? node_->text() : std::string("<nil>"); }
  // The first wrapped cause, nil when there is none.
  Error Unwrap() const;
  const ErrorNode* node() const { return node_.get(); }
  // Identity comparison: the same node, not the same text.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for the error side of a Result: `return Fail(err);`.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// A new error with the given text and no cause; each call makes a distinct identity.
Error New(std::string text);

template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return New(fmt::format(format, std::forward<Args>(args)...));
}

// An error with a full text of the caller's choosing that keeps `cause` attached.
Error WithCause(std::string text, Error cause);

// "<prefix>: <cause text>", keeping `cause` attached so that Is and As still find it.
Error Wrap(Error cause, std::string_view prefix);

template <class... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> format, Args&&... args) {
  return Wrap(std::move(cause), fmt::format(format, std::forward<Args>(args)...));
}

// True when `err` or any error in its chain of causes is `target` (by identity).
bool Is(const Error& err, const Error& target);

// The first node in the chain of causes that is a T, or nullptr.
template <class T>
const T* As(const Error& err);

// Errors from the operating system: text "<op> <path>: <message>" (or "<op>: <message>" when
// path is empty), with the errno kept so that `Is(err, ErrNotExist)` and friends work.
class SysErrorNode : public ErrorNode {
 public:
  SysErrorNode(std::string text, int errnum) : ErrorNode(std::move(text)), errnum_(errnum) {}
  int errnum() const { return errnum_; }
  std::vector<Error> Causes() const override;

 private:
  int errnum_;
};
Error SysError(std::string_view op, std::string_view path, int errnum);
// The system's lower-case message for an errno ("no such file or directory").
std::string ErrnoText(int errnum);
// The errno of the first system error in the chain, 0 when there is none.
int ErrnoOf(const Error& err);

// Generic outcomes shared across packages.
extern const Error ErrNotExist;          // "file does not exist"
extern const Error ErrExist;             // "file already exists"
extern const Error ErrClosed;            // "use of closed network connection"
extern const Error ErrTimeout;           // "i/o timeout"
extern const Error ErrEOF;               // "EOF"
extern const Error ErrUnexpectedEOF;     // "unexpected EOF"
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

// A list of errors that is itself an error: the members' texts joined by "\n", nil members
// written "<nil>". `Is` looks through every member.
class ErrSlice {
 public:
  ErrSlice() = default;
  explicit ErrSlice(std::vector<Error> errs) : errs_(std::move(errs)) {}
  void Add(Error err) { errs_.push_back(std::move(err)); }
  bool empty() const { return errs_.empty(); }
  size_t size() const { return errs_.size(); }
  const std::vector<Error>& errors() const { return errs_; }
  std::string String() const;
  // As one Error; nil when the list is empty.
  Error ToError() const;

 private:
  std::vector<Error> errs_;
};

// --- implementation details ---

template <class T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (auto* t = dynamic_cast<const T*>(err.node())) return t;
  for (const Error& cause : err.node()->Causes()) {
    if (auto* t = As<T>(cause)) return t;
  }
  return nullptr;
}

}  // namespace vellicor::merrors

template <>
struct fmt::formatter<vellicor::merrors::Error> : fmt::formatter<std::string> {
  template <class Ctx>
  auto format(const vellicor::merrors::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(e.Text(), ctx);
  }
};
