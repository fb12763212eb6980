#include "internal/httpservice/reply_writer.h"

#include <gtest/gtest.h>

#include "pkg/mhttp/test_util.h"
#include "pkg/mhttp/uniform.h"
#include "product/product.h"

namespace vellicor::httpservice {
namespace {

using mhttp::testutil::RecordingWriter;

// Whatever a handler or an upstream left in the header, the reply goes out with one version
// header of ours and one request id.
TEST(ReplyWriter, ReplyWriterSettlesTheMarksWhenTheHeaderGoesOut) {
  struct Case {
    const char* name;
    std::vector<std::string> ids_set;  // X-Request-Id values the handler left
    bool implicit;                     // the handler only writes
    std::string want_id;
    int want_status;
    // Version header values the handler or an upstream left.
    std::vector<std::string> versions_set = {"0.0.1-upstream", "again"};
  } cases[] = {
      {"none set", {}, false, "req-id", 201},
      {"own id kept", {"upstream-id"}, false, "upstream-id", 201},
      {"first of several", {"one", "two"}, true, "one", 200},
      {"empty own id", {""}, true, "req-id", 200},
      {"one foreign version", {"upstream-id"}, true, "upstream-id", 200, {"0.0.1-upstream"}},
      {"marks already ours", {"req-id"}, false, "req-id", 201, {std::string(product::Version())}},
      {"no version", {}, false, "req-id", 201, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingWriter inner;
    ReplyWriter w(inner, "req-id");
    if (!c.versions_set.empty()) w.Header().SetValues(product::GraffitiHeader(), c.versions_set);
    if (!c.ids_set.empty()) w.Header().SetValues(mhttp::kIDHeader, c.ids_set);
    EXPECT_EQ(w.status(), 0);
    EXPECT_FALSE(w.header_time().has_value());
    if (c.implicit) {
      ASSERT_TRUE(w.Write(mhttp::AsBytes("x")).has_value());
    } else {
      w.WriteHeader(201);
    }
    EXPECT_EQ(w.status(), c.want_status);
    EXPECT_TRUE(w.header_time().has_value());
    ASSERT_NE(inner.header.Values(mhttp::kIDHeader), nullptr);
    EXPECT_EQ(*inner.header.Values(mhttp::kIDHeader), std::vector<std::string>{c.want_id});
    EXPECT_EQ(*inner.header.Values(product::GraffitiHeader()),
              std::vector<std::string>{std::string(product::Version())});
    // Later changes are the handler's own business; the first settlement stands.
    w.WriteHeader(500);
    EXPECT_EQ(w.status(), c.want_status);
  }
}

TEST(ReplyWriter, ReplyWriterPassesInformationalStatusesThrough) {
  RecordingWriter inner;
  ReplyWriter w(inner, "id");
  w.WriteHeader(103);
  EXPECT_EQ(w.status(), 0);
  EXPECT_FALSE(inner.header.Has(mhttp::kIDHeader));
  w.WriteHeader(204);
  EXPECT_EQ(w.status(), 204);
  EXPECT_EQ(inner.header.Get(mhttp::kIDHeader), "id");
}

}  // namespace
}  // namespace vellicor::httpservice
