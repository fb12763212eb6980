// Entry point of the single executable: hands the command line to an installed copy of the
// executable when there is one, else runs the command tree.
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/orvix-vellicor/cli.h"
#include "cmd/orvix-vellicor/entry.h"
#include "cmd/orvix-vellicor/start_hook.h"
#include "cmd/orvix-vellicor/tree.h"
#include "dashboardembed/fs.h"
#include "internal/config/help.h"
#include "product/product.h"
#include "rollcall/shutdown.h"

namespace {

std::string RunningExecutable() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  vellicor::product::Init();
  // The dashboard's built-in files are unpacked for every command, before the command line is
  // read; a copy that does not unpack is a broken executable.
  if (vellicor::merrors::Error err = vellicor::dashboardembed::Unpack()) {
    std::cerr << "unable to unpack the dashboard files: " << err.Text() << "\n";
    return 1;
  }
  vellicor::rollcall::BlockSignals();
  if (auto hook = vellicor::cmd::TestStartHook()) hook();
  const std::vector<std::string> args(argv, argv + argc);
  if (auto target = vellicor::cmd::FindHandOver(args, RunningExecutable())) {
    std::exit(vellicor::cmd::RunHandOver(*target, args) & 0xff);
  }
  auto root = vellicor::cmd::NewRootCommand();
  const int code = vellicor::cli::Run(*root, args, std::cout, std::cerr,
                                      vellicor::config::ConsoleWidth(STDOUT_FILENO));
  std::cout.flush();
  return code;
}
