// Runs the built executable as a process of its own for tests, capturing its streams.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace vellicor::cmd::testing {

#ifdef VELLICOR_AGENT_BINARY
// The shipped executable, as the test target's build names it.
inline const std::string kAgent = VELLICOR_AGENT_BINARY;
#endif

struct Outcome {
  int code = -1;  // exit code; -1 when it did not exit normally
  std::string out;
  std::string err;
};

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs `argv` (argv[0] is the program's path) in `cwd` with extra `env` entries ("K=V"),
// `input` on standard input (none when empty), standard streams to files in `scratch`.
inline Outcome RunProgram(const std::vector<std::string>& argv, const std::string& scratch,
                          const std::string& cwd = "", const std::vector<std::string>& env = {},
                          const std::string& input = "") {
  const std::string out = scratch + "/.stdout", err = scratch + "/.stderr";
  const std::string in = input.empty() ? "/dev/null" : scratch + "/.stdin";
  if (!input.empty()) std::ofstream(in, std::ios::binary) << input;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<std::string> envs;
  // The caller's own option variables stay out, so only `env` gives them.
  for (char** e = environ; *e; ++e) {
    if (std::string_view(*e).rfind("ORVIX_VELLICOR_", 0) != 0) envs.emplace_back(*e);
  }
  for (const auto& e : env) envs.push_back(e);
  std::vector<char*> ev, av;
  for (auto& e : envs) ev.push_back(e.data());
  ev.push_back(nullptr);
  std::vector<std::string> args = argv;
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  pid_t pid = -1;
  Outcome o;
  if (posix_spawn(&pid, av[0], &fa, nullptr, av.data(), ev.data()) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) o.code = WEXITSTATUS(status);
  }
  posix_spawn_file_actions_destroy(&fa);
  o.out = Slurp(out);
  o.err = Slurp(err);
  unlink(out.c_str());
  unlink(err.c_str());
  if (!input.empty()) unlink(in.c_str());
  return o;
}

}  // namespace vellicor::cmd::testing
