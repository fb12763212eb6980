/*
 * Runs the download against a fake agent service, with a real client and real files in a directory
 * made for each test. Make returns a download that would succeed, and the tests then change one
 * part of it or of the service. Outcomes are read from the installed file, the leftovers, the two
 * callback lists, the log text and the requests the fake recorded. What the callbacks and the log
 * collect is guarded by mutexes, because one test runs two downloads at once.
 */
#include "internal/agent/next_version.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "internal/httpservice/digest_hasher.h"
#include "pkg/mhttp/client.h"
#include "pkg/mhttp/request_context.h"
#include "pkg/mhttp/request_logger.h"
#include "pkg/mhttp/uniform.h"
#include "product/agent_http.h"
#include "product/product.h"
#include "tests/fakes/agent_service/agent_service.h"

namespace vellicor::agent {
namespace {

namespace fs = std::filesystem;
using fakes::agentsvc::FakeAgentService;
using fakes::agentsvc::Route;

// Uses the same hasher as the download, so the tests check that the digests are compared, not that
// SHA-256 itself is right.
std::string Sha256Hex(const std::string& bytes) {
  auto h = httpservice::NewSHA256Hasher();
  h->Write(mstrings::AsBytes(bytes));
  return mcache::HexString(h->Sum(""));
}

// Lines of the request log and of the download's own logger.
struct Lines {
  std::mutex mu;
  std::vector<std::string> all;
  mlog::Logger Logger() {
    // The sink keeps a pointer to this object, so Lines must outlive the loggers made from it. The
    // fixture declares it before the client, which is therefore destroyed first.
    return mlog::Logger(mlog::NewWriterSink(mlog::FuncOutput([this](std::string_view l) {
                                              std::lock_guard lock(mu);
                                              all.emplace_back(l);
                                            }),
                                            std::make_shared<mlog::LevelSwitch>()));
  }
  std::string Joined() {
    std::lock_guard lock(mu);
    std::string s;
    for (const auto& l : all) s += l;
    return s;
  }
};

class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest()
      : fake_(fakes::agentsvc::Options{.expect_version = std::string(product::Version())}) {
    // The process id and the test name keep tests running in parallel apart; the removal below
    // clears what an earlier run with the same id left.
    dir_ = fs::temp_directory_path() /
           ("next-version-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
    mctx::Context ctx = mhttp::ContextWithURL(mctx::Context::Background(), fake_.URL());
    ctx = product::WithAgentUniform(ctx);
    ctx = mhttp::ContextWithAttemptHeaderFn(ctx, [] {
      mhttp::Header h;
      h.Set("Authorization", "fake-org-token-1");
      return h;
    });
    ctx = mhttp::ContextWithHTTPLogger(ctx, mhttp::NewLogger(lines_.Logger(), "request", nullptr));
    // Atomic, as downloads on two threads may add to it together.
    ctx = mhttp::ContextWithAddBytesInFn(ctx, [this](double n) { bytes_in_ += n; });
    // More than one attempt is allowed here, so the single requests the tests count do not come
    // from this limit.
    mhttp::ClientConfig cc{.Attempts = 3, .Timeout = std::chrono::seconds(10)};
    client_ = mhttp::NewClient(ctx, &cc);
  }
  ~DownloadTest() override { fs::remove_all(dir_); }

  VersionDownload Make(const std::string& sha256) {
    VersionDownload d;
    d.logger = lines_.Logger();
    d.next = {"9.9.9", sha256};
    d.client = client_;
    d.address =
        fake_.URL() + "/api/v1/orgs/fake-org/vellicors/fake-agent-id/download?target_os=linux";
    d.persist_dir = dir_.string();
    // Lies inside the persist directory, which keeps the final rename within one file system.
    d.binary_dir = (dir_ / "bin").string();
    d.completed = [this](const std::string& v) {
      std::lock_guard lock(mu_);
      completed_.push_back(v);
    };
    d.rejected = [this](const NextVersion& n) {
      std::lock_guard lock(mu_);
      rejected_.push_back(n);
    };
    return d;
  }
  fs::path Next() const { return dir_ / "bin" / NextExecutableName(); }
  // Files other than bin/ in the persist directory: temporary files left behind.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> out;
    // Not recursive: temporary files are made directly in this directory, beside bin.
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename() != "bin") out.push_back(e.path().filename().string());
    }
    return out;
  }
  std::vector<std::string> Completed() {
    std::lock_guard lock(mu_);
    return completed_;
  }

  FakeAgentService fake_;
  Lines lines_;
  fs::path dir_;
  std::shared_ptr<mhttp::Client> client_;
  std::atomic<double> bytes_in_{0};
  std::mutex mu_;
  std::vector<std::string> completed_;
  std::vector<NextVersion> rejected_;
};

// A file that cannot be opened reads as empty, so comparing it with the expected content fails.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(DownloadTest, MatchingFileIsInstalledExecutableWithOneCompletion) {
  // 200006 bytes exceed three pieces of 64 KiB (196608), so the body takes at least four reads.
  const std::string exe = std::string(200000, 'x') + "marker";
  fake_.SetDownload(exe);
  // An older file at the target makes this a replacement as well as an install.
  std::ofstream(Next()) << "older next";
  downloadVersionExecutable(Make(Sha256Hex(exe)));
  EXPECT_EQ(ReadFile(Next()), exe);
  struct stat st {};
  ASSERT_EQ(::stat(Next().c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions. The temporary file starts at
  // 0600, so this shows that the chmod took place.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(Completed(), std::vector<std::string>{"9.9.9"});
  EXPECT_TRUE(Leftovers().empty());
  // Only body bytes count, here 200006, not the response headers.
  EXPECT_EQ(bytes_in_.load(), static_cast<double>(exe.size()));

  auto reqs = fake_.Requests(Route::kDownload);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].headers.Get("Authorization"), "fake-org-token-1");
  EXPECT_EQ(reqs[0].headers.Get("Content-Length"), "0");
  EXPECT_FALSE(reqs[0].headers.Get("X-Request-Id").empty());
  EXPECT_TRUE(fake_.Violations().empty());
}

TEST_F(DownloadTest, FailuresLeaveNothing) {
  const std::string exe = "the served executable";
  struct Case {
    std::string name;
    std::function<void(FakeAgentService&, VersionDownload&)> setup;
    std::string logged;
  };
  // The cases stop the download at different steps: the digest check, the status check, the
  // reading of the body and the final rename.
  const Case cases[] = {
      {"wrong digest",
       [](FakeAgentService&, VersionDownload& d) { d.next.sha256 = std::string(64, 'a'); },
       "digest mismatch for version 9.9.9: got "},
      {"404",
       [](FakeAgentService& f, VersionDownload&) { f.Fail(Route::kDownload, 1, 404, "no such"); },
       "server gave unexpected response status 404 no such"},
      {"body cut short",
       [](FakeAgentService& f, VersionDownload&) { f.CutReplies(Route::kDownload, 5); }, ""},
      {"missing binary directory",
       [this](FakeAgentService&, VersionDownload& d) { d.binary_dir = (dir_ / "nodir").string(); },
       "rename "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rejected_.clear();
    // Set up afresh each time, so a failure ordered by one case does not reach the next.
    fake_.ResetRoute(Route::kDownload);
    fake_.SetDownload(exe);
    VersionDownload d = Make(Sha256Hex(exe));
    c.setup(fake_, d);
    downloadVersionExecutable(d);
    EXPECT_FALSE(fs::exists(Next()));
    EXPECT_TRUE(Completed().empty());
    // The message is evaluated only when the check fails, and then the list has a first element.
    EXPECT_TRUE(Leftovers().empty()) << Leftovers()[0];
    // The log is not cleared between cases, so the text a case looks for must not be one that an
    // earlier case already logs.
    EXPECT_NE(lines_.Joined().find(c.logged), std::string::npos) << lines_.Joined();
    // Only a whole body with another digest rejects the announcement; the rest may pass.
    if (c.name == "wrong digest") {
      EXPECT_EQ(rejected_, (std::vector<NextVersion>{d.next}));
    } else {
      EXPECT_TRUE(rejected_.empty());
    }
  }
  // Each was one request, never retried.
  EXPECT_EQ(fake_.Count(Route::kDownload), 4u);
}

TEST_F(DownloadTest, TwoAtOnceLeaveOneWholeFile) {
  // 3 MiB, or 48 full pieces, gives the two downloads time to overlap.
  const std::string exe(3 << 20, 'z');
  fake_.SetDownload(exe);
  const VersionDownload d = Make(Sha256Hex(exe));
  std::thread a([&] { downloadVersionExecutable(d); });
  std::thread b([&] { downloadVersionExecutable(d); });
  a.join();
  b.join();
  // Each thread writes its own temporary file and the later rename replaces the earlier result
  // with equal bytes. Comparing inside EXPECT_TRUE keeps 3 MiB of text out of a failure message.
  EXPECT_TRUE(ReadFile(Next()) == exe);
  EXPECT_EQ(Completed().size(), 2u);
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(DownloadTest, UnwritablePersistDirectoryLogsTheTemporaryFileStep) {
  VersionDownload d = Make(std::string(64, 'a'));
  d.persist_dir = (dir_ / "missing").string();
  downloadVersionExecutable(d);
  // The temporary file comes before the request, so the service is never contacted.
  EXPECT_EQ(fake_.Count(Route::kDownload), 0u);
  EXPECT_NE(lines_.Joined().find(R"("persistPath":")" + d.persist_dir), std::string::npos);
}

TEST(NextVersionTest, WellFormedDigest) {
  EXPECT_TRUE(WellFormedDigest(std::string(64, 'a')));
  // Upper-case letters and plain digits are accepted as well.
  EXPECT_TRUE(WellFormedDigest(std::string(32, 'A') + std::string(32, '0')));
  EXPECT_FALSE(WellFormedDigest(""));
  EXPECT_FALSE(WellFormedDigest(std::string(63, 'a')));
  EXPECT_FALSE(WellFormedDigest(std::string(65, 'a')));
  // The length is right at 64, but g is not a hexadecimal digit.
  EXPECT_FALSE(WellFormedDigest(std::string(63, 'a') + "g"));
}

}  // namespace
}  // namespace vellicor::agent
