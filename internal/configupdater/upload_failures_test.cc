#include "internal/configupdater/upload_failures.h"

#include <gtest/gtest.h>

#include <atomic>

#include "pkg/i15n/test_util.h"

namespace vellicor::configupdater {
namespace {

// Only the client's own refusal of the credential starts a pull; every refusal is logged once.
TEST(UploadFailures, OnlyARejectedCredentialStartsAPull) {
  struct Case {
    const char* name;
    const char* error;
    bool with_function;
    int pulls;
    const char* msg;
  };
  const Case cases[] = {
      {"rejected credential", "server gave unexpected response status 401: no", true, 1,
       "uploader.serviceClient.Attempt error; 401, so calling updateConfig"},
      {"rejected credential, nothing to pull with",
       "server gave unexpected response status 401: no", false, 0,
       "uploader.serviceClient.Attempt error; 401, so calling updateConfig"},
      {"server error", "server gave unexpected response status 500: down", true, 0,
       "uploader.serviceClient.Attempt error"},
      {"401 elsewhere in the text", "proxy said: server gave unexpected response status 401:", true,
       0, "uploader.serviceClient.Attempt error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> pulls{0};
    i15n::testutil::Lines lines;
    std::function<bool()> pull;
    if (c.with_function) {
      pull = [&] {
        ++pulls;
        return true;
      };
    }
    UploadFailures failures(pull);
    failures.Report(lines.Logger(), merrors::New(c.error));
    failures.Wait();
    EXPECT_EQ(pulls.load(), c.pulls);
    const auto got = lines.Get();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find(std::string("\"msg\":\"") + c.msg + "\""), std::string::npos) << got[0];
    EXPECT_NE(got[0].find("\"level\":\"error\""), std::string::npos) << got[0];
  }
}

}  // namespace
}  // namespace vellicor::configupdater
