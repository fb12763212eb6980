/*
 * Runs a service from start to stop and lets a director act as one. RunService waits for an
 * interrupt between Start and Stop and, when a notify socket is set, reports both ends through
 * Notify. The adapter runs the director on its own thread; executed_ ends the shutdown offer made
 * by Stop, and errs_ hands the error list over to it.
 */
#include "internal/utils/service.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "internal/utils/log.h"
#include "pkg/mconc/select.h"
#include "rollcall/shutdown.h"

namespace vellicor::utils {

ServiceAdapter::~ServiceAdapter() {
  if (task_.joinable()) task_.join();
}

merrors::Error ServiceAdapter::Start() {
  task_ = std::thread([this] {
    std::vector<merrors::Error> list = director_->Execute();
    // Must come before the send. If the director ends by itself, Stop may be waiting in SendOr,
    // and it turns to receiving only once this event ends the offer; in the other order both sides
    // would wait.
    executed_.Set();
    errs_.Send(std::move(list));
  });
  return {};
}

merrors::Error ServiceAdapter::Stop() {
  // The offer stands only while the director runs.
  (void)shutdown_.SendOr(std::make_shared<rollcall::DefaultSignal>(SIGINT), executed_);
  // Waits for the one list that the task sends, so Stop needs a Start before it.
  std::optional<std::vector<merrors::Error>> list = errs_.Recv();
  if (task_.joinable()) task_.join();
  if (!list || list->empty()) return {};
  const merrors::Error failed = merrors::New("run execute failed");
  Log(*mlog::StdoutOutput(), "failure running orvix-vellicor service", failed,
      {"run err", list->back().Text()});
  return failed;
}

merrors::Error Notify(const std::string& address, const std::string& message) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // One byte of sun_path must stay free, so that a path keeps a zero byte from addr{} after it.
  if (address.empty() || address.size() >= sizeof(addr.sun_path)) {
    return merrors::Errorf("unusable notify socket address {}", address);
  }
  std::memcpy(addr.sun_path, address.data(), address.size());
  if (address[0] == '@') addr.sun_path[0] = '\0';
  // Counts just the bytes of the name, because in the abstract namespace trailing zeros would
  // belong to it: "@ab" gives the offset plus 3.
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return merrors::SysError("socket", address, errno);
  const ssize_t n = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&addr), len);
  // Saved first, as close may change errno.
  const int send_errno = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(message.size())) {
    return merrors::SysError("sendto", address, send_errno);
  }
  return {};
}

merrors::Error RunService(Service& service) {
  // Taken before Start, so an interrupt that comes early is not missed.
  rollcall::SignalChan interrupt = rollcall::NewDefaultShutdownSignal();
  const char* env = std::getenv("NOTIFY_SOCKET");
  const std::string notify = env ? env : "";
  if (!notify.empty()) {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return merrors::SysError("readlink", "/proc/self/exe", ec.value());
    // Done before Init, so relative paths used from there on start at the executable's directory.
    if (::chdir(exe.parent_path().c_str()) != 0) {
      return merrors::SysError("chdir", exe.parent_path().string(), errno);
    }
  }
  if (merrors::Error err = service.Init()) return err;
  if (merrors::Error err = service.Start()) return err;
  if (!notify.empty()) {
    // The service already runs here, so it is stopped before the error of the report is returned.
    if (merrors::Error err = Notify(notify, "READY=1")) {
      (void)service.Stop();
      return err;
    }
  }
  (void)interrupt.Recv();
  // A failed report is ignored, since the stop must go ahead anyway.
  if (!notify.empty()) (void)Notify(notify, "STOPPING=1");
  return service.Stop();
}

}  // namespace vellicor::utils
