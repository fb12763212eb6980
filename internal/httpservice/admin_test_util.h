// Test harness of the dashboard routes: a persist directory with a saved settings file, a
// configuration-update callback that applies the update to a saved record and saves it as the
// agent does (a relative CacheDir made absolute first), restart reasons from that record, and
// a served instance over it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/config/test_dir.h"
#include "internal/httpservice/test_util.h"
#include "internal/localaccounts/accounts.h"
#include "pkg/mbase64/base64.h"
#include "pkg/mpath/mfilepath/filepath.h"
#include "product/product.h"

namespace vellicor::httpservice::testutil {

inline std::string BasicAuth(const std::string& login, const std::string& password) {
  return "Authorization: Basic " + mbase64::EncodeStd(login + ":" + password);
}

// A request with a body and its Content-Length.
inline std::string RequestWithBody(const std::string& method, const std::string& target,
                                   const std::vector<std::string>& headers, const std::string& body,
                                   const std::string& host = "agent.test") {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
  for (const std::string& h : headers) r += h + "\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "Connection: close\r\n\r\n" + body;
}

// The bcrypt hash of `password`, as DashboardPassword and account files hold it.
inline std::string Bcrypt(const std::string& password) {
  localaccounts::Account a;
  EXPECT_FALSE(a.SetPassword(password));
  return a.PasswordBcrypt;
}

struct DashboardOptions {
  // Changes to the settings before they are saved and the instance is built.
  std::function<void(config::Config&)> settings;
  // Accounts of the dashboard accounts file; none writes no file.
  std::optional<localaccounts::Accounts> accounts;
  // Changes to the construction record.
  std::function<void(Config&)> service;
  // Files written into the persist directory before the instance is built (name, content).
  std::vector<std::pair<std::string, std::string>> files;
};

class Dashboard {
 public:
  explicit Dashboard(DashboardOptions o = {}) {
    auto c = config::GetConfigAs(dir_.path(), product::DefaultFileName(), false);
    EXPECT_TRUE(c) << c.error().Text();
    if (o.settings) o.settings(*c);
    EXPECT_FALSE(c->Save());
    running_ = c->Clone();
    saved_ = c->Clone();
    if (o.accounts) {
      EXPECT_FALSE(o.accounts->Write(dir_ / product::DefaultDashboardAccountFileName()));
    }
    for (const auto& [name, content] : o.files) dir_.Write(name, content);
    Config sc;
    sc.PersistPath = dir_.path();
    sc.ConfigUpdate = [this](std::function<void(config::Config&)> fn, std::string) {
      std::lock_guard lock(mu_);
      if (before_update_) before_update_(saved_);
      fn(saved_);
      if (saved_.CacheDir.empty()) saved_.CacheDir = ".";
      saved_.CacheDir = mfilepath::JoinPath(running_.PersistPath(), saved_.CacheDir);
      ++updates_;
      return saved_.Save();
    };
    sc.RestartReasons = [this] {
      std::lock_guard lock(mu_);
      return running_.RestartReasons(saved_);
    };
    if (o.service) o.service(sc);
    served_ = std::make_unique<Served>(std::move(sc), running_);
  }

  const config::testing::TestDir& dir() const { return dir_; }
  Served& served() { return *served_; }
  RawReply Do(const std::string& request) { return served_->Do(request); }
  RawReply DoFrom(const std::string& source, const std::string& request) {
    return served_->DoFrom(source, request);
  }
  // Calls of the configuration-update callback so far.
  int updates() {
    std::lock_guard lock(mu_);
    return updates_;
  }
  // Runs on the saved record inside the callback, before the update function: a change that
  // another part of the agent saved after the request had read the settings file.
  void BeforeUpdate(std::function<void(config::Config&)> fn) {
    std::lock_guard lock(mu_);
    before_update_ = std::move(fn);
  }
  // The settings file as it is now.
  config::Config File() {
    auto c = config::GetConfigAs(dir_.path(), product::DefaultFileName(), true);
    EXPECT_TRUE(c) << c.error().Text();
    return c ? *c : config::Config();
  }
  std::string FileText() { return dir_.Read(product::DefaultFileName()); }

 private:
  config::testing::TestDir dir_;
  std::mutex mu_;  // guards the records and counters below
  config::Config running_;
  config::Config saved_;
  int updates_ = 0;
  std::function<void(config::Config&)> before_update_;
  std::unique_ptr<Served> served_;
};

}  // namespace vellicor::httpservice::testutil
