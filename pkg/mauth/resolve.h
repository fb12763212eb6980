// Command-line credential resolution: what a user gives a cache tool (a login and, optionally,
// the address of an agent's agent-token route) becomes the token of the cache protocol's
// authentication request.
//
//   login form                     endpoint  result
//   "<login>"                      set       "jwt:" + the agent token the endpoint answers with
//   "<login>", not empty           empty     "basic:<login>:<password>"
//   ""                             empty     "" (no credential needed)
//   "<env>/<user>/<project>/<base>"  -       "Bearer <access token>" when the project is empty,
//                                            else the project's protected bearer token
//
// The password is asked for once through the prompt (empty without one). Logins at the maker's
// services go to the environment's built-in hosts, always with certificate checks (through
// `ResolveOptions::verifying_client`); only the agent-token endpoint and a user-given base are
// reached through the caller's client, which may skip them. Nothing is retried or logged.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/merrors/error.h"

namespace vellicor::mhttp {
class Client;
}

namespace vellicor::mauth {

// The service hosts of one environment, "host" or "host:port".
struct EnvironmentHosts {
  std::string identity;  // password logins
  std::string agent;     // project tokens
};
using Environments = std::map<std::string, EnvironmentHosts, std::less<>>;

// "production", "staging" and "development".
const Environments& BuiltinEnvironments();

// Gives the typed password.
using PasswordPrompt = std::function<merrors::Result<std::string>()>;

struct ResolveOptions {
  Environments environments = BuiltinEnvironments();
  // Reaches the environments' hosts; it must verify certificates. Null: a default client.
  std::shared_ptr<mhttp::Client> verifying_client;
};

// `prompt` and `client` may be null (no password; a default client).
merrors::Result<std::string> Resolve(std::string_view login, std::string_view endpoint,
                                     const PasswordPrompt& prompt,
                                     std::shared_ptr<mhttp::Client> client,
                                     const ResolveOptions& options = {});

}  // namespace vellicor::mauth
