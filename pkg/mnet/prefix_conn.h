// PrefixConn: a connection whose first bytes were already read by a sniffer (to tell TLS from
// plain HTTP, say). Reads return those bytes first, then continue on the wrapped connection;
// everything else goes straight to it.
//
// Thread-safety: as Conn; the prefix is consumed by the one reader.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/mconc/mutex.h"
#include "pkg/mnet/conn.h"

namespace vellicor::mnet {

class PrefixConn : public Conn {
 public:
  PrefixConn(std::shared_ptr<Conn> inner, std::vector<uint8_t> prefix);

  Result<size_t> Read(std::span<uint8_t> buf) override EXCLUDES(mu_);
  Result<size_t> Write(ConstBytes buf) override { return inner_->Write(buf); }
  Result<size_t> Writev(std::span<const ConstBytes> bufs) override { return inner_->Writev(bufs); }
  Result<size_t> TryWritev(std::span<const ConstBytes> bufs) override {
    return inner_->TryWritev(bufs);
  }
  void OnWritable(std::function<void()> ready) override { inner_->OnWritable(std::move(ready)); }
  Error SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }
  Error Close() override { return inner_->Close(); }
  Error CloseWrite() override { return inner_->CloseWrite(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  TcpConn* Socket() override { return inner_->Socket(); }
  TcpConn* PlainSocket() override { return inner_->PlainSocket(); }
  void OnReadable(std::function<void()> ready) override EXCLUDES(mu_);

  const std::shared_ptr<Conn>& inner() const { return inner_; }

 private:
  std::shared_ptr<Conn> inner_;
  // Guards prefix_ and pos_, so that a stray second reader cannot tear them.
  mconc::Mutex mu_;
  std::vector<uint8_t> prefix_ GUARDED_BY(mu_);
  size_t pos_ GUARDED_BY(mu_) = 0;
};

}  // namespace vellicor::mnet
