// fake-agent-service: the loopback agent-service fake as a process, for end-to-end runs.
//
//   fake-agent-service --port-file P [--record R] [--ca-file F] [--token-key-file F]
//                      [--leaf-key pkcs8|pkcs1|sec1] [--org-id ID] [--agent-id ID]
//                      [--agent-name NAME] [--org-token T] [--invite I]
//                      [--expect-version V] [--tls]
//
// Serves on 127.0.0.1 port 0. It writes the test CA (PEM) to --ca-file and the token private key
// (PKCS #8 PEM) to --token-key-file, then the port in decimal to --port-file, each file whole
// (written aside and renamed), so a waiter that sees the port file can read the others. Every
// request is appended to --record as one JSON line. Runs until SIGINT or SIGTERM; exits 2 on a
// usage error.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "tests/fakes/agent_service/agent_service.h"
#include "tests/testchild/stop_signals.h"

namespace {

bool WriteWhole(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!(f << text)) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

int Usage(const char* why) {
  std::fprintf(stderr,
               "fake-agent-service: %s\nusage: fake-agent-service --port-file P [--record R] "
               "[--ca-file F] [--token-key-file F] [--leaf-key pkcs8|pkcs1|sec1] [--org-id ID] "
               "[--agent-id ID] [--agent-name NAME] [--org-token T] [--invite I] "
               "[--expect-version V] [--tls]\n",
               why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vellicor::fakes::agentsvc;
  std::map<std::string, std::string> args;
  bool tls = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--tls") {
      tls = true;
      continue;
    }
    if (!a.starts_with("--") || i + 1 >= argc) return Usage(("bad argument " + a).c_str());
    args[a.substr(2)] = argv[++i];
  }
  static const char* const kKnown[] = {"port-file", "record", "ca-file",       "token-key-file",
                                       "leaf-key",  "org-id", "agent-id",      "agent-name",
                                       "org-token", "invite", "expect-version"};
  for (const auto& [name, value] : args) {
    bool known = false;
    for (const char* k : kKnown) known = known || name == k;
    if (!known) return Usage(("unknown option --" + name).c_str());
  }
  if (!args.contains("port-file")) return Usage("--port-file is required");
  Options o;
  o.tls = tls;
  if (args.contains("record")) o.record_file = args["record"];
  if (args.contains("org-id")) o.org_id = args["org-id"];
  if (args.contains("agent-id")) o.agent_id = args["agent-id"];
  if (args.contains("agent-name")) o.agent_name = args["agent-name"];
  if (args.contains("org-token")) o.org_token = args["org-token"];
  if (args.contains("expect-version")) o.expect_version = args["expect-version"];
  if (args.contains("leaf-key")) {
    const std::string& k = args["leaf-key"];
    if (k == "pkcs8") {
      o.leaf_key = LeafKey::kPkcs8;
    } else if (k == "pkcs1") {
      o.leaf_key = LeafKey::kPkcs1;
    } else if (k == "sec1") {
      o.leaf_key = LeafKey::kSec1;
    } else {
      return Usage("--leaf-key is pkcs8, pkcs1 or sec1");
    }
  }

  const sigset_t stop = vellicor::testchild::BlockStopSignals();

  FakeAgentService fake(o);
  if (args.contains("invite")) fake.SetInvite(args["invite"]);
  if (args.contains("ca-file") && !WriteWhole(args["ca-file"], fake.CAPem())) {
    std::fprintf(stderr, "fake-agent-service: cannot write %s\n", args["ca-file"].c_str());
    return 1;
  }
  if (args.contains("token-key-file") &&
      !WriteWhole(args["token-key-file"], fake.TokenPrivateKeyPem())) {
    std::fprintf(stderr, "fake-agent-service: cannot write %s\n", args["token-key-file"].c_str());
    return 1;
  }
  if (!WriteWhole(args["port-file"], fake.Port() + "\n")) {
    std::fprintf(stderr, "fake-agent-service: cannot write %s\n", args["port-file"].c_str());
    return 1;
  }
  std::printf("fake-agent-service %s\n", fake.URL().c_str());
  std::fflush(stdout);
  vellicor::testchild::WaitStopSignal(stop);
  return 0;
}
