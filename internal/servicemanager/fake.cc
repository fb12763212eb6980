/*
 * Implements the fake's handles, which hold no service state of their own but read and change the
 * one FakeServiceManager they refer to. An operation on a handle first goes through Call, which
 * records it and may return a scripted failure; only then does it check and change the state.
 * State and call record therefore carry over from one connection to the next, and the fake must
 * outlive its connectors and handles.
 */
#include "internal/servicemanager/fake.h"

namespace vellicor::servicemanager {

// The configuration is a copy, so it stays valid after Delete has emptied the registration.
class FakeServiceHandle : public Service {
 public:
  FakeServiceHandle(FakeServiceManager& m, ServiceConfig config)
      : m_(m), config_(std::move(config)) {}

  merrors::Error Start() override {
    if (auto err = m_.Call("start")) return err;
    if (!m_.registered_) return merrors::New("the service has been marked for deletion");
    if (m_.running_) return merrors::New("an instance of the service is already running");
    // Set before the hook runs, so a hook that asks the fake sees the service as running.
    m_.running_ = true;
    if (m_.on_start_) m_.on_start_(config_);
    return {};
  }
  merrors::Error Stop() override {
    if (auto err = m_.Call("stop")) return err;
    if (!m_.running_) return merrors::New("the service has not been started");
    m_.running_ = false;
    return {};
  }
  merrors::Result<ServiceState> Query() override {
    if (auto err = m_.Call("query")) return merrors::Fail(err);
    // Scripted states are used up first and leave running_ alone. After a stop with kStopPending
    // scripted, the first query gives kStopPending and the second kStopped.
    if (!m_.states_.empty()) {
      ServiceState s = m_.states_.front();
      m_.states_.pop_front();
      return s;
    }
    return m_.running_ ? ServiceState::kRunning : ServiceState::kStopped;
  }
  merrors::Error Delete() override {
    if (auto err = m_.Call("delete")) return err;
    if (!m_.registered_) return merrors::New("the service has been marked for deletion");
    // running_ is kept: a service deleted while running can still be stopped, but a new start is
    // refused.
    m_.registered_.reset();
    return {};
  }
  merrors::Error Close() override { return m_.Call("close"); }

 private:
  FakeServiceManager& m_;
  ServiceConfig config_;
};

class FakeManagerHandle : public ServiceManager {
 public:
  explicit FakeManagerHandle(FakeServiceManager& m) : m_(m) {}

  merrors::Result<std::unique_ptr<Service>> Open(const std::string& name) override {
    if (auto err = m_.Call("open")) return merrors::Fail(err);
    if (!m_.registered_ || m_.registered_->name != name) {
      return merrors::Fail(
          merrors::New("the specified service does not exist as an installed service"));
    }
    return std::make_unique<FakeServiceHandle>(m_, *m_.registered_);
  }
  merrors::Result<std::unique_ptr<Service>> Create(const ServiceConfig& config) override {
    if (auto err = m_.Call("create")) return merrors::Fail(err);
    if (m_.registered_) return merrors::Fail(merrors::New("the specified service already exists"));
    m_.registered_ = config;
    // Needed because Delete may have left the flag set by an earlier registration.
    m_.running_ = false;
    return std::make_unique<FakeServiceHandle>(m_, config);
  }
  merrors::Error RegisterLogSource(const std::string&) override {
    if (auto err = m_.Call("register-source")) return err;
    // One flag serves for all names, as the name argument is ignored.
    if (m_.log_source_) return merrors::New("registry key already exists");
    m_.log_source_ = true;
    return {};
  }
  merrors::Error RemoveLogSource(const std::string&) override {
    if (auto err = m_.Call("remove-source")) return err;
    if (!m_.log_source_) return merrors::New("registry key does not exist");
    m_.log_source_ = false;
    return {};
  }
  merrors::Error Disconnect() override { return m_.Call("disconnect"); }

 private:
  FakeServiceManager& m_;
};

merrors::Error FakeServiceManager::Call(const std::string& op) {
  // Recorded before the lookup, so failed operations appear in the record too.
  calls_.push_back(op);
  auto it = fail_.find(op);
  return it == fail_.end() ? merrors::Error() : it->second;
}

void FakeServiceManager::Register(ServiceConfig config, bool running) {
  registered_ = std::move(config);
  running_ = running;
  // The log source is set as well, so a later RemoveLogSource succeeds. Nothing is added to the
  // call record.
  log_source_ = true;
}

Connector FakeServiceManager::connector() {
  return [this]() -> merrors::Result<std::unique_ptr<ServiceManager>> {
    if (auto err = Call("connect")) return merrors::Fail(err);
    return std::make_unique<FakeManagerHandle>(*this);
  };
}

Connector NoServiceManager() {
  return []() -> merrors::Result<std::unique_ptr<ServiceManager>> {
    return merrors::Fail(merrors::New("no service manager is available on this machine"));
  };
}

}  // namespace vellicor::servicemanager
