// The reader's answer to an authentication request. No credential scheme is served yet, so
// every token is answered as one of an unknown scheme; the connection's rank and expiry stay.
#include <algorithm>
#include <cctype>

#include "internal/pbservice/service.h"
#include "pkg/mfmt/quote.h"
#include "pkg/pb/Rpc/rpc.pb.h"
#include "pkg/pb/codec.h"

namespace vellicor::pbservice {
namespace {

// The scheme word of a token: up to its first ":", else up to its first blank, else all of it.
std::string SchemeOf(std::string_view token) {
  size_t cut = token.find(':');
  if (cut == std::string_view::npos) cut = token.find(' ');
  std::string scheme(token.substr(0, cut));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return scheme;
}

}  // namespace

bool StandardPBService::AuthStep(pbServiceConn& conn, const Rpc::Segment& segment,
                                 const mlog::Logger& logger, mconc::TimePoint* /*auth_expires*/) {
  Rpc::AuthRequest request;
  if (auto err = pb::UnpackPayload(segment, &request)) {
    logger.Error("error unmarshaling payload", mlog::String("segment", segment.ShortDebugString()),
                 mlog::String("TypeUrl", segment.payload().type_url()), mlog::Err(err));
    if (auto serr = conn.sendError(segment.id(), Rpc::Error::ERROR,
                                   "error unmarshaling payload: " + err.Text())) {
      logger.Error("sendError error", mlog::Err(serr));
      return false;
    }
    return true;
  }
  Rpc::AuthResponse response;
  response.set_code(Rpc::AuthResponse::ERROR);
  response.set_details("Invalid auth; unsure how to handle auth type " +
                       mfmt::Quote(SchemeOf(request.token())) + ".");
  auto body = pb::EncodeSegment(segment.id(), response, false);
  if (!body) {
    logger_.Error("marshal of auth response payload failed",
                  mlog::String("remote", conn.RemoteAddr()), mlog::Err(body.error()));
    return false;
  }
  if (auto err = conn.SendPayload(segment.id(), response)) {
    logger_.Error("write of auth response failed", mlog::String("remote", conn.RemoteAddr()),
                  mlog::Err(err));
    return false;
  }
  return true;
}

}  // namespace vellicor::pbservice
