// Analytics events: their batch, its newline-delimited wire form, and the agent-side senders.
//
// On the wire a batch is one JSON text per line, "<", ">" and "&" escaped: {"common":{...}}
// first when the batch has common fields, then {"msg":...,"type":"..."} per event. An event's
// "msg" is the generic value of its payload (keys sorted, numbers as 64-bit floats).
//
// SendToPLEXON makes a client of its own for each call (proxy from the environment, no
// compression, a limit for the whole exchange) and posts once; nothing is retried or queued.
// The agent-side senders build one event, and with the environment "unittest" (any letter
// case) send nothing and return the batch's keyed JSON form as their error.
//
// Calls share nothing; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/plexoncli/payloads.h"
#include "internal/plexoncli/rest.h"

namespace vellicor::plexoncli {

// The ingestion service's base URL when nothing else is configured.
inline constexpr std::string_view kIngestionURL =
    "https://analytics.production.pellimar-vellicor.invalid/";
// The limit of one whole send.
inline constexpr mconc::Duration kSendTimeout = std::chrono::seconds(5);

struct PlexonEventType {
  std::string Namespace;
  std::string Name;
  std::string Version;
  // "<Namespace>.<Name>.<Version>", also its JSON form.
  std::string String() const;
};

// An event of this system: namespace "cloud.vellicor", version "v1".
PlexonEventType VellicorEventType(std::string_view name);

struct PlexonEvent {
  nlohmann::json Msg;
  PlexonEventType Type;
};

// Each field is left out of the JSON form when empty.
struct PlexonEventCommonFields {
  std::string Environment;     // "environment"
  std::string ServiceVersion;  // "service_version"
  std::string ProjectID;       // "appid"
  std::string UserID;          // "userid"
  std::string OrganizationID;  // "organizationid"
  std::string SessionID;       // "sessionid"
  std::string DeviceID;        // "deviceid"
  std::string SdkVersion;      // "sdk_ver"
  std::string JSON() const;
};

struct PlexonEventBatch {
  std::optional<PlexonEventCommonFields> Common;
  std::vector<PlexonEvent> Events;
  std::string RemoteIP;
  // {"common":...,"events":[...],"remote_ip":"..."}; "common" is null when absent.
  std::string KeyedJSON() const;
  // The request body: the common line, then one line per event.
  merrors::Result<std::string> WireBody() const;
};

struct PlexonRestClientEndpoints {
  ClientEndpointConfig PostEvents;
};

struct PlexonRestClient : RestClient {
  PlexonRestClientEndpoints Endpoints;
  // Posts the batch's wire body to "v1/events" with "Content-Type: application/json" and
  // "X-Forwarded-For" = RemoteIP (left out when empty); the reply is not decoded.
  merrors::Error PostEvents(const PlexonEventBatch& batch) const;
};

// Posts `batch` to the base URL `url` with a client made for this call; `timeout` bounds the
// whole exchange.
merrors::Error SendToPLEXON(const PlexonEventBatch& batch, std::string_view url,
                            mconc::Duration timeout = kSendTimeout);

// Where the agent-side senders send, and the clock that stamps their events.
struct SendOptions {
  std::string url = std::string(kIngestionURL);
  mconc::Duration timeout = kSendTimeout;
  mconc::Clock* clock = nullptr;  // null: the real clock
};

merrors::Error PostAgentStatus(CacheTypeList cacheTypes, std::string_view status,
                               std::string_view orgID, std::string_view env,
                               std::string_view version, std::string_view ip,
                               std::string_view plexonAgentUUID, bool noAutoUpdates,
                               const SendOptions& options = {});
merrors::Error PostAgentMetrics(std::string_view cacheType, std::string_view orgID,
                                int64_t bandwidthSaved, int64_t timeSaved,
                                std::string_view tandrelAgentUUID, std::string_view plexonAgentUUID,
                                std::string_view env, std::string_view version, std::string_view ip,
                                const SendOptions& options = {});
merrors::Error PostAgentNumEditors(std::string_view cacheType, std::string_view orgID,
                                   int64_t numEditors, std::string_view tandrelAgentUUID,
                                   std::string_view plexonAgentUUID, std::string_view env,
                                   std::string_view version, std::string_view ip,
                                   const SendOptions& options = {});
merrors::Error PostAgentCacheMetrics(CacheTypeList cacheTypes, std::string_view orgID,
                                     std::string_view version, std::string_view env,
                                     std::string_view plexonAgentUUID, int64_t tandrelHits,
                                     int64_t tandrelMisses, int64_t kelpv2Hits,
                                     int64_t kelpv2Misses, std::string_view ip,
                                     const SendOptions& options = {});

}  // namespace vellicor::plexoncli
