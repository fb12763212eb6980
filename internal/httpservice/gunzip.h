// GunzipReader: the decoded bytes of a gzip-encoded body, read as they stream.
//
// ReadHeader reads until the gzip header is through; its error is what a reply whose encoding
// cannot be decoded is refused with: "EOF" for an empty body, "unexpected EOF" for a cut one,
// "gzip: bad header" for anything else. Read then gives the decoded bytes and ErrEOF at the
// end of the (first) gzip member; a body that ends early reads "unexpected EOF", a broken one
// "gzip: corrupt compressed data" or "gzip: checksum mismatch". Close closes the wrapped body.
// Used by one task at a time.
#pragma once

#include <zlib.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/mhttp/message.h"

namespace vellicor::httpservice {

class GunzipReader : public mhttp::ReadCloser {
 public:
  explicit GunzipReader(mhttp::BodyPtr body);
  ~GunzipReader() override;
  GunzipReader(const GunzipReader&) = delete;
  GunzipReader& operator=(const GunzipReader&) = delete;

  merrors::Error ReadHeader();
  merrors::Result<size_t> Read(std::span<uint8_t> buf) override;
  merrors::Error Close() override;

 private:
  // Decodes until output is pending, the member ended or a failure was kept.
  void Fill();

  mhttp::BodyPtr body_;
  z_stream z_{};
  gz_header head_{};
  bool ready_ = false;  // inflateInit2 succeeded
  std::vector<uint8_t> in_;
  std::vector<uint8_t> out_;
  size_t out_pos_ = 0, out_len_ = 0;
  bool end_ = false;
  merrors::Error err_;
};

// `bytes` decoded whole; none, with the failure's text in `error`, when they are not a whole
// gzip stream.
std::optional<std::string> Gunzip(const std::string& bytes, std::string& error);

}  // namespace vellicor::httpservice
