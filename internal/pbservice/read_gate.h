// GatedConn: the transport of a served connection with its read gate, and BytesWaiting, which
// tells a reader whether bytes have arrived that it may read now.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "pkg/mconc/clock.h"
#include "pkg/mconc/mutex.h"
#include "pkg/merrors/error.h"
#include "pkg/mnet/conn.h"

namespace vellicor::pbservice {

// The transport of a served connection, with a read gate: while the gate is shut (the
// connection's replies are backed up and its gets wait parked) the reader's wait for the peer's
// next bytes is held back and BytesWaiting says none are there, so the reader stops reading and
// TCP pushes back on the peer; opening the gate arms the wait it held back. Everything else goes
// straight to the wrapped connection.
class GatedConn final : public mnet::Conn {
 public:
  explicit GatedConn(std::shared_ptr<mnet::Conn> inner) : inner_(std::move(inner)) {}

  merrors::Result<size_t> Read(std::span<uint8_t> buf) override { return inner_->Read(buf); }
  merrors::Result<size_t> Write(mnet::ConstBytes buf) override { return inner_->Write(buf); }
  merrors::Result<size_t> Writev(std::span<const mnet::ConstBytes> bufs) override {
    return inner_->Writev(bufs);
  }
  merrors::Result<size_t> TryWritev(std::span<const mnet::ConstBytes> bufs) override {
    return inner_->TryWritev(bufs);
  }
  void OnWritable(std::function<void()> ready) override { inner_->OnWritable(std::move(ready)); }
  merrors::Error SetReadDeadline(mconc::TimePoint t) override { return inner_->SetReadDeadline(t); }
  merrors::Error SetWriteDeadline(mconc::TimePoint t) override {
    return inner_->SetWriteDeadline(t);
  }
  // Closes the wrapped connection; a wait held back by the gate goes on, to find it closed.
  merrors::Error Close() override;
  merrors::Error CloseWrite() override { return inner_->CloseWrite(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  mnet::TcpConn* Socket() override { return inner_->Socket(); }
  // None while shut: a reader that would wait on the socket itself for the next bytes (rather
  // than through OnReadable) finds no socket to wait on.
  mnet::TcpConn* PlainSocket() override { return shut() ? nullptr : inner_->PlainSocket(); }
  void OnReadable(std::function<void()> ready) override;

  // Shuts the gate (`shut`) or opens it, as the connection's decision number `seq` says. The
  // connection numbers its decisions under its own lock but applies them after letting go of it,
  // so two may arrive here in the other order: one numbered below the last applied is stale and
  // changes nothing. A closed gate stays open.
  void Set(bool shut, uint64_t seq);
  bool shut() const { return shut_.load(std::memory_order_relaxed); }
  const std::shared_ptr<mnet::Conn>& inner() const { return inner_; }

 private:
  const std::shared_ptr<mnet::Conn> inner_;
  mconc::Mutex mu_;  // guards held_, seq_, closed_ and shut_'s changes; nothing is called under it
  std::atomic<bool> shut_{false};
  std::function<void()> held_ GUARDED_BY(mu_);  // the reader's wait, held back while shut
  uint64_t seq_ GUARDED_BY(mu_) = 0;            // of the last decision applied
  bool closed_ GUARDED_BY(mu_) = false;
};

// True when bytes have arrived on the connection's socket and not been read yet; false when
// none have, the connection's read gate is shut (GatedConn) or it has no socket to ask. Bytes that
// a TLS layer already holds decrypted are not seen.
bool BytesWaiting(mnet::Conn& conn);

}  // namespace vellicor::pbservice
