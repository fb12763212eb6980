/*
 * Performs one pass of address reporting: find the local address, compare it with the last one,
 * tell the callback, then upload if the agent is a tandrel one. Several steps can end the pass
 * early, and their order decides what a later pass repeats. The state carried from pass to pass is
 * sent_ip_.
 */
#include "internal/agentinfo/uploader.h"

#include <fmt/format.h>

#include "internal/config/config.h"
#include "pkg/mfmt/quote.h"
#include "pkg/mhttp/client.h"
#include "pkg/mhttp/request_context.h"
#include "pkg/mnet/our_ip.h"

namespace vellicor::agentinfo {

Uploader::Uploader(mlog::Logger logger, std::shared_ptr<mhttp::Client> client, std::string version,
                   std::shared_ptr<const config::Config> cfg, AddressCallback callback)
    : logger_(std::move(logger)),
      client_(std::move(client)),
      version_(std::move(version)),
      callback_(std::move(callback)),
      cfg_(std::move(cfg)) {}

std::string InfoBody(std::string_view version, std::string_view ip, int64_t port,
                     int64_t port_protobuf) {
  // Doubled braces are fmt's escape for literal ones. Text goes through Quote, which brings its
  // own quotation marks, so the format has none around those fields.
  return fmt::format(R"({{"current_version":{},"ip_address":{},"port":{},"port_protobuf":{}}})",
                     mfmt::Quote(version), mfmt::Quote(ip), port, port_protobuf);
}

merrors::Error Uploader::Run(rollcall::SignalChan) {
  const mctx::Context ctx = client_->DefaultContext();
  const std::string url = mhttp::URLFromContext(ctx);
  auto ip = mnet::OurIPToReachURL(url, client_->Timeout());
  if (!ip) {
    logger_.Error("error resolving our ip to reach url", mlog::String("url", url),
                  mlog::Err(ip.error()));
    // Leaves sent_ip_ as it was, so a later pass can still report the address it finds.
    return merrors::Wrapf(ip.error(), "error resolving our ip to reach url {}", url);
  }
  // sent_ip_ starts empty, so the first address found counts as a change.
  if (*ip == sent_ip_) {
    logger_.Debug("no change of our ip; not uploading agent info");
    return {};
  }
  sent_ip_ = *ip;
  // Comes before the tandrel check, so the callback hears of a change even when nothing is
  // uploaded.
  if (callback_) callback_(*ip);

  const config::Config& cfg = *cfg_;
  if (!cfg.TandrelEnabled) {
    logger_.Debug("tandrel not enabled; not uploading agent info upstream");
    return {};
  }
  const std::string path = fmt::format("/api/v1/orgs/{}/vellicors/{}", cfg.OrgID, cfg.AgentID);
  // The ports are read now, not at construction, so the body carries the configuration's values at
  // this pass.
  const std::string body = InfoBody(version_, *ip, cfg.LastUsedHTTPPort, cfg.LastUsedProtobufPort);
  const mlog::Logger log =
      logger_.With(mlog::String("method", "PUT"), mlog::String("target", path));
  auto sent = client_->Attempt(ctx, "PUT", path, "application/json", body, true, false);
  if (!sent) {
    log.Warn("could not upload agent info", mlog::String("body", body), mlog::Err(sent.error()));
    return merrors::Wrap(sent.error(), "could not upload agent info");
  }
  log.Debug("uploaded agent info", mlog::String("body", body));
  return {};
}

std::shared_ptr<Uploader> NewUploader(mlog::Logger logger, std::shared_ptr<mhttp::Client> client,
                                      std::string version,
                                      std::shared_ptr<const config::Config> cfg,
                                      AddressCallback callback) {
  return std::make_shared<Uploader>(std::move(logger), std::move(client), std::move(version),
                                    std::move(cfg), std::move(callback));
}

}  // namespace vellicor::agentinfo
