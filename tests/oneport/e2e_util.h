// Pieces of the tests that run vellicor_test_server (VELLICOR_TEST_SERVER): a persist directory,
// the server process on a port of its own, and curl requests to it.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/testchild/child.h"

namespace vellicor::oneport::testutil {

using namespace std::chrono_literals;

class Dir {
 public:
  Dir() {
    char tmpl[] = "/tmp/oneport-e2e-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~Dir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The server process, with its standard output on a pipe; killed and reaped if a test leaves it.
class Server {
 public:
  explicit Server(const std::string& persist) {
    EXPECT_TRUE(child_.Start(
        {.args = {VELLICOR_TEST_SERVER, "--persist", persist, "--listen", "127.0.0.1:0"},
         .pipe_out = true}));
    const std::string line = child_.ReadLine();
    if (line.starts_with("READY ")) port_ = line.substr(6);
  }

  const std::string& port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + port_; }

  // SIGTERM, then the exit status once the process has ended (-1 when it has not within ~60 s).
  int Terminate() {
    kill(child_.pid(), SIGTERM);
    return child_.Wait(60s);
  }

 private:
  testchild::Child child_;
  std::string port_;
};

struct CurlReply {
  int status = 0;
  std::string head;
  std::string body;
};

// One request by curl (certificate checks off) with extra header lines, its status line and
// header as printed.
inline CurlReply Curl(const std::string& url, const std::vector<std::string>& headers = {}) {
  std::string cmd = "curl -sS -k -i --max-time 30";
  for (const std::string& h : headers) cmd += " -H '" + h + "'";
  cmd += " '" + url + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int rc = pclose(p);
  EXPECT_EQ(WEXITSTATUS(rc), 0) << out;
  CurlReply r;
  const size_t end = out.find("\r\n\r\n");
  r.head = out.substr(0, end);
  if (end != std::string::npos) r.body = out.substr(end + 4);
  if (out.size() > 12) r.status = std::atoi(out.substr(9, 3).c_str());
  return r;
}

}  // namespace vellicor::oneport::testutil
