// libFuzzer target: the settings file's decoding, on any text a person may leave in the file.
// A text that decodes must give a record whose settings object decodes again without an error
// onto the default record and then writes the same object.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/config/config.h"

namespace {

void Check(bool ok, const char* what, const std::string& detail) {
  if (!ok) {
    std::fprintf(stderr, "settings_fuzz: %s\n%s\n", what, detail.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vellicor::config;
  Config c = DefaultConfig();
  if (!DecodeSettings(c, std::string_view(reinterpret_cast<const char*>(data), size)).IsNil()) {
    return 0;
  }
  const std::string json = SettingsObjectJSON(c);
  Config again = DefaultConfig();
  const auto err = DecodeSettings(again, json);
  Check(err.IsNil(), "the settings object of a decoded record does not decode",
        json + "\n" + (err.IsNil() ? "" : err.Text()));
  Check(SettingsObjectJSON(again) == json, "the settings object does not read back",
        json + "\n" + SettingsObjectJSON(again));
  return 0;
}
