// policy init of test builds: a starting policy model and rules table in the persist directory,
// letting every request kind through, for an administrator to edit. Existing files are kept.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "cmd/orvix-vellicor/cache_client.h"
#include "cmd/orvix-vellicor/entry.h"
#include "cmd/orvix-vellicor/options.h"
#include "cmd/orvix-vellicor/tree.h"
#include "pkg/mfmt/quote.h"
#include "pkg/mpath/mfilepath/filepath.h"
#include "pkg/mpolicy/starter.h"
#include "product/product.h"

namespace vellicor::cmd {

namespace {

// Creates `path` exclusively with `text`; an existing file, or one that cannot be examined, is
// named on standard error and left alone. A failure to create or write it is fatal.
void Initialize(const std::string& path, std::string_view text) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) {
    PrintErr(mfmt::Quote(path) + " exists; skipping initialization\n");
    return;
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST) {
      PrintErr(mfmt::Quote(path) + " exists; skipping initialization\n");
      return;
    }
    errexit(merrors::SysError("open", path, errno));
  }
  merrors::Error err;
  while (!text.empty() && !err) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno != EINTR) err = merrors::SysError("write", path, errno);
    if (n > 0) text.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0 && !err) err = merrors::SysError("close", path, errno);
  errexit(err);
}

int PolicyInit(cli::Command& c) {
  const std::string persist = PersistOption(c);
  Initialize(mfilepath::Join({persist, "policy_model.conf"}), mpolicy::kStarterModel);
  Initialize(mfilepath::Join({persist, "policy_rules.csv"}), mpolicy::kStarterRules);
  return 0;
}

}  // namespace

void RegisterPolicyCommands(cli::Command& root) {
  if (!product::TestBuild()) return;
  cli::Command& policy = *root.Subcommands.at("policy");
  policy.Help =
      "\n{{.Command}} <subcommand> \n\nTHIS FEATURE IS FOR INTERNAL ORVIX TEST BUILDS.\n\nEnables "
      "the policy table feature.  \nAn admin can control access of the various request types "
      "with client IP addresses.\n\n`POLICY SYNTAX`: This is a standard policy syntax for adding "
      "or removing a policy to enforce on an existing model.  \n[ p, ns, ip, act, eft ] where  "
      "\np  : an identification of a policy type,  \nns : namespace (any string),  \nip : valid IP "
      "address/ CIDR notation,  \nact: action which can be [head, get, put, delete, "
      "delete_namespace, list_namespaces, keys_since, push, pull],  \neft: effect which can be "
      "[allow, deny]\n\n`EXAMPLE`: This policy will deny the specific IP address from using put "
      "requests.  \n[p, default, 10.5.19.2, put, deny]\n";
  policy.Add(NewCommand("init", "Initializes the policy table feature.",
                        "Creates the policy table files in the persist path directory.\n",
                        PolicyInit, PersistOptions()));
}

}  // namespace vellicor::cmd
