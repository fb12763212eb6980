// The static-file handler of the dashboard route, over any dashboardembed::FileSystem.
//
// ServeFile answers GET and HEAD for `url_path` (the request path below the route, beginning with
// "/"), looked up as its cleaned form:
//   - a path ending in "/index.html" is redirected to its directory ("./"); a directory asked for
//     without a trailing "/" and a file asked for with one are redirected to the right form
//     (relative locations, the query kept, status 301);
//   - a directory is answered with its "index.html", else with a listing of its entries (HTML,
//     names sorted, directories with a trailing "/");
//   - a file is answered with the content type of its extension (sniffed as text or binary when
//     the extension is unknown), "Last-Modified", "Accept-Ranges: bytes", the conditions
//     "If-Unmodified-Since" (412), "If-Modified-Since" (304) and "If-Range", and "Range" with
//     one range (206 and "Content-Range") or several (206, multipart/byteranges); a range set
//     that does not overlap the file gives 416;
//   - a name that does not exist gives 404, one that may not be read 403, other failures 500.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "dashboardembed/fs.h"
#include "internal/httpservice/path_router.h"
#include "pkg/mhttp/message.h"

namespace vellicor::httpservice {

void ServeFile(mhttp::ResponseWriter& w, const mhttp::Request& r,
               const dashboardembed::FileSystem& fs, std::string_view url_path);

// The content type for a file name's extension; "" when the extension is not known.
std::string_view ContentTypeByExtension(std::string_view name);

// A time in the HTTP date form ("Sun, 06 Nov 1994 08:49:37 GMT") and back; the parser takes that
// form, the obsolete RFC 850 form and the asctime form.
std::string HTTPDate(std::chrono::system_clock::time_point t);
std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view text);

// GET /dashboard/*filepath: the files of `<persist_path>/dashboard` first, then the built-in
// ones.
Handle DashboardFiles(const std::string& persist_path);

}  // namespace vellicor::httpservice
