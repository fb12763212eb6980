// The agent's client of the fake agent service, for this package's tests and its neighbours'.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "pkg/mhttp/client.h"
#include "pkg/mhttp/request_context.h"
#include "pkg/mhttp/uniform.h"
#include "product/agent_http.h"
#include "product/product.h"

namespace vellicor::agentinfo::testutil {

// Built as the agent builds its service client: the agent uniform (version header, request ids,
// User-Agent), the base URL and `authorization` on every attempt; `attempts` tries, no delay.
inline std::shared_ptr<mhttp::Client> AgentClient(const std::string& url, int64_t attempts,
                                                  std::string authorization) {
  mctx::Context ctx = product::WithAgentUniform(mctx::Context::Background());
  ctx = mhttp::ContextWithAttemptHeaderFn(ctx, [authorization] {
    mhttp::Header h;
    h.Set("Authorization", authorization);
    return h;
  });
  ctx = mhttp::ContextWithURL(ctx, url);
  mhttp::ClientConfig cc{.Attempts = attempts, .Timeout = std::chrono::seconds(10)};
  return mhttp::NewClient(ctx, &cc);
}

}  // namespace vellicor::agentinfo::testutil
