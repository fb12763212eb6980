// Pieces of the storage transfer routes that other routes share: the path decoding, the
// credential rule for answering from the cache, and what tells the routes apart.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/auth/auth.h"
#include "internal/httpservice/path_router.h"
#include "pkg/merrors/error.h"
#include "pkg/mtime/time.h"

namespace vellicor::httpservice {

struct TransferPath {
  std::string project_id;  // the cache namespace
  std::string hash;        // the cache key
  std::string url;         // the decoded storage URL
};

// The route's "project_id", `hash_param` and "original_url" parameters: the first two with
// every leading and trailing "/" removed, the URL with its leading "/" removed and decoded as
// unpadded base64url. Errors are the 400 bodies: "invalidly encoded original_url\n",
// "no original_url\n".
merrors::Result<TransferPath> DecodeTransferPath(const Params& ps, std::string_view hash_param);

// The same parameters read where they lie, with the same checks and errors, the URL left
// encoded until it is asked for: an answer from the cache never needs it. Valid while `ps` is.
struct TransferPathView {
  std::string_view project_id;
  std::string_view hash;
  std::string_view encoded_url;  // checked: it decodes to a URL of at least one byte

  std::string URL() const;
};
merrors::Result<TransferPathView> ReadTransferPath(const Params& ps, std::string_view hash_param);

enum class CacheAuthFailure { kError, kExpired, kProject };

// Which rule, tested in order, keeps a request from being answered from the cache of
// `project_id`: credentials that did not parse, an expiry before `now` (equal is valid; the zero
// time is expired), or another project. None when it may be answered.
std::optional<CacheAuthFailure> CheckCacheAuth(const auth::AuthResult& a,
                                               std::string_view project_id, mtime::Time now);

// What tells one transfer route from another.
struct TransferRoute {
  std::string name;  // the handler's name, which leads its log messages
  std::string method;
  bool keep_content_type = false;  // the editor's "Content-Type" goes on to storage
};

}  // namespace vellicor::httpservice
