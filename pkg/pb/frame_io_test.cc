/*
 * Runs FrameReader over an in-memory connection that limits how many bytes each read returns. The
 * tests build streams from Frame and Body, then compare the bodies that Next returns, the number
 * of reads it took, or the text of its error. No socket or second thread is involved, so the read
 * sizes, and with them the read count, are the same on each run.
 */
#include "pkg/pb/frame_io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pkg/pb/wire.h"

namespace vellicor::pb {
namespace {

// Hands out a byte stream in reads of at most `max_read` bytes, then EOF; counts the reads.
class StreamConn : public mnet::Conn {
 public:
  StreamConn(std::string data, size_t max_read) : data_(std::move(data)), max_read_(max_read) {}
  merrors::Result<size_t> Read(std::span<uint8_t> buf) override {
    // Counted before the checks below, so a read that meets the end of the stream counts too.
    ++reads_;
    if (buf.empty()) return 0;
    if (pos_ == data_.size()) return merrors::Fail(merrors::ErrEOF);
    const size_t n = std::min({buf.size(), data_.size() - pos_, max_read_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  merrors::Result<size_t> Write(mnet::ConstBytes buf) override { return buf.size(); }
  merrors::Result<size_t> Writev(std::span<const mnet::ConstBytes>) override { return 0; }
  merrors::Error SetReadDeadline(mnet::TimePoint) override { return {}; }
  merrors::Error SetWriteDeadline(mnet::TimePoint) override { return {}; }
  merrors::Error Close() override { return {}; }
  merrors::Error CloseWrite() override { return {}; }
  std::string LocalAddr() const override { return "a"; }
  std::string RemoteAddr() const override { return "b"; }
  int reads() const { return reads_; }

 private:
  const std::string data_;
  const size_t max_read_;
  size_t pos_ = 0;
  int reads_ = 0;
};

std::string Frame(const std::string& body) {
  auto h = EncodeFrameHeader(static_cast<uint32_t>(body.size()));
  return std::string(h.begin(), h.end()) + body;
}

// Byte i is seed + 7 * i modulo 256, so 'a' gives 97, 104, 111. Neighbouring bytes differ, which
// makes a body shifted by one byte compare unequal.
std::string Body(size_t size, char seed) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + i * 7);
  return out;
}

// Every frame comes out whole and in order however the stream is cut into reads, around the
// buffer's edge and past it (a frame larger than the buffer, frames that straddle its end).
TEST(FrameReaderTest, FramesComeOutWholeHoweverTheStreamIsCut) {
  constexpr size_t kBuf = FrameReader::kBufferSize;
  // With its 4-byte header, the kBuf - 4 body fills the buffer exactly. kBuf is the largest body
  // served from the buffer and kBuf + 1 the smallest assembled outside it. The 2 MiB body passes
  // the 1 MiB first step, so its memory has to grow. The last two frames take 65600 bytes each,
  // 131200 together, more than the buffer's 131072.
  const std::vector<std::string> bodies = {
      Body(0, 'a'),       Body(1, 'b'),        Body(100, 'c'),        Body(kBuf - 4, 'd'),
      Body(kBuf, 'e'),    Body(kBuf + 1, 'f'), Body(65536 + 60, 'g'), Body(3 * kBuf + 5, 'h'),
      Body(2 << 20, 'i'), Body(7, 'j'),        Body(65536 + 60, 'k'), Body(65536 + 60, 'l'),
  };
  std::string stream;
  for (const auto& b : bodies) stream += Frame(b);
  // Reads of 1 and 3 bytes cut even the 4-byte length word; SIZE_MAX leaves the reader's free
  // buffer space as the limit.
  for (size_t max_read : {size_t{1}, size_t{3}, size_t{4093}, size_t{65536}, SIZE_MAX}) {
    SCOPED_TRACE(max_read);
    StreamConn conn(stream, max_read);
    FrameReader reader(conn, kMaxReplyFrameSize);
    for (size_t i = 0; i < bodies.size(); ++i) {
      auto body = reader.Next();
      ASSERT_TRUE(body.has_value()) << i << ": " << body.error().Text();
      ASSERT_EQ(std::string(body->begin(), body->end()), bodies[i]) << i;
    }
    auto end = reader.Next();
    ASSERT_FALSE(end.has_value());
    // The stream ends between frames, so this must be the plain EOF, not the unexpected one.
    EXPECT_EQ(end.error(), merrors::ErrEOF);
  }
}

// Small frames that arrive together are read together: a read each, not two per frame.
TEST(FrameReaderTest, FramesThatArriveTogetherTakeOneRead) {
  std::string stream;
  for (int i = 0; i < 50; ++i) stream += Frame(Body(40, static_cast<char>(i)));
  StreamConn conn(stream, SIZE_MAX);
  FrameReader reader(conn, kMaxReplyFrameSize);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(reader.Next().has_value()) << i;
  // The 50 frames take 44 bytes each, 2200 in all, so the first read buffers the whole stream. A
  // further Next would add a read to find the end.
  EXPECT_EQ(conn.reads(), 1);
}

TEST(FrameReaderTest, CutStreamsAndRefusedLengths) {
  const std::string full = Frame(Body(300, 'x'));
  const auto huge = EncodeFrameHeader(kMaxReplyFrameSize + 1);
  // The cuts leave 2 of the 4 length bytes, then 96 of 300 body bytes, then 131078 of 262144, the
  // last on the path for frames larger than the buffer. The refused length is one above the limit.
  struct Case {
    std::string name;
    std::string stream;
    std::string want;  // the error's text
  } cases[] = {
      {"nothing", "", "EOF"},
      {"inside the length word", full.substr(0, 2), "unexpected EOF"},
      {"inside the body", full.substr(0, 100), "unexpected EOF"},
      {"inside a body larger than the buffer",
       Frame(Body(FrameReader::kBufferSize * 2, 'y')).substr(0, FrameReader::kBufferSize + 10),
       "unexpected EOF"},
      {"length above the limit", std::string(huge.begin(), huge.end()) + "xxxx",
       "size 67108865 is > max size 67108864"},
  };
  for (const Case& c : cases) {
    // Reads of 7 bytes bring the length word in together with the first 3 bytes after it, so the
    // oversized body starts with bytes already buffered.
    StreamConn conn(c.stream, 7);
    FrameReader reader(conn, kMaxReplyFrameSize);
    auto body = reader.Next();
    ASSERT_FALSE(body.has_value()) << c.name;
    EXPECT_EQ(body.error().Text(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace vellicor::pb
