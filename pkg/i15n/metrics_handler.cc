/*
 * Answers scrapes with the rendered text of a registry and keeps two metrics about those scrapes
 * in the same registry. NewMetricsHandler registers both before the handler exists, and ServeHTTP
 * updates them around each rendering. The handler holds the registry by reference, so the registry
 * must outlive it.
 */
#include "pkg/i15n/exposition.h"
#include "pkg/i15n/standard.h"
#include "pkg/mhttp/message.h"

namespace vellicor::i15n::internal {
namespace {

// Serves the registry's exposition text and counts its own scrapes in the same registry.
class MetricsHandler : public mhttp::Handler {
 public:
  MetricsHandler(Registry& registry, std::shared_ptr<CounterVecMetric> requests,
                 std::shared_ptr<GaugeMetric> in_flight)
      : registry_(registry), requests_(std::move(requests)), in_flight_(std::move(in_flight)) {}

  void ServeHTTP(mhttp::ResponseWriter& w, mhttp::Request& r) override {
    // Raised before the rendering, so a lone scrape reports itself as 1 in flight. The request
    // counter rises only afterwards, so the first successful scrape still shows 0 for code 200 and
    // the next one shows 1.
    in_flight_->Inc();
    auto text = RenderRegistry(registry_);
    if (!text) {
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(500);
      (void)w.WriteString("An error has occurred while serving metrics:\n\n" + text.error().Text());
      requests_->WithLabelValues({"500"})->Inc();
    } else {
      w.Header().Set("Content-Type", kTextContentType);
      // Set for HEAD too: it gets the headers of a full answer, without the body.
      w.Header().Set("Content-Length", std::to_string(text->size()));
      w.WriteHeader(200);
      if (r.method != "HEAD") (void)w.WriteString(*text);
      requests_->WithLabelValues({"200"})->Inc();
    }
    in_flight_->Dec();
  }

 private:
  const Registry& registry_;
  std::shared_ptr<CounterVecMetric> requests_;
  std::shared_ptr<GaugeMetric> in_flight_;
};

}  // namespace

std::shared_ptr<mhttp::Handler> NewMetricsHandler(Registry& registry) {
  auto requests = std::make_shared<CounterVecMetric>("metrics_handler_requests_total",
                                                     "Total number of scrapes by HTTP status code.",
                                                     std::vector<std::string>{"code"});
  auto in_flight = std::make_shared<GaugeMetric>("metrics_handler_requests_in_flight",
                                                 "Current number of scrapes being served.");
  for (std::shared_ptr<Collector> c :
       {std::shared_ptr<Collector>(requests), std::shared_ptr<Collector>(in_flight)}) {
    // A name already taken ends the process, so one registry can carry only one such handler.
    if (merrors::Error err = registry.Register(c)) Fatal(err.Text());
  }
  // Looking the children up creates them at 0, so these codes appear from the first scrape on.
  for (const char* code : {"200", "500", "503"}) requests->WithLabelValues({code});
  return std::make_shared<MetricsHandler>(registry, std::move(requests), std::move(in_flight));
}

}  // namespace vellicor::i15n::internal
