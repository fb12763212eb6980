/*
 * Defines the engine's shared error values and the two functions that raise an integrity failure
 * as an exception. AssertFailed only puts a prefix before the text and hands it to Fatal, which
 * holds the single throw, so a handler for InternalError sees both kinds in one form.
 */
#include "fenwix/errors.h"

namespace vellicor::fenwix {

const Error ErrDatabaseNotOpen = merrors::New("database not open");
const Error ErrInvalid = merrors::New("invalid database");
const Error ErrInvalidMapping = merrors::New("database isn't correctly mapped");
const Error ErrVersionMismatch = merrors::New("version mismatch");
const Error ErrChecksum = merrors::New("checksum error");
const Error ErrTimeout = merrors::New("timeout");
const Error ErrTxNotWritable = merrors::New("tx not writable");
const Error ErrTxClosed = merrors::New("tx closed");
const Error ErrDatabaseReadOnly = merrors::New("database is in read-only mode");
const Error ErrFreePagesNotLoaded = merrors::New("free pages are not pre-loaded");
const Error ErrBucketNotFound = merrors::New("bucket not found");
const Error ErrBucketExists = merrors::New("bucket already exists");
const Error ErrBucketNameRequired = merrors::New("bucket name required");
const Error ErrKeyRequired = merrors::New("key required");
const Error ErrKeyTooLarge = merrors::New("key too large");
const Error ErrValueTooLarge = merrors::New("value too large");
const Error ErrIncompatibleValue = merrors::New("incompatible value");
const Error ErrMetaWriteFailed =
    merrors::New("meta page write failed; close and reopen the database");

// Control leaves by stack unwinding, so cleanup in callers has to sit in destructors, and a call
// from a noexcept function would end the program.
void Fatal(std::string text) { throw InternalError(merrors::New(std::move(text))); }

void AssertFailed(std::string_view text) { Fatal("assertion failed: " + std::string(text)); }

}  // namespace vellicor::fenwix
