/*
 * Collects sightings in memory from many request tasks and sends them out in passes.
 * RecordAuthInfo reduces an editor to a digest and stores it in two tables under one mutex: data_
 * maps it to the latest sighting, plexon_data_ just remembers that it was seen. Run swaps data_
 * out, lets countEditors send the daily number if it is due, then sorts, encodes and posts the
 * batch with the mutex free. A refused batch returns to data_ through mergeBack. The two tables
 * empty on separate schedules, so an editor whose sighting is already uploaded still counts that
 * day.
 */
#include "internal/usersuploader/uploader.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/config/config.h"
#include "internal/configupdater/upload_failures.h"
#include "internal/plexoncli/plexon.h"
#include "pkg/i15n/i15n.h"
#include "pkg/mhttp/client.h"
#include "pkg/mhttp/request_context.h"
#include "pkg/mjson/writer.h"
#include "pkg/mlog/logger.h"
#include "pkg/mnet/our_ip.h"
#include "pkg/mnet/tcp.h"
#include "pkg/mstrings/strings.h"
#include "product/product.h"

namespace vellicor::usersuploader {

namespace {

using u128 = unsigned __int128;

// The published 128-bit FNV parameters.
constexpr u128 kOffsetBasis = (u128{0x6c62272e07bb0142} << 64) | u128{0x62b821756295c58d};
// The high word is 2^24, which makes the prime 2^88 + 0x13b. Products wrap modulo 2^128, as
// unsigned arithmetic guarantees and the hash requires.
constexpr u128 kPrime = (u128{0x0000000001000000} << 64) | u128{0x000000000000013b};

// Multiplying before the xor is what makes this FNV-1 and not FNV-1a; swapping the two lines
// changes the digests the tests pin. An xor with 0x00 would change nothing, so the terminator is a
// bare multiplication. It keeps "ab" + "" and "a" + "b" apart.
void Mix(u128& h, std::string_view bytes) {
  for (unsigned char c : bytes) {
    h *= kPrime;
    h ^= c;
  }
  h *= kPrime;  // the 0x00 that ends each text
}

// The key is already a digest, so its low-order bytes serve as the table hash without more mixing.
// memcpy is used because a byte array need not be aligned for size_t.
struct KeyHash {
  size_t operator()(const SightingKey& k) const {
    size_t h;
    std::memcpy(&h, k.data() + k.size() - sizeof(h), sizeof(h));
    return h;
  }
};

class Standard : public UsersUploader {
 public:
  explicit Standard(Config c)
      : logger_(c.Instrm->Logger().With(mlog::String("component", "usersuploader"),
                                        mlog::Uint("subprocess_id", i15n::NewID()))),
        service_client_(ClientOf(c.ServiceClient, logger_)),
        agent_cfg_(std::move(c.AgentCfg)),
        plexon_url_(c.PLEXONURL.empty() ? std::string(plexoncli::kIngestionURL)
                                        : std::move(c.PLEXONURL)),
        clock_(c.Clock ? *c.Clock : mconc::RealClock()),
        failures_(std::move(c.UpdateConfig)) {}

  ~Standard() override { failures_.Wait(); }

  merrors::Error Cleanup() override {
    failures_.Wait();
    return {};
  }
  merrors::Error Init() override { return {}; }

  void RecordAuthInfo(std::string_view remote_addr, std::string_view forwarded_for,
                      const auth::Info& info) override {
    // The digest, the string copies and the time stamp are made before the lock is taken, so
    // concurrent requests wait for no more than the table changes.
    const SightingKey key =
        SightingKeyOf(remote_addr, forwarded_for, info.OrgID, info.ProjectID, info.UserID);
    userSighting s{std::string(remote_addr),
                   std::string(forwarded_for),
                   info.OrgID,
                   info.ProjectID,
                   info.UserID,
                   clock_.Now()};
    std::lock_guard lock(data_lock_);
    // A known editor is looked up before the bound is tested, so its sighting is still refreshed
    // when the table is full. The whole record is replaced, which keeps port and time from the
    // same request.
    if (auto it = data_.find(key); it != data_.end()) {
      it->second = std::move(s);
    } else if (data_.size() < kMaxKeys) {
      data_.emplace(key, std::move(s));
    } else {
      ++dropped_sightings_;
    }
    // Inserting a known key changes nothing. At the bound the counter grows once per call, so one
    // unrecorded editor making three requests adds three.
    if (plexon_data_.size() < kMaxKeys) {
      plexon_data_.insert(key);
    } else if (!plexon_data_.contains(key)) {
      ++dropped_editors_;
    }
  }

  merrors::Error Run(rollcall::SignalChan) override {
    Table batch;
    uint64_t dropped_sightings = 0;
    uint64_t dropped_editors = 0;
    {
      // Swapping takes constant time however large the table is, and it zeroes the counters, so a
      // drop is logged in one pass and not again in the next.
      std::lock_guard lock(data_lock_);
      batch.swap(data_);
      std::swap(dropped_sightings, dropped_sightings_);
      std::swap(dropped_editors, dropped_editors_);
    }
    if (dropped_sightings > 0 || dropped_editors > 0) {
      logger_.Warn("new users beyond the bound were not recorded",
                   mlog::Uint("dropped_sightings", dropped_sightings),
                   mlog::Uint("dropped_editors", dropped_editors), mlog::Uint("bound", kMaxKeys));
    }
    // Stands before the empty check because a count can be due in a pass that has no sightings.
    countEditors();
    if (batch.empty()) {
      logger_.Debug("nothing to upload");
      return {};
    }
    upload(std::move(batch));
    return {};
  }

 private:
  using Table = std::unordered_map<SightingKey, userSighting, KeyHash>;
  using KeySet = std::unordered_set<SightingKey, KeyHash>;

  // The service client seen through a context that adds the JSON content type to its attempts'
  // headers and carries this uploader's logger.
  static std::shared_ptr<mhttp::Client> ClientOf(const std::shared_ptr<mhttp::Client>& client,
                                                 const mlog::Logger& logger) {
    // The caller's header function is wrapped, not replaced: it still supplies the credential for
    // an attempt, and the content type is added to its result.
    const mctx::Context base = client->DefaultContext();
    mhttp::HeaderFn headers = mhttp::AttemptHeaderFnFromContext(base);
    mctx::Context ctx = mhttp::ContextWithAttemptHeaderFn(base, [headers] {
      mhttp::Header h = headers();
      h.Set("Content-Type", "application/json");
      return h;
    });
    return mhttp::NewContextualClient(mhttp::ContextWithLogger(ctx, logger), client);
  }

  void countEditors() {
    const config::Config& cfg = *agent_cfg_;
    const bool unittest = mstrings::ToLower(cfg.EnvironmentType) == "unittest";
    // The due time starts at the minimum, so the first eligible pass counts at once. A pass
    // exactly 24 hours later is due too, since the comparison is strict. Returning here leaves the
    // keys in place for a later count.
    if (!cfg.PLEXONOptIn || (plexoncli::IsEnvPLEXONDisable() && !unittest) ||
        clock_.Now() < plexon_upload_time_) {
      return;
    }
    // The schedule moves on and the set is emptied before anything is sent. A failed post
    // therefore loses its number and is not tried again until the next period.
    plexon_upload_time_ = clock_.Now() + kEditorCountPeriod;
    KeySet editors;
    {
      std::lock_guard lock(data_lock_);
      editors.swap(plexon_data_);
    }
    std::string ip;
    // Without an address the count is still posted, with an empty ip. The lookup runs with the
    // mutex free, so requests do not wait for it.
    if (auto found = mnet::OurIPToReachURL(plexon_url_, std::chrono::seconds(60))) {
      ip = std::move(*found);
    } else {
      logger_.Error("Failed to Resolve IP for PLEXON events.", mlog::Err(found.error()));
    }
    const merrors::Error err = plexoncli::PostAgentNumEditors(
        "tandrel", cfg.OrgID, static_cast<int64_t>(editors.size()), cfg.AgentID,
        cfg.PLEXONAgentUUID, cfg.EnvironmentType, product::Version(), ip,
        plexoncli::SendOptions{.url = plexon_url_, .clock = &clock_});
    if (err) {
      logger_.Error("failed to send number of editors to plexon", mlog::Err(err));
    } else {
      logger_.Debug("Posted Number of Connected Editors Metric to PLEXON.");
    }
  }

  void upload(Table batch) {
    std::vector<const userSighting*> list;
    // The list points into batch, which must stay unmoved until the body is written; mergeBack
    // takes it over only after that. Equal times keep the table's iteration order, which is
    // unspecified.
    list.reserve(batch.size());
    for (const auto& [key, s] : batch) list.push_back(&s);
    std::stable_sort(list.begin(), list.end(), [](const userSighting* a, const userSighting* b) {
      return a->Seen < b->Seen;
    });
    mjson::Writer w;
    w.BeginArray();
    for (const userSighting* s : list) s->Write(w);
    w.EndArray();
    auto body = w.Finish();
    // A batch that cannot be encoded is discarded and does not come back in the next pass.
    if (!body) {
      logger_.Error("json encoding failure", mlog::String("data", body.error().Text()));
      return;
    }
    const config::Config& cfg = *agent_cfg_;
    auto sent = service_client_->Attempt(
        service_client_->DefaultContext(), "POST",
        "/api/v1/orgs/" + cfg.OrgID + "/vellicors/" + cfg.AgentID + "/users", "application/json",
        *body, true, false);
    if (sent) return;
    failures_.Report(logger_, sent.error());
    mergeBack(std::move(batch));
  }

  // Puts a failed batch back, unless an editor was sighted again meanwhile.
  void mergeBack(Table batch) {
    std::lock_guard lock(data_lock_);
    // Requests may have filled data_ while the post was under way. If A and B failed and A was
    // seen again, only B returns. Entries that no longer fit are counted as dropped and logged by
    // the next pass.
    for (auto& [key, s] : batch) {
      if (data_.contains(key)) continue;
      if (data_.size() < kMaxKeys) {
        data_.emplace(key, std::move(s));
      } else {
        ++dropped_sightings_;
      }
    }
  }

  // Members are initialised in declaration order, and service_client_ is built with this logger,
  // so it must stay above it.
  const mlog::Logger logger_;
  const std::shared_ptr<mhttp::Client> service_client_;
  const std::shared_ptr<const config::Config> agent_cfg_;
  const std::string plexon_url_;
  // Held by reference: a clock given in the Config must outlive the uploader.
  mconc::Clock& clock_;
  // The configuration pulls a refused upload started; waited for before the uploader goes.
  configupdater::UploadFailures failures_;

  // Guards the four fields below; a leaf lock, held only to change them.
  std::mutex data_lock_;
  Table data_;
  KeySet plexon_data_;
  uint64_t dropped_sightings_ = 0;
  uint64_t dropped_editors_ = 0;

  // Read and changed only by Run.
  mtime::TimePoint plexon_upload_time_ = mtime::TimePoint::min();
};

}  // namespace

SightingKey SightingKeyOf(std::string_view remote_addr, std::string_view forwarded_for,
                          std::string_view org_id, std::string_view project_id,
                          std::string_view user_id) {
  std::string host;
  if (auto hp = mnet::SplitHostPort(remote_addr)) host = std::move(hp->first);
  u128 h = kOffsetBasis;
  for (std::string_view part :
       {std::string_view(host), forwarded_for, org_id, project_id, user_id}) {
    Mix(h, part);
  }
  SightingKey key;
  // The lowest byte (i = 0) goes to key[15] and the highest (i = 15) to key[0], so the layout does
  // not depend on the machine's byte order.
  for (size_t i = 0; i < key.size(); ++i) {
    key[key.size() - 1 - i] = static_cast<uint8_t>(h >> (8 * i));
  }
  return key;
}

std::string userSighting::JSON() const {
  mjson::Writer w;
  Write(w);
  return w.Take();
}

void userSighting::Write(mjson::Writer& w) const {
  w.BeginObject();
  // The order here is the order of the fields in the JSON text, which the tests compare literally.
  const std::pair<std::string_view, const std::string*> texts[] = {
      {"remote_addr", &RemoteAddr}, {"x_forwarded_for", &XForwardedFor},
      {"org_id", &OrgID},           {"project_id", &ProjectID},
      {"user_id", &UserID},
  };
  for (const auto& [key, value] : texts) {
    if (!value->empty()) w.Key(key).String(*value);
  }
  w.Key("seen").String(mtime::Time::FromTimePoint(Seen).String());
  w.EndObject();
}

std::shared_ptr<UsersUploader> NewStandardUsersUploader(Config config) {
  return std::make_shared<Standard>(std::move(config));
}

}  // namespace vellicor::usersuploader
