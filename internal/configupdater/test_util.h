// Helpers for the tests of the agent service's clients (config updater, enrolment, agent
// information): a scripted agent service on HTTPFake and the agent's client of it.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/mhttp/client.h"
#include "pkg/mhttp/request_context.h"
#include "pkg/mnet/selfsigned.h"
#include "tests/fakes/http_fake.h"

namespace vellicor::configupdater::testutil {

// Answers each route from a list of replies in order; the last one repeats.
class ScriptedService {
 public:
  explicit ScriptedService(bool tls = false) : http_(tls) {}

  void Script(const std::string& method, const std::string& path,
              std::vector<fakes::Reply> replies) {
    auto state = std::make_shared<Replies>();
    state->list = std::move(replies);
    http_.Route(method, path, [state](const fakes::Seen&) {
      std::lock_guard lock(state->mu);
      const size_t i = std::min(state->next, state->list.size() - 1);
      ++state->next;
      return state->list[i];
    });
  }

  // The requests whose target is `path`.
  std::vector<fakes::Seen> SeenAt(const std::string& path) const {
    std::vector<fakes::Seen> out;
    for (auto& s : http_.seen()) {
      if (s.target == path) out.push_back(s);
    }
    return out;
  }

  std::string URL() const { return http_.URL(); }
  fakes::HTTPFake& http() { return http_; }

 private:
  struct Replies {
    std::mutex mu;
    std::vector<fakes::Reply> list;
    size_t next = 0;
  };
  fakes::HTTPFake http_;
};

inline fakes::Reply JSONReply(std::string body, int status = 200) {
  return fakes::Reply{
      .status = status, .headers = {{"Content-Type", "application/json"}}, .body = body};
}

// The base64 body of a PEM block (the DER in base64, line breaks kept).
inline std::string PemBody(const std::string& pem) {
  std::string out;
  size_t pos = 0;
  while (pos < pem.size()) {
    size_t end = pem.find('\n', pos);
    if (end == std::string::npos) end = pem.size();
    std::string line = pem.substr(pos, end - pos);
    if (!line.starts_with("-----")) out += line + "\n";
    pos = end + 1;
  }
  return out;
}

// A certificate reply for a fresh key pair valid for localhost and 127.0.0.1.
inline std::string CertificateReply(const mnet::PemPair& pair) {
  auto strip = [](std::string s) {
    std::erase(s, '\n');
    return s;
  };
  return "{\"certificate_bytes\":[\"" + strip(PemBody(pair.cert_pem)) +
         "\"],\"csr_private_key\":\"" + strip(PemBody(pair.key_pem)) + "\"}";
}

// The agent's client of a service at `url`: the base URL, `authorization` as "Authorization" of
// every attempt, `attempts` tries without delay.
inline std::shared_ptr<mhttp::Client> ServiceClient(const std::string& url, int64_t attempts,
                                                    std::string authorization = "agent-token") {
  mctx::Context ctx = mhttp::ContextWithURL(mctx::Context::Background(), url);
  ctx = mhttp::ContextWithAttemptHeaderFn(ctx, [authorization] {
    mhttp::Header h;
    h.Set("Authorization", authorization);
    return h;
  });
  mhttp::ClientConfig cc{.Attempts = attempts, .Timeout = std::chrono::seconds(10)};
  return mhttp::NewClient(ctx, &cc);
}

}  // namespace vellicor::configupdater::testutil
