// The engine's fixed error values and its internal-error form.
//
// Callers compare outcomes with merrors::Is(err, ErrXxx); the texts are fixed and never change.
// Integrity failures (a damaged file or a broken invariant) are errors whose text names the
// damage; inside the engine they travel as an InternalError exception up to the public
// boundary, where they become ordinary errors (see db.h).
#pragma once

#include <exception>
#include <string>

#include "pkg/merrors/error.h"

namespace vellicor::fenwix {

using merrors::Error;
using merrors::Result;

extern const Error ErrDatabaseNotOpen;     // "database not open"
extern const Error ErrInvalid;             // "invalid database"
extern const Error ErrInvalidMapping;      // "database isn't correctly mapped"
extern const Error ErrVersionMismatch;     // "version mismatch"
extern const Error ErrChecksum;            // "checksum error"
extern const Error ErrTimeout;             // "timeout"
extern const Error ErrTxNotWritable;       // "tx not writable"
extern const Error ErrTxClosed;            // "tx closed"
extern const Error ErrDatabaseReadOnly;    // "database is in read-only mode"
extern const Error ErrFreePagesNotLoaded;  // "free pages are not pre-loaded"
extern const Error ErrBucketNotFound;      // "bucket not found"
extern const Error ErrBucketExists;        // "bucket already exists"
extern const Error ErrBucketNameRequired;  // "bucket name required"
extern const Error ErrKeyRequired;         // "key required"
extern const Error ErrKeyTooLarge;         // "key too large"
extern const Error ErrValueTooLarge;       // "value too large"
extern const Error ErrIncompatibleValue;   // "incompatible value"

// Returned (as the cause) by every read-write Begin after a commit failed while writing or
// flushing its meta page: the mapping may already show that meta, so the in-memory free list
// can no longer be trusted. Closing and reopening the handle clears it.
extern const Error ErrMetaWriteFailed;  // "meta page write failed; close and reopen the database"

// An integrity failure raised inside the engine; the public entry points turn it into its error.
class InternalError : public std::exception {
 public:
  explicit InternalError(Error err) : err_(std::move(err)), text_(err_.Text()) {}
  const char* what() const noexcept override { return text_.c_str(); }
  const Error& error() const { return err_; }

 private:
  Error err_;
  std::string text_;
};

// Raises an integrity failure with the given text.
[[noreturn]] void Fatal(std::string text);
// Raises "assertion failed: <text>".
[[noreturn]] void AssertFailed(std::string_view text);

}  // namespace vellicor::fenwix
