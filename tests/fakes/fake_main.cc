// vellicor_fakes: runs one fake on its own, for trying the agent by hand.
//
//   vellicor_fakes version-control|object-storage|identity|agent-service [--tls]
//
// Prints "<kind> <URL>" (the agent service also its token key, the identity service its core
// URL) and serves until SIGINT or SIGTERM.

#include <cstdio>
#include <memory>
#include <string>

#include "tests/fakes/object_storage.h"
#include "tests/fakes/services.h"
#include "tests/fakes/version_control.h"
#include "tests/testchild/stop_signals.h"

int main(int argc, char** argv) {
  using namespace vellicor::fakes;
  const sigset_t stop = vellicor::testchild::BlockStopSignals();
  const std::string kind = argc > 1 ? argv[1] : "";
  const bool tls = argc > 2 && std::string(argv[2]) == "--tls";
  std::shared_ptr<void> fake;
  if (kind == "version-control") {
    auto f = std::make_shared<VersionControlFake>(tls);
    std::printf("%s %s\n", kind.c_str(), f->URL().c_str());
    fake = f;
  } else if (kind == "object-storage") {
    auto f = std::make_shared<ObjectStorageFake>(tls);
    std::printf("%s %s\n", kind.c_str(), f->URL().c_str());
    fake = f;
  } else if (kind == "identity") {
    auto f = std::make_shared<IdentityServiceFake>(tls);
    std::printf("%s %s\n", kind.c_str(), f->CoreURL().c_str());
    fake = f;
  } else if (kind == "agent-service") {
    auto f = std::make_shared<AgentServiceFake>(tls);
    std::printf("%s %s JWTPublicKey=%s\n", kind.c_str(), f->BaseURL().c_str(),
                f->PublicKeyText().c_str());
    fake = f;
  } else {
    std::fprintf(stderr,
                 "usage: vellicor_fakes version-control|object-storage|identity|agent-service "
                 "[--tls]\n");
    return 2;
  }
  std::fflush(stdout);
  vellicor::testchild::WaitStopSignal(stop);
  return 0;
}
