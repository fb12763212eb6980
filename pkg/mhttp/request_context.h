// Values that a part attaches to the context of its HTTP traffic: the base URL, the structured
// logger, the request logger, the uniform, the per-attempt header function, the two byte-count
// callbacks and the redirect check. Each reader returns a default when the value is absent, of
// another type, or null. The keys are private to this package, so no other part can collide with
// them.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pkg/mctx/context.h"
#include "pkg/merrors/error.h"
#include "pkg/mhttp/header.h"
#include "pkg/mhttp/message.h"
#include "pkg/mhttp/request_logger.h"
#include "pkg/mhttp/uniform.h"
#include "pkg/mlog/logger.h"

namespace vellicor::mhttp {

using HeaderFn = std::function<Header()>;
using BytesFn = std::function<void(double)>;
// Decides whether a redirect may be followed to `next`; an error ends the exchange with it.
using RedirectCheckFn = std::function<merrors::Error(const Request& next)>;

mctx::Context ContextWithURL(const mctx::Context& ctx, std::string url);
mctx::Context ContextWithLogger(const mctx::Context& ctx, mlog::Logger logger);
mctx::Context ContextWithHTTPLogger(const mctx::Context& ctx, std::shared_ptr<const Logger> logger);
mctx::Context ContextWithUniform(const mctx::Context& ctx, std::shared_ptr<const Uniform> uniform);
mctx::Context ContextWithAttemptHeaderFn(const mctx::Context& ctx, HeaderFn fn);
mctx::Context ContextWithAddBytesInFn(const mctx::Context& ctx, BytesFn fn);
mctx::Context ContextWithAddBytesOutFn(const mctx::Context& ctx, BytesFn fn);
// Set on a request's context: the client asks it before following each redirect.
mctx::Context ContextWithRedirectCheck(const mctx::Context& ctx, RedirectCheckFn fn);

// "" when absent.
std::string URLFromContext(const mctx::Context& ctx);
// The process-wide default logger (which discards everything) when absent.
mlog::Logger LoggerFromContext(const mctx::Context& ctx);
// A request logger that does nothing when absent.
std::shared_ptr<const Logger> HTTPLoggerFromContext(const mctx::Context& ctx);
// A uniform whose hooks change nothing when absent.
std::shared_ptr<const Uniform> UniformFromContext(const mctx::Context& ctx);
// A function returning an empty header set when absent.
HeaderFn AttemptHeaderFnFromContext(const mctx::Context& ctx);
// A function doing nothing when absent.
BytesFn AddBytesInFnFromContext(const mctx::Context& ctx);
BytesFn AddBytesOutFnFromContext(const mctx::Context& ctx);
// Null when absent: every redirect is followed.
RedirectCheckFn RedirectCheckFromContext(const mctx::Context& ctx);

}  // namespace vellicor::mhttp
