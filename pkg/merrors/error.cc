/*
 * Errors are shared nodes compared by pointer, and each node kind reports what it wraps through
 * Causes(). Is walks that tree recursively, so wrapping adds text without hiding the identity
 * underneath. System errors store only an errno and hand out the matching sentinel when asked for
 * causes, which lets the same walk recognise them.
 */
#include "pkg/merrors/error.h"

#include <cerrno>
#include <cstring>

namespace vellicor::merrors {
namespace {

class WrappedNode : public ErrorNode {
 public:
  WrappedNode(std::string text, Error cause)
      : ErrorNode(std::move(text)), cause_(std::move(cause)) {}
  std::vector<Error> Causes() const override { return {cause_}; }

 private:
  Error cause_;
};

class SliceNode : public ErrorNode {
 public:
  SliceNode(std::string text, std::vector<Error> errs)
      : ErrorNode(std::move(text)), errs_(std::move(errs)) {}
  std::vector<Error> Causes() const override { return errs_; }

 private:
  std::vector<Error> errs_;
};

}  // namespace

std::vector<Error> ErrorNode::Causes() const { return {}; }

Error Error::Unwrap() const {
  if (!node_) return Error();
  auto causes = node_->Causes();
  // For a node built from an ErrSlice this is the first member, which may itself be nil.
  return causes.empty() ? Error() : causes.front();
}

Error New(std::string text) { return Error(std::make_shared<ErrorNode>(std::move(text))); }

Error WithCause(std::string text, Error cause) {
  return Error(std::make_shared<WrappedNode>(std::move(text), std::move(cause)));
}

Error Wrap(Error cause, std::string_view prefix) {
  std::string text(prefix);
  text += ": ";
  // The text is read before `cause` is moved from. A nil cause gives "<prefix>: <nil>" in a
  // non-nil error.
  text += cause.Text();
  return WithCause(std::move(text), std::move(cause));
}

bool Is(const Error& err, const Error& target) {
  // Nil matches only a nil target; the early return also keeps node() below from being null.
  if (!err) return !target;
  if (err == target) return true;
  for (const Error& cause : err.node()->Causes()) {
    if (Is(cause, target)) return true;
  }
  return false;
}

const Error ErrNotExist = New("file does not exist");
const Error ErrExist = New("file already exists");
const Error ErrClosed = New("use of closed network connection");
const Error ErrTimeout = New("i/o timeout");
const Error ErrEOF = New("EOF");
const Error ErrUnexpectedEOF = New("unexpected EOF");
const Error ErrCanceled = New("context canceled");
const Error ErrDeadlineExceeded = New("context deadline exceeded");

std::vector<Error> SysErrorNode::Causes() const {
  switch (errnum_) {
    case ENOENT:
      return {ErrNotExist};
    case EEXIST:
    // A directory that is not empty counts as "already exists", so callers test one sentinel for
    // both.
    case ENOTEMPTY:
      return {ErrExist};
    case ETIMEDOUT:
      return {ErrTimeout};
    default:
      return {};
  }
}

std::string ErrnoText(int errnum) {
  char buf[256];
  // This is the strerror_r that returns a pointer, which need not point into buf; read the message
  // through msg, not buf.
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  std::string text(msg);
  // Lower-cases "No such file" to "no such file", but leaves a word that starts with two capitals,
  // such as an acronym, alone.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error SysError(std::string_view op, std::string_view path, int errnum) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += ErrnoText(errnum);
  return Error(std::make_shared<SysErrorNode>(std::move(text), errnum));
}

int ErrnoOf(const Error& err) {
  const SysErrorNode* sys = As<SysErrorNode>(err);
  return sys ? sys->errnum() : 0;
}

std::string ErrSlice::String() const {
  std::string out;
  for (size_t i = 0; i < errs_.size(); ++i) {
    if (i) out += '\n';
    out += errs_[i].Text();
  }
  return out;
}

Error ErrSlice::ToError() const {
  if (errs_.empty()) return Error();
  // Text and members are copied now, so a later Add does not change an Error already made. A list
  // holding only nil members still gives a non-nil Error.
  return Error(std::make_shared<SliceNode>(String(), errs_));
}

}  // namespace vellicor::merrors
