#include "internal/pbservice/service.h"
#include "pkg/pb/Rpc/rpc.pb.h"

namespace vellicor::pbservice {

#define VELLICOR_STUB(name)                                                                    \
  bool StandardPBService::name(const mlog::Logger&, const Rpc::Segment& segment,                \
                               google::protobuf::Message&, pbServiceConn& conn,                 \
                               const StreamQueue*, const mconc::Event&) {                       \
    return !conn.sendError(segment.id(), Rpc::Error::NOT_IMPLEMENTED, "");                      \
  }
VELLICOR_STUB(HandleGetRequest)
VELLICOR_STUB(HandlePutRequest)
bool StandardPBService::handleGetRequest(const mlog::Logger&, const Rpc::Segment&,
                                         google::protobuf::Message&, pbServiceConn&) {
  return true;
}

}  // namespace vellicor::pbservice
