/*
 * Stores a value in a context under the address of a slot in one private table and reads it back
 * through the same address. The context a writer returns is the one that carries the value, so the
 * caller must pass that result on. Readers of pointers and functions go through Find, which folds
 * missing and empty values into one nullptr, while the URL and the structured logger are read
 * straight from the context. Apart from the redirect check, a missing value is replaced by
 * something the caller can use without a test.
 */
#include "pkg/mhttp/request_context.h"

namespace vellicor::mhttp {

namespace {

// The addresses of these eight objects are the keys; nothing outside this file can name them.
enum class Key {
  kURL,
  kLogger,
  kHTTPLogger,
  kUniform,
  kAttemptHeaderFn,
  kBytesIn,
  kBytesOut,
  kRedirectCheck
};
// K indexes this table with the enumerator's number and takes the address, so the stored values
// are not read. A new Key needs an entry here too: a ninth enumerator with eight entries would
// index past the end.
const Key kKeys[] = {Key::kURL,      Key::kLogger,          Key::kHTTPLogger,
                     Key::kUniform,  Key::kAttemptHeaderFn, Key::kBytesIn,
                     Key::kBytesOut, Key::kRedirectCheck};

const void* K(Key k) { return &kKeys[static_cast<int>(k)]; }

// The stored value, or nullptr when it is absent, of another type, or null.
template <class T>
const T* Find(const mctx::Context& ctx, Key k) {
  const T* v = ctx.Value<T>(K(k));
  // The second test is the value's own conversion to bool, so an empty std::function or a null
  // shared_ptr counts as absent. A std::string has no such conversion and cannot be read through
  // Find.
  if (v == nullptr || !*v) return nullptr;
  return v;
}

}  // namespace

mctx::Context ContextWithURL(const mctx::Context& ctx, std::string url) {
  return mctx::WithValue(ctx, K(Key::kURL), std::move(url));
}
mctx::Context ContextWithLogger(const mctx::Context& ctx, mlog::Logger logger) {
  return mctx::WithValue(ctx, K(Key::kLogger), std::move(logger));
}
mctx::Context ContextWithHTTPLogger(const mctx::Context& ctx,
                                    std::shared_ptr<const Logger> logger) {
  return mctx::WithValue(ctx, K(Key::kHTTPLogger), std::move(logger));
}
mctx::Context ContextWithUniform(const mctx::Context& ctx, std::shared_ptr<const Uniform> uniform) {
  return mctx::WithValue(ctx, K(Key::kUniform), std::move(uniform));
}
mctx::Context ContextWithAttemptHeaderFn(const mctx::Context& ctx, HeaderFn fn) {
  return mctx::WithValue(ctx, K(Key::kAttemptHeaderFn), std::move(fn));
}
mctx::Context ContextWithAddBytesInFn(const mctx::Context& ctx, BytesFn fn) {
  return mctx::WithValue(ctx, K(Key::kBytesIn), std::move(fn));
}
mctx::Context ContextWithAddBytesOutFn(const mctx::Context& ctx, BytesFn fn) {
  return mctx::WithValue(ctx, K(Key::kBytesOut), std::move(fn));
}

mctx::Context ContextWithRedirectCheck(const mctx::Context& ctx, RedirectCheckFn fn) {
  return mctx::WithValue(ctx, K(Key::kRedirectCheck), std::move(fn));
}

std::string URLFromContext(const mctx::Context& ctx) {
  const std::string* v = ctx.Value<std::string>(K(Key::kURL));
  // A stored empty URL and an absent one look the same to the caller.
  return v ? *v : std::string();
}

mlog::Logger LoggerFromContext(const mctx::Context& ctx) {
  const mlog::Logger* v = ctx.Value<mlog::Logger>(K(Key::kLogger));
  return v ? *v : mlog::Discard();
}

std::shared_ptr<const Logger> HTTPLoggerFromContext(const mctx::Context& ctx) {
  if (auto* v = Find<std::shared_ptr<const Logger>>(ctx, Key::kHTTPLogger)) return *v;
  return NewNOPLogger();
}

std::shared_ptr<const Uniform> UniformFromContext(const mctx::Context& ctx) {
  if (auto* v = Find<std::shared_ptr<const Uniform>>(ctx, Key::kUniform)) return *v;
  // Built on the first call that needs it and then shared by later ones; the initialisation of a
  // local static is thread-safe.
  static const std::shared_ptr<const Uniform> kPlain = NewUniform(nullptr, nullptr, nullptr);
  return kPlain;
}

HeaderFn AttemptHeaderFnFromContext(const mctx::Context& ctx) {
  if (auto* v = Find<HeaderFn>(ctx, Key::kAttemptHeaderFn)) return *v;
  // Builds a new Header at each call, so what one attempt adds does not show up in the next.
  return [] { return Header(); };
}

BytesFn AddBytesInFnFromContext(const mctx::Context& ctx) {
  if (auto* v = Find<BytesFn>(ctx, Key::kBytesIn)) return *v;
  return [](double) {};
}

BytesFn AddBytesOutFnFromContext(const mctx::Context& ctx) {
  if (auto* v = Find<BytesFn>(ctx, Key::kBytesOut)) return *v;
  return [](double) {};
}

RedirectCheckFn RedirectCheckFromContext(const mctx::Context& ctx) {
  if (auto* v = Find<RedirectCheckFn>(ctx, Key::kRedirectCheck)) return *v;
  // The caller must test the result before calling it, since calling an empty std::function
  // throws.
  return nullptr;
}

}  // namespace vellicor::mhttp
