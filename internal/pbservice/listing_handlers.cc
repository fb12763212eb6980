// The listing handlers (keys since a time, namespaces) and the information handler.
#include <google/protobuf/io/coded_stream.h>

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pbservice/reply.h"
#include "internal/resourcemonitor/cpu_monitor.h"
#include "pkg/mcache/listings.h"
#include "pkg/mconc/select.h"
#include "pkg/mctx/context.h"
#include "pkg/mfmt/quote.h"
#include "pkg/mjson/writer.h"
#include "pkg/pb/CacheServer/cacheserver.pb.h"
#include "pkg/pb/Rpc/rpc.pb.h"
#include "pkg/pb/codec.h"
#include "product/product.h"

namespace vellicor::pbservice {
namespace {

using google::protobuf::io::CodedOutputStream;

// Bytes of one element of a repeated text field whose number is below 16.
size_t TextElementSize(size_t len) { return 1 + CodedOutputStream::VarintSize64(len) + len; }

// Bytes of a packed repeated field (number below 16) whose elements take `data` bytes.
size_t PackedFieldSize(size_t data) {
  return data == 0 ? 0 : 1 + CodedOutputStream::VarintSize64(data) + data;
}

// The size of the frame body that carries a reply while its repeated fields grow, so that a page
// stops before its frame passes kMaxSegmentSize: every reader of the protocol refuses a larger
// frame, so a larger page would never arrive. The layout is that of pb::EncodeSegment.
class FrameBudget {
 public:
  // `reply` holds the reply's fields other than the page.
  FrameBudget(uint32_t id, const google::protobuf::Message& reply)
      : id_(id), url_size_(pb::TypeURL(reply).size()), fixed_(reply.ByteSizeLong()) {}

  // Whether the reply fits when its page takes `page` more bytes.
  bool Fits(size_t page) const {
    const size_t value = fixed_ + page;
    size_t any = 1 + CodedOutputStream::VarintSize64(url_size_) + url_size_;
    if (value > 0) any += 1 + CodedOutputStream::VarintSize64(value) + value;
    size_t total = 1 + CodedOutputStream::VarintSize64(any) + any;
    if (id_ != 0) total += 1 + CodedOutputStream::VarintSize32(id_);
    return total <= StandardPBService::kMaxSegmentSize;
  }

 private:
  const uint32_t id_;
  const size_t url_size_;
  const size_t fixed_;
};

// Reads a store listing until both of its queues are closed, so the store's task always ends.
// `take` gets the items in arrival order and returns false for the first one that does not go
// into the page; the listing is then cancelled and everything it still delivers is dropped.
// `on_error` gets the errors delivered until then.
template <class T>
void ReadListing(const mcache::Listing<T>& listing, const mctx::CancelFunc& cancel,
                 const std::function<bool(T&)>& take,
                 const std::function<void(const merrors::Error&)>& on_error) {
  bool items_open = true;
  bool errors_open = true;
  bool full = false;
  while (items_open || errors_open) {
    std::optional<T> item;
    std::optional<merrors::Error> err;
    if (items_open && errors_open) {
      // Items first: the store queues an error after the entries that came before it.
      const int fired =
          mconc::Select(mconc::Recv(listing.items, item), mconc::Recv(listing.errors, err));
      if (fired == 0 && !item) items_open = false;
      if (fired == 1 && !err) errors_open = false;
    } else if (items_open) {
      item = listing.items.Recv();
      if (!item) items_open = false;
    } else {
      err = listing.errors.Recv();
      if (!err) errors_open = false;
    }
    if (full) continue;
    if (item && !take(*item)) {
      full = true;
      cancel();
    }
    if (err) on_error(*err);
  }
}

// Why `text` is not a JSON object (null counts as an empty one); nil when it is one.
merrors::Error CheckJSONObject(std::string_view text) {
  // The parser and the value's destruction work without recursion, so deep nesting from a peer
  // cannot exhaust a handler's stack.
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return merrors::New(e.what());
  }
  if (!value.is_object() && !value.is_null()) {
    return merrors::Errorf("cannot unmarshal {} into an object", value.type_name());
  }
  return {};
}

// Sends `reply` with `code` through the template and finishes the request.
template <class Reply>
bool Answer(ReplyTemplate& t, Reply& reply, int32_t code, std::string status = "") {
  t.Set(std::move(status), code);
  reply.set_code(static_cast<typename Reply::ReturnCode>(code));
  t.Reply(reply);
  return t.Finish();
}

}  // namespace

bool StandardPBService::HandleKeysSinceRequest(const pbServiceRequest& r) {
  using CacheServer::KeysSinceResponse;
  const auto& req = static_cast<const CacheServer::KeysSinceRequest&>(r.payload);
  ReplyTemplate t(*this, r.conn, r.segment, r.logger, "keys_since", "handled KeysSinceRequest");
  KeysSinceResponse reply;
  reply.set_namespace_(req.namespace_());
  if (t.Denied("")) return Answer(t, reply, KeysSinceResponse::DENIED, "denied");

  const mconc::TimePoint since{std::chrono::nanoseconds(req.timestampns())};
  auto [ctx, cancel] = mctx::WithCancel(mctx::Context::Background());
  auto listing = cache_->KeysSince(ctx, req.namespace_(), req.marker(), since, req.count());
  const FrameBudget budget(r.segment.id(), reply);
  size_t keys_size = 0;
  size_t times_size = 0;
  int32_t code = KeysSinceResponse::OK;
  ReadListing<pb::KeyTimestamp>(
      listing, cancel,
      [&](pb::KeyTimestamp& kt) {
        if (static_cast<uint64_t>(reply.keys_size()) >= req.count()) return false;
        const int64_t ns = kt.Timestamp.time_since_epoch().count();
        const size_t next_keys = keys_size + TextElementSize(kt.Key.size());
        const size_t next_times =
            times_size + CodedOutputStream::VarintSize64(static_cast<uint64_t>(ns));
        if (!budget.Fits(next_keys + PackedFieldSize(next_times))) return false;
        keys_size = next_keys;
        times_size = next_times;
        reply.add_keys(std::move(kt.Key));
        reply.add_timestampnses(ns);
        return true;
      },
      [&](const merrors::Error& err) {
        t.logger().Error("error from cache.KeysSince", mlog::String("namespace", req.namespace_()),
                         mlog::String("marker", req.marker()),
                         mlog::Int("timestamp", req.timestampns()),
                         mlog::Uint("count", req.count()), mlog::Err(err));
        code = KeysSinceResponse::ERROR;
      });
  cancel();
  return Answer(t, reply, code);
}

bool StandardPBService::HandleListNamespacesRequest(const pbServiceRequest& r) {
  using CacheServer::ListNamespacesResponse;
  const auto& req = static_cast<const CacheServer::ListNamespacesRequest&>(r.payload);
  ReplyTemplate t(*this, r.conn, r.segment, r.logger, "list_namespaces",
                  "handled ListNamespacesRequest");
  ListNamespacesResponse reply;
  if (t.Denied("")) return Answer(t, reply, ListNamespacesResponse::DENIED, "denied");

  auto [ctx, cancel] = mctx::WithCancel(mctx::Context::Background());
  auto listing = cache_->Namespaces(ctx, req.marker(), req.count());
  const FrameBudget budget(r.segment.id(), reply);
  size_t names_size = 0;
  int32_t code = ListNamespacesResponse::OK;
  ReadListing<std::string>(
      listing, cancel,
      [&](std::string& name) {
        // The store hands out one name even for a count of 0.
        if (static_cast<uint64_t>(reply.namespaces_size()) >= req.count()) return false;
        const size_t next = names_size + TextElementSize(name.size());
        if (!budget.Fits(next)) return false;
        names_size = next;
        reply.add_namespaces(std::move(name));
        return true;
      },
      [&](const merrors::Error& err) {
        t.logger().Error("error from cache.Namespaces", mlog::String("marker", req.marker()),
                         mlog::Uint("count", req.count()), mlog::Err(err));
        code = ListNamespacesResponse::ERROR;
      });
  cancel();
  return Answer(t, reply, code);
}

bool StandardPBService::HandleInfoRequest(const pbServiceRequest& r) {
  const auto& req = static_cast<const Rpc::InfoRequest&>(r.payload);
  if (merrors::Error err = CheckJSONObject(req.info())) {
    r.logger.Debug("strange protobuf InfoRequest", mlog::String("info", req.info()),
                   mlog::Err(err));
  } else {
    r.logger.Debug("protobuf info received",
                   mlog::Json("info", mjson::Compact(req.info(), false).value_or(req.info())));
  }

  const int64_t load = cpu_metrics_ ? cpu_metrics_->Usage() : 0;
  const std::string info = "{\"agent_version\":" + mfmt::Quote(product::Version()) +
                           ",\"load\":" + std::to_string(load) + "}";
  Rpc::InfoResponse reply;
  reply.set_code(Rpc::InfoResponse::OK);
  reply.set_info(info);
  // Encoded once to tell an unencodable reply from one that could not be written.
  if (auto body = pb::EncodeSegment(r.segment.id(), reply, false); !body) {
    r.logger.Error("error marshaling InfoResponse", mlog::String("info", info),
                   mlog::Err(body.error()));
    return false;
  }
  if (merrors::Error err = r.conn.SendPayload(r.segment.id(), reply)) {
    r.logger.Error("error sending response", mlog::Err(err));
    return false;
  }
  return true;
}

}  // namespace vellicor::pbservice
