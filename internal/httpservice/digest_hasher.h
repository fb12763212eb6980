// Content checks of the tandrel cache: MD5 and SHA-256 digests as the store's content hashers,
// on OpenSSL's EVP digests. `Sum` does not disturb the running digest.
#pragma once

#include <memory>

#include "pkg/mcache/hasher.h"

namespace vellicor::httpservice {

std::unique_ptr<mcache::Hasher> NewMD5Hasher();
std::unique_ptr<mcache::Hasher> NewSHA256Hasher();

}  // namespace vellicor::httpservice
