/*
 * Turns the product's version, header name and User-Agent into an mhttp uniform, attaches it to a
 * context, and builds the default client from a background context prepared that way, with null
 * for the settings.
 */
#include "product/agent_http.h"

#include <string>

#include "pkg/mhttp/request_context.h"
#include "product/product.h"

namespace vellicor::product {

std::shared_ptr<const mhttp::Uniform> AgentUniform() {
  return mhttp::AgentUniform({.version_header = GraffitiHeader(),
                              .version = std::string(Version()),
                              .user_agent = UserAgent()});
}

mctx::Context WithAgentUniform(const mctx::Context& ctx) {
  return mhttp::ContextWithUniform(ctx, AgentUniform());
}

std::shared_ptr<mhttp::Client> NewDefaultClient() {
  return mhttp::NewClient(WithAgentUniform(mctx::Context::Background()), nullptr);
}

}  // namespace vellicor::product
