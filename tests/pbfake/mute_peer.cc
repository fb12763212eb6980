/*
 * Accepts loopback connections on one thread and parks them in conns_, sending nothing beyond an
 * optional preamble answer. Closing the listener makes Accept fail and ends the thread, so the
 * destructor can join it and then walk conns_ without the lock.
 */
#include "tests/pbfake/mute_peer.h"

#include "pkg/pb/wire.h"

namespace vellicor::pbfake {

std::string PreambleOK() {
  const pb::Preamble reply = pb::EncodePreambleReply("OK");
  return std::string(reinterpret_cast<const char*>(reply.data()), reply.size());
}

MutePeer::MutePeer(std::string answer) : answer_(std::move(answer)) {
  auto listener = mnet::Listen("127.0.0.1:0");
  if (!listener) return;
  listener_ = *listener;
  thread_ = std::thread([this] {
    for (;;) {
      auto conn = listener_->Accept();
      if (!conn) return;
      if (!answer_.empty()) {
        pb::Preamble preamble;
        // A peer that fails to send a whole preamble is not kept.
        if (mnet::ReadFull(**conn, preamble)) continue;
        (*conn)->WriteString(answer_);
      }
      std::lock_guard lock(mu_);
      conns_.push_back(*conn);
    }
  });
}

MutePeer::~MutePeer() {
  if (listener_) listener_->Close();
  if (thread_.joinable()) thread_.join();
  for (auto& c : conns_) c->Close();
}

std::string MutePeer::Addr() const { return listener_ ? listener_->Addr() : ""; }

}  // namespace vellicor::pbfake
