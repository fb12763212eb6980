// The monitoring routes: health and metrics. Both answer without credentials on every instance.
#include <fmt/format.h>

#include "internal/httpservice/service.h"
#include "internal/resourcemonitor/cpu_monitor.h"
#include "pkg/i15n/i15n.h"
#include "pkg/mjson/writer.h"
#include "pkg/mtime/duration.h"
#include "product/product.h"

namespace vellicor::httpservice {

void Standard::routeHealth(mhttp::ResponseWriter& w, mhttp::Request& r, const Params&) {
  const mtime::Duration up(clock_.Now() - up_time_);
  // An instance without a CPU monitor reports a load of 0, so a 0 here can mean either idle or not
  // measured.
  const int64_t load = cpu_metrics_ ? cpu_metrics_->Usage() : 0;
  mjson::Writer json;
  json.BeginObject()
      .Key("version")
      .String(product::Version())
      .Key("up")
      .String(up.String())
      .Key("load")
      .Int(load)
      .EndObject();
  auto body = json.Finish();
  // Nothing has been written to the reply yet, so a failed encode leaves its status and headers
  // untouched by this handler.
  if (!body) {
    logger_.Error("routeHealth json.Marshal error", mlog::Err(body.error()));
    return;
  }
  // Must come before Content-Length is taken, since the newline is part of the body sent.
  body->push_back('\n');
  mhttp::Header& h = w.Header();
  h.Set("Content-Type", "application/json");
  h.Set("Content-Length", fmt::to_string(body->size()));
  h.Set("Access-Control-Allow-Origin", "*");
  w.WriteHeader(200);
  w.WriteString(*body);
  // Set on the request, not on the reply, so the client never receives this header.
  r.header.Set(kStreamHeader, "meta");
}

void Standard::routeMetrics(mhttp::ResponseWriter& w, mhttp::Request& r, const Params&) {
  w.Header().Set("Cache-Control", "no-cache");
  // Cache-Control is set before this call because the metrics handler writes the reply itself.
  instrm_->MetricsHTTPHandler()->ServeHTTP(w, r);
  r.header.Set(kStreamHeader, "meta");
}

}  // namespace vellicor::httpservice
