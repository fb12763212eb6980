#include "internal/httpservice/gunzip.h"

#include <cstring>

#include "pkg/mio/bytes_reader.h"

namespace vellicor::httpservice {

namespace {
constexpr size_t kInPiece = 32 << 10;
constexpr size_t kOutPiece = 64 << 10;
}  // namespace

GunzipReader::GunzipReader(mhttp::BodyPtr body)
    : body_(std::move(body)), in_(kInPiece), out_(kOutPiece) {
  // 16 + 15: a gzip wrapper only, the largest window.
  ready_ = inflateInit2(&z_, 16 + 15) == Z_OK && inflateGetHeader(&z_, &head_) == Z_OK;
  if (!ready_) err_ = merrors::New("gzip: cannot start decoding");
}

GunzipReader::~GunzipReader() {
  if (ready_) inflateEnd(&z_);
}

void GunzipReader::Fill() {
  while (out_pos_ == out_len_ && !end_ && !err_) {
    if (z_.avail_in == 0) {
      auto n = body_ ? body_->Read(in_) : merrors::Result<size_t>(merrors::Fail(merrors::ErrEOF));
      if (!n) {
        if (!merrors::Is(n.error(), merrors::ErrEOF)) {
          err_ = n.error();
        } else {
          // Nothing at all is the plain end of the data; anything short of a whole member is not.
          err_ = z_.total_in == 0 ? merrors::ErrEOF : merrors::ErrUnexpectedEOF;
        }
        return;
      }
      z_.next_in = in_.data();
      z_.avail_in = static_cast<uInt>(*n);
      if (*n == 0) continue;
    }
    z_.next_out = out_.data();
    z_.avail_out = static_cast<uInt>(out_.size());
    const int rc = inflate(&z_, Z_NO_FLUSH);
    out_pos_ = 0;
    out_len_ = out_.size() - z_.avail_out;
    if (rc == Z_STREAM_END) {
      end_ = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      if (head_.done != 1) {
        err_ = merrors::New("gzip: bad header");
      } else if (z_.msg && std::strstr(z_.msg, "check")) {
        err_ = merrors::New("gzip: checksum mismatch");
      } else {
        err_ = merrors::New("gzip: corrupt compressed data");
      }
    }
  }
}

merrors::Error GunzipReader::ReadHeader() {
  while (head_.done != 1 && !err_ && !end_) {
    Fill();
    if (out_pos_ < out_len_) break;  // output only follows a whole header
  }
  if (head_.done == 1) return {};
  if (merrors::Is(err_, merrors::ErrEOF) || merrors::Is(err_, merrors::ErrUnexpectedEOF)) {
    return err_;
  }
  return merrors::New("gzip: bad header");
}

merrors::Result<size_t> GunzipReader::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  Fill();
  if (out_pos_ < out_len_) {
    const size_t n = std::min(buf.size(), out_len_ - out_pos_);
    std::memcpy(buf.data(), out_.data() + out_pos_, n);
    out_pos_ += n;
    return n;
  }
  if (end_) return merrors::Fail(merrors::ErrEOF);
  // The end of the data inside a member is a cut stream, not the end of the decoded bytes.
  if (merrors::Is(err_, merrors::ErrEOF)) return merrors::Fail(merrors::ErrUnexpectedEOF);
  return merrors::Fail(err_);
}

merrors::Error GunzipReader::Close() { return body_ ? body_->Close() : merrors::Error(); }

std::optional<std::string> Gunzip(const std::string& bytes, std::string& error) {
  GunzipReader reader(std::make_shared<mio::BytesReader>(bytes));
  if (merrors::Error err = reader.ReadHeader()) {
    error = err.Text();
    return std::nullopt;
  }
  std::string out;
  // On the heap: callers run on tasks with small stacks.
  std::vector<uint8_t> buf(kOutPiece);
  for (;;) {
    auto n = reader.Read(buf);
    if (!n) {
      if (merrors::Is(n.error(), merrors::ErrEOF)) return out;
      error = n.error().Text();
      return std::nullopt;
    }
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

}  // namespace vellicor::httpservice
