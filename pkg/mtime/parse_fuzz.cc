// libFuzzer target: the readers of durations and times that settings files and peers' replies
// feed. The input's first byte picks the reader, the rest is its text. What a reader accepts must
// write back to a text that reads as the same value.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/mtime/duration.h"
#include "pkg/mtime/time.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "parse_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vellicor::mtime;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto d = ParseDuration(text);
      if (!d) break;
      auto again = ParseDuration(d->String());
      Check(again.has_value() && *again == *d, "a duration's text does not read back");
      break;
    }
    case 1: {
      auto t = Time::Parse(text);
      if (!t) break;
      auto again = Time::Parse(t->String());
      Check(again.has_value() && again->Equal(*t) && again->String() == t->String(),
            "a time's text does not read back");
      break;
    }
    case 2: {
      // A fixed moment, so that the local date it lands on is the same every run.
      const TimePoint now{std::chrono::seconds(1700000000)};
      auto t = TimeOnly::Parse(text, now);
      if (t) (void)t->String();
      break;
    }
    default: {
      Duration d;
      if (d.UnmarshalJSON(text).IsNil()) {
        Duration back;
        Check(back.UnmarshalJSON(d.MarshalJSON()).IsNil() && back == d,
              "a duration's JSON does not read back");
      }
      Time t;
      if (t.UnmarshalJSON(text).IsNil()) {
        Time back;
        Check(back.UnmarshalJSON(t.MarshalJSON()).IsNil() && back.Equal(t),
              "a time's JSON does not read back");
      }
      break;
    }
  }
  return 0;
}
