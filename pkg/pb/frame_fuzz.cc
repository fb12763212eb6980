// Feeds arbitrary bytes to the frame reader and the segment decoder as a peer's stream would
// arrive, and checks that whatever decodes re-encodes to a segment that decodes the same.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "pkg/mnet/conn.h"
#include "pkg/pb/CacheServer/cacheserver.pb.h"
#include "pkg/pb/Rpc/rpc.pb.h"
#include "pkg/pb/codec.h"
#include "pkg/pb/frame_io.h"
#include "pkg/pb/wire.h"

namespace vellicor::pb {
namespace {

namespace gpb = google::protobuf;

// A read-only connection over the fuzzer's bytes that hands them out in uneven reads, so the
// frame reader's partial reads and buffer growth are exercised too.
class BytesConn : public mnet::Conn {
 public:
  BytesConn(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  merrors::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return 0;
    if (pos_ == size_) return merrors::Fail(merrors::ErrEOF);
    const size_t n = std::min({buf.size(), size_ - pos_, size_t{1} + (reads_++ * 7919) % 5000});
    std::copy_n(data_ + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  merrors::Result<size_t> Write(mnet::ConstBytes buf) override { return buf.size(); }
  merrors::Result<size_t> Writev(std::span<const mnet::ConstBytes> bufs) override { return 0; }
  merrors::Error SetReadDeadline(mnet::TimePoint) override { return {}; }
  merrors::Error SetWriteDeadline(mnet::TimePoint) override { return {}; }
  merrors::Error Close() override { return {}; }
  merrors::Error CloseWrite() override { return {}; }
  std::string LocalAddr() const override { return "fuzz"; }
  std::string RemoteAddr() const override { return "fuzz"; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  size_t reads_ = 0;
};

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckSegment(const Rpc::Segment& segment) {
  if (!segment.has_payload()) return;
  // Unpack by the name the URL gives, as a client expecting that message would.
  const auto* type = gpb::DescriptorPool::generated_pool()->FindMessageTypeByName(
      std::string(TypeNameOfURL(segment.payload().type_url())));
  if (!type) return;
  std::unique_ptr<gpb::Message> message(
      gpb::MessageFactory::generated_factory()->GetPrototype(type)->New());
  if (UnpackPayload(segment, message.get())) return;
  auto body = EncodeSegment(segment.id(), *message, segment.continues());
  if (!body) return;  // text that is not UTF-8 is refused, never sent
  Rpc::Segment again;
  Check(!DecodeSegment(Bytes(*body), &again));
  Check(again.id() == segment.id() && again.continues() == segment.continues());
  Check(again.payload().type_url() == TypeURL(*message));
  std::unique_ptr<gpb::Message> back(message->New());
  Check(!UnpackPayload(again, back.get()));
  Check(back->SerializeAsString() == message->SerializeAsString());
}

}  // namespace
}  // namespace vellicor::pb

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The runtime logs every invalid UTF-8 text it parses; the fuzzer finds plenty.
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vellicor::pb;
  BytesConn conn(data, size);
  std::string body;
  // The client's looser bound on the first frame, the server's on the rest.
  for (uint32_t max = kMaxReplyFrameSize; !ReadFrame(conn, max, &body); max = kMaxFrameSize) {
    Rpc::Segment segment;
    if (DecodeSegment(Bytes(body), &segment)) continue;
    CheckSegment(segment);
  }
  return 0;
}
