// The product's identity on HTTP traffic: the uniform every agent request and reply carries,
// and the agent's default client built with it.
#pragma once

#include <memory>

#include "pkg/mctx/context.h"
#include "pkg/mhttp/client.h"
#include "pkg/mhttp/uniform.h"

namespace vellicor::product {

// mhttp's agent uniform filled from this build's identity: GraffitiHeader carrying Version, and
// UserAgent on requests that carry none.
std::shared_ptr<const mhttp::Uniform> AgentUniform();

// `ctx` with AgentUniform as its uniform.
mctx::Context WithAgentUniform(const mctx::Context& ctx);

// The agent's default client: a background context with AgentUniform and no client settings
// (no time limits, no attempts).
std::shared_ptr<mhttp::Client> NewDefaultClient();

}  // namespace vellicor::product
