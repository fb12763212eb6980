// Helpers shared by this package's tests.
#pragma once

#include <chrono>
#include <memory>

#include "pkg/mhttp/client.h"
#include "pkg/mhttp/request_context.h"
#include "tests/fakes/services.h"

namespace vellicor::usersuploader::testutil {

// The agent's client of `service` as the agent builds it: the base URL and the service
// credential "Bearer agent-credential" on every attempt; retries without delay.
inline std::shared_ptr<mhttp::Client> ServiceClientFor(const fakes::AgentServiceFake& service,
                                                       int64_t attempts) {
  mctx::Context ctx = mhttp::ContextWithURL(mctx::Context::Background(), service.BaseURL());
  ctx = mhttp::ContextWithAttemptHeaderFn(ctx, [] {
    mhttp::Header h;
    h.Set("Authorization", "Bearer agent-credential");
    return h;
  });
  mhttp::ClientConfig cc{.Attempts = attempts, .Timeout = std::chrono::seconds(10)};
  return mhttp::NewClient(ctx, &cc);
}

}  // namespace vellicor::usersuploader::testutil
