// An enrolled tandrel agent for end-to-end tests of the supervisor: a persist directory that the
// test executable registered against a loopback agent service, with the copy of the build in its
// bin directory that the supervisor runs.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "internal/config/test_dir.h"
#include "tests/fakes/agent_service/agent_service.h"
#include "tests/testchild/child.h"
#include "tests/testchild/free_port.h"

namespace vellicor::testchild {

// The whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// The lower-case hexadecimal SHA-256 of `bytes`.
std::string Sha256(const std::string& bytes);
// How often `what` occurs in `text`.
size_t Count(const std::string& text, const std::string& what);

// SetUp registers the agent (the fake's settings carry the agent's port, else a tandrel agent
// takes 443) and installs the build as current(); every child runs with `timings` as its test
// timings, and binds a free port, never a fixed one, when it cannot bind the one it is given.
class EnrolledAgentTest : public ::testing::Test {
 protected:
  explicit EnrolledAgentTest(std::string timings) : timings_(std::move(timings)) {}
  void SetUp() override;

  std::string persist() const { return dir_ / "persist"; }
  // The executable that the supervisor runs.
  std::string current() const;
  static void Install(const std::string& path, const std::string& bytes);
  // Starts the executable at args[0] with both output streams in `out_file`.
  bool Start(Child& c, std::vector<std::string> args, const std::string& out_file);

  config::testing::TestDir dir_;
  fakes::agentsvc::FakeAgentService fake_;
  HeldPort held_;  // the agent's port, held for it by the test
  const int64_t port_ = held_.port();
  std::string build_;  // the test executable's bytes

 private:
  const std::string timings_;
};

}  // namespace vellicor::testchild
