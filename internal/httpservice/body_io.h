// Small stream helpers of the route handlers: bounded body reads, copies into a reply, and
// plain files read as streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/merrors/error.h"
#include "pkg/mhttp/message.h"
#include "pkg/mio/io.h"

namespace vellicor::httpservice {

// What a relayed body moves at a time: each piece is one read from its source and one write into
// the reply.
inline constexpr size_t kBodyPiece = 64 << 10;

// At most `limit` bytes of the request's body; what lies beyond is not read.
merrors::Result<std::string> ReadBodyUpTo(mhttp::Request& r, size_t limit);
// The whole body.
merrors::Result<std::string> ReadBody(mhttp::Request& r);

// Copies `from` into `to` until the end of `from`; the bytes copied, or the first error of a
// read or a write.
merrors::Result<int64_t> CopyStream(mio::Writer& to, mio::Reader& from);

// Writes `head`, then the rest of `from` (may be null) into the reply. The rest is read as the
// client takes the reply (ResponseWriter::StreamFrom): a client slower than `from` holds no
// thread while it waits, and `from` may still be read after the handler returned. A source
// that breaks off aborts the reply (AbortReply), or, once the handler returned, breaks it off, so
// the client sees a broken transfer rather than a short whole one; a client that goes away ends
// the copy. `finish` (else `from`'s Close) runs once when the copy is done with `from`: at its
// end, at its failure, or once the client went away, on whichever thread that happens; it
// closes `from` and settles what goes with it (counts, log lines).
void CopyToReply(mhttp::ResponseWriter& w, std::string_view head, mhttp::BodyPtr from,
                 std::function<void()> finish = {});

// Writes `json` and a newline with "Content-Type" "application/json" and "Content-Length".
void WriteJSONReply(mhttp::ResponseWriter& w, int status, std::string json);

// The file at `path`, opened for reading; closed when the reader is dropped.
merrors::Result<std::unique_ptr<mio::ReadCloser>> OpenFileReader(const std::string& path);

}  // namespace vellicor::httpservice
