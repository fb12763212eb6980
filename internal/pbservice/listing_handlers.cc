#include "internal/pbservice/service.h"
#include "pkg/pb/Rpc/rpc.pb.h"

namespace vellicor::pbservice {

#define VELLICOR_STUB(name)                                                                    \
  bool StandardPBService::name(const mlog::Logger&, const Rpc::Segment& segment,                \
                               google::protobuf::Message&, pbServiceConn& conn,                 \
                               const StreamQueue*, const mconc::Event&) {                       \
    return !conn.sendError(segment.id(), Rpc::Error::NOT_IMPLEMENTED, "");                      \
  }
VELLICOR_STUB(HandleKeysSinceRequest)
VELLICOR_STUB(HandleListNamespacesRequest)
VELLICOR_STUB(HandleInfoRequest)

}  // namespace vellicor::pbservice
