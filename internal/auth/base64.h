// Base64 codecs of tokens and key texts. Internal to internal/auth.
#pragma once

#include <string>
#include <string_view>

#include "pkg/merrors/error.h"

namespace vellicor::auth::internal {

// Standard alphabet with padding; '\r' and '\n' anywhere are skipped. Errors read "illegal
// base64 data at input byte %d".
merrors::Result<std::string> DecodeStdBase64(std::string_view text);
// URL alphabet; padding optional.
merrors::Result<std::string> DecodeURLBase64(std::string_view text);
// URL alphabet without padding.
std::string EncodeURLBase64(std::string_view bytes);

}  // namespace vellicor::auth::internal
