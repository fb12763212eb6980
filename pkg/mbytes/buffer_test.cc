/*
 * Checks that the buffer behaves as a queue of bytes, that closing the wrapper loses nothing, and
 * that MD5String matches known digests.
 */
#include "pkg/mbytes/buffer.h"

#include <gtest/gtest.h>

#include "pkg/mbytes/md5.h"

namespace vellicor::mbytes {
namespace {

// Reads until the first error, which must be ErrEOF. `chunk` must be above zero: an empty read
// succeeds with 0 bytes, so the loop would not end.
std::string ReadAll(mio::Reader& r, size_t chunk) {
  std::string out;
  std::vector<uint8_t> buf(chunk);
  while (true) {
    auto n = r.Read(buf);
    if (!n) {
      EXPECT_TRUE(merrors::Is(n.error(), merrors::ErrEOF)) << n.error().Text();
      return out;
    }
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

TEST(BufferTest, WritesAppendReadsConsume) {
  Buffer b("hello ");
  b.WriteString("world");
  EXPECT_EQ(b.Len(), 11u);
  uint8_t five[5];
  ASSERT_EQ(*b.Read(five), 5u);
  EXPECT_EQ(std::string(five, five + 5), "hello");
  EXPECT_EQ(b.String(), " world");
  EXPECT_EQ(b.Bytes().size(), 6u);
  EXPECT_EQ(*b.Read(std::span<uint8_t>()), 0u) << "empty read of a non-empty buffer";
  // Six bytes in chunks of four come as 4, then 2, then ErrEOF.
  EXPECT_EQ(ReadAll(b, 4), " world");
  EXPECT_EQ(b.Len(), 0u);
  EXPECT_EQ(*b.Read(std::span<uint8_t>()), 0u) << "empty read at the end is not EOF";
  b.WriteString("again");
  b.Truncate(3);
  EXPECT_EQ(b.String(), "aga");
  b.Reset();
  EXPECT_EQ(b.String(), "");
}

TEST(BufferCloseWrapperTest, CloseKeepsContentsAndServesAsBody) {
  BufferCloseWrapper body("payload");
  mio::ReadCloser& rc = body;
  EXPECT_FALSE(rc.Close());
  EXPECT_FALSE(rc.Close());
  EXPECT_EQ(body.String(), "payload");
  // `rc` and `w` are two interfaces of the same buffer, so what is written through one after Close
  // is read through the other.
  mio::Writer& w = body;
  const uint8_t more[] = {'!'};
  EXPECT_EQ(*w.Write(more), 1u);
  EXPECT_EQ(ReadAll(rc, 3), "payload!");
}

TEST(MD5StringTest, KnownDigests) {
  EXPECT_EQ(MD5String(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(MD5String("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(MD5String("The quick brown fox jumps over the lazy dog"),
            "9e107d9d372bb6826bd81d3542a419d6");
  // The explicit length keeps the leading zero byte in the string.
  EXPECT_EQ(MD5String(std::string("\x00\xff", 2)), "d07d34efac6328007ad67c7e0a985e00");
}

}  // namespace
}  // namespace vellicor::mbytes
