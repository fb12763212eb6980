/*
 * Checks the uniforms, their counting wrappers and the values carried in a request context. The
 * tests call a uniform and then inspect the header, body or inner writer it touched, with
 * in-memory bodies and recording writers standing in for a network. Much of this settles who wins
 * when a request id is already present: NewRequest overrides the hook, while Request and
 * ResponseWriter keep what they find. The last test covers the context getters, their defaults and
 * how a child context shadows its parent.
 */
#include "pkg/mhttp/uniform.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "pkg/mhttp/request_context.h"
#include "pkg/mhttp/test_util.h"

namespace vellicor::mhttp {
namespace {

bool IsUUID(std::string_view s) {
  // Compiled once, since the thread test matches 4000 ids against it. The fixed 4 is the version
  // digit, and [89ab] admits the variant digits.
  static const std::regex kForm(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // regex_match must cover the whole text, so an id with extra characters at either end fails. It
  // takes no string_view, hence the copy.
  return std::regex_match(std::string(s), kForm);
}

TEST(Uniform, NewRequestAlwaysSetsTheID) {
  // The hook sets an id of its own so that overriding can be told apart from merely filling a gap.
  auto u = NewUniform([](Request& r) { r.header.Set(kIDHeader, "from-hook"); }, nullptr, nullptr);
  auto given = u->NewRequest("GET", "http://h/p?q=1", nullptr, "given-id");
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(given->header.Get(kIDHeader), "given-id");
  EXPECT_EQ(given->path, "/p");
  EXPECT_EQ(given->raw_query, "q=1");
  EXPECT_EQ(given->body, nullptr);
  // An empty id asks for a fresh one. The hook's value must lose here too, which the UUID check
  // shows because "from-hook" has no such form.
  auto fresh = u->NewRequest("GET", "http://h/", std::make_shared<testutil::StringBody>("x"), "");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_TRUE(IsUUID(fresh->header.Get(kIDHeader))) << fresh->header.Get(kIDHeader);
  EXPECT_NE(dynamic_cast<Body*>(fresh->body.get()), nullptr);
  // A method with a space and a path with a broken percent escape must come back as errors, not as
  // requests.
  EXPECT_FALSE(u->NewRequest("BAD METHOD", "http://h/", nullptr, "").has_value());
  EXPECT_FALSE(u->NewRequest("GET", "http://h/%zz", nullptr, "").has_value());
  EXPECT_NE(NewRequestID(), NewRequestID());
}

// Every thread has a generator of its own: their ids must not repeat one another's.
TEST(Uniform, IDsOfSeveralThreadsAreDistinctUUIDs) {
  constexpr int kThreads = 4;
  constexpr int kEach = 1000;
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The outer vector has its full size before the first thread starts and each thread appends
    // only to ids[t], so no lock is needed. The index is captured by value because the loop goes
    // on changing it.
    threads.emplace_back([&ids, t] {
      for (int i = 0; i < kEach; ++i) ids[t].push_back(NewRequestID());
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& list : ids) {
    for (const std::string& id : list) {
      EXPECT_TRUE(IsUUID(id)) << id;
      all.insert(id);
    }
  }
  // The set drops duplicates, so it reaches 4 * 1000 = 4000 entries only if no id was repeated
  // within a thread or between threads.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

TEST(Uniform, RequestAndResponseKeepAnExistingID) {
  auto u = NewUniform(nullptr, nullptr, nullptr);
  Request req;
  req.header.Set(kIDHeader, "incoming");
  u->Request(req, "other");
  EXPECT_EQ(req.header.Get(kIDHeader), "incoming");
  EXPECT_EQ(req.body, nullptr);  // an absent body stays absent
  Request bare;
  bare.body = std::make_shared<testutil::StringBody>("abc");
  u->Request(bare, "");
  EXPECT_TRUE(IsUUID(bare.header.Get(kIDHeader)));
  auto* counted = dynamic_cast<Body*>(bare.body.get());
  ASSERT_NE(counted, nullptr);
  // Two bytes of room split "abc" into reads of 2 and 1 before the end is reported; the count of 3
  // shows that the final failed read adds nothing.
  uint8_t buf[2];
  EXPECT_EQ(*counted->Read(buf), 2u);
  EXPECT_EQ(*counted->Read(buf), 1u);
  EXPECT_TRUE(merrors::Is(counted->Read(buf).error(), merrors::ErrEOF));
  EXPECT_EQ(counted->ByteCount(), 3);
  EXPECT_TRUE(counted->Close().IsNil());
  EXPECT_TRUE(static_cast<testutil::StringBody*>(counted->wrapped().get())->closed);

  Response resp;
  u->Response(resp, "rid");
  EXPECT_EQ(resp.header.Get(kIDHeader), "rid");
}

TEST(Body, AbsentBodyReadsEmpty) {
  Body b(nullptr);
  uint8_t buf[4];
  EXPECT_TRUE(merrors::Is(b.Read(buf).error(), merrors::ErrEOF));
  EXPECT_TRUE(b.Close().IsNil());
  EXPECT_EQ(b.ByteCount(), 0);
}

TEST(CountingResponseWriter, CountsAndLeavesOneID) {
  // The hook's "a" is already there when the uniform looks for an id, so "ignored" is not used.
  // The "b" added later makes two values, and WriteHeader must cut them back to the first before
  // the inner writer sees them.
  auto u = NewUniform(nullptr, nullptr, [](ResponseWriter& w) { w.Header().Add(kIDHeader, "a"); });
  testutil::RecordingWriter inner;
  auto w = u->ResponseWriter(inner, "ignored");
  w->Header().Add(kIDHeader, "b");
  EXPECT_EQ(w->StatusCode(), 0);
  w->WriteHeader(418);
  w->WriteString("tea");
  EXPECT_EQ(*inner.header.Values(kIDHeader), std::vector<std::string>{"a"});
  EXPECT_EQ(inner.status, 418);
  EXPECT_EQ(w->StatusCode(), 418);
  EXPECT_NE(w->HeaderStarted(), mconc::TimePoint{});
  EXPECT_EQ(w->ByteCount(), 3);
  EXPECT_EQ(inner.body, "tea");

  testutil::RecordingWriter plain;
  // Bytes are counted even when no status was ever written, while status and start time keep their
  // zero values.
  CountingResponseWriter no_header(plain);
  no_header.WriteString("x");
  EXPECT_EQ(no_header.StatusCode(), 0);
  EXPECT_EQ(no_header.HeaderStarted(), mconc::TimePoint{});
  EXPECT_EQ(no_header.ByteCount(), 1);
}

TEST(AgentUniform, VersionHeaderAndUserAgent) {
  const AgentMarks marks = testutil::TestMarks();
  auto u = AgentUniform(marks);
  Request editor;
  editor.header.Set("User-Agent", "Editor/1.0");
  // An existing version header is replaced, unlike the User-Agent, which is set only where none is
  // present.
  editor.header.Set(marks.version_header, "stale");
  u->Request(editor, "");
  EXPECT_EQ(editor.header.Get("User-Agent"), "Editor/1.0");
  EXPECT_EQ(editor.header.Get(marks.version_header), marks.version);
  auto own = u->NewRequest("GET", "https://h/", nullptr, "");
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->header.Get("User-Agent"), marks.user_agent);
  Response resp;
  u->Response(resp, "");
  EXPECT_EQ(resp.header.Get(marks.version_header), marks.version);
  testutil::RecordingWriter inner;
  auto w = u->ResponseWriter(inner, "id");
  EXPECT_EQ(inner.header.Get(marks.version_header), marks.version);
  EXPECT_EQ(inner.header.Get(kIDHeader), "id");
}

TEST(RequestContext, DefaultsValuesAndNearestWins) {
  mctx::Context bg = mctx::Context::Background();
  EXPECT_EQ(URLFromContext(bg), "");
  EXPECT_FALSE(LoggerFromContext(bg).Enabled(mlog::Level::kError));
  EXPECT_EQ(HTTPLoggerFromContext(bg), NewNOPLogger());
  EXPECT_TRUE(AttemptHeaderFnFromContext(bg)().empty());
  // The default counters must be callable, so that code which reports bytes needs no check for an
  // absent function.
  AddBytesInFnFromContext(bg)(1);
  AddBytesOutFnFromContext(bg)(1);
  Request req;
  UniformFromContext(bg)->Request(req, "x");
  EXPECT_EQ(req.header.size(), 1u);  // only the id: the default hooks change nothing

  double in = 0, out = 0;
  auto uni = AgentUniform(testutil::TestMarks());
  auto log = NewLogger(mlog::Logger(), "m", nullptr);
  mctx::Context ctx = ContextWithURL(bg, "http://a");
  ctx = ContextWithUniform(ctx, uni);
  ctx = ContextWithHTTPLogger(ctx, log);
  ctx = ContextWithAttemptHeaderFn(ctx, [] {
    Header h;
    h.Set("X-Try", "1");
    return h;
  });
  ctx = ContextWithAddBytesInFn(ctx, [&](double v) { in += v; });
  ctx = ContextWithAddBytesOutFn(ctx, [&](double v) { out += v; });
  // Only the URL is set again; the other values must be found through the parent, and the parent
  // must keep its own URL.
  mctx::Context child = ContextWithURL(ctx, "http://b");
  EXPECT_EQ(URLFromContext(child), "http://b");
  EXPECT_EQ(URLFromContext(ctx), "http://a");
  EXPECT_EQ(UniformFromContext(child), uni);
  EXPECT_EQ(HTTPLoggerFromContext(child), log);
  EXPECT_EQ(AttemptHeaderFnFromContext(child)().Get("X-Try"), "1");
  AddBytesInFnFromContext(child)(2.5);
  AddBytesOutFnFromContext(child)(4);
  EXPECT_EQ(in, 2.5);
  EXPECT_EQ(out, 4);

  // Null values count as absent.
  mctx::Context nulls = ContextWithAddBytesInFn(ctx, nullptr);
  nulls = ContextWithHTTPLogger(nulls, nullptr);
  // The context below still holds the counter that adds to `in`. That `in` stays 2.5 shows that a
  // null value hides it instead of falling back to it.
  AddBytesInFnFromContext(nulls)(1);
  EXPECT_EQ(in, 2.5);
  EXPECT_EQ(HTTPLoggerFromContext(nulls), NewNOPLogger());
}

}  // namespace
}  // namespace vellicor::mhttp
