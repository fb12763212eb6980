// The payloads of the analytics events and their builders.
//
// Each record is written as a JSON object with every field in the record's order (lists as
// arrays of strings, or null when absent). A builder stamps `TS` with the clock's current time
// and returns the event name and the payload's JSON bytes. Agent-side builders set `OS` to the
// system the program is built for; the installer ones take it from their argument.
//
// Everything here is a pure function of its arguments and the clock; safe from any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/mconc/clock.h"
#include "pkg/merrors/error.h"

namespace vellicor::plexoncli {

// Milliseconds since 1970-01-01T00:00:00Z, cut toward zero.
int64_t Milliseconds(mconc::Clock& clock = mconc::RealClock());

// The operating system the program is built for ("linux").
std::string_view BuildOS();

using CacheTypeList = std::optional<std::vector<std::string>>;  // none is written as null

struct VellicorInstallerDownloaded {
  int64_t TS = 0;
  std::string Version, OS, DownloadLocation, OrgID, UserID, Environment;
  std::string JSON() const;
};

struct VellicorInstallerStatus {
  int64_t TS = 0;
  std::string Version, OS;
  bool Launched = false;
  bool Uninstalled = false;
  std::string Environment;
  std::string JSON() const;
};

struct VellicorInstallerCompletion {
  int64_t TS = 0;
  std::string Version, OS;
  CacheTypeList CacheTypes;
  bool Completed = false;
  std::string ErrorType, Environment;
  std::string JSON() const;
};

struct VellicorAgentStatus {
  int64_t TS = 0;
  std::string OS, PLEXONAgentUUID;
  bool NoAutoUpdates = false;
  std::string Version;
  CacheTypeList CacheTypes;
  std::string Status, OrgID, Environment;
  std::string JSON() const;
};

struct VellicorConnectedEditors {
  int64_t TS = 0;
  std::string OS, Version, CacheType, OrgID, Environment, TandrelAgentUUID, PLEXONAgentUUID;
  int64_t NumEditors = 0;
  std::string JSON() const;
};

struct VellicorAgentMetrics {
  int64_t TS = 0;
  std::string OS, Version, CacheType, OrgID;
  int64_t BandwidthSaved = 0;
  int64_t TimeSaved = 0;
  std::string TandrelAgentUUID, PLEXONAgentUUID, Environment;
  std::string JSON() const;
};

struct VellicorCacheMetrics {
  int64_t TS = 0;
  std::string OS, Version;
  CacheTypeList CacheTypes;
  std::string OrgID, Environment, PLEXONAgentUUID;
  int64_t TandrelHits = 0, TandrelMisses = 0, Kelpv2Hits = 0, Kelpv2Misses = 0;
  std::string JSON() const;
};

// What a builder gives: the event name and the payload as JSON.
struct Payload {
  std::string name;
  std::string json;
};

merrors::Result<Payload> NewVellicorInstallerDownloaded(
    std::string_view os, std::string_view downloadLoc, std::string_view orgID,
    std::string_view userID, std::string_view env, std::string_view version,
    mconc::Clock& clock = mconc::RealClock());
merrors::Result<Payload> NewVellicorInstallerStatus(std::string_view os, bool launched,
                                                    bool uninstalled, std::string_view env,
                                                    std::string_view version,
                                                    mconc::Clock& clock = mconc::RealClock());
merrors::Result<Payload> NewVellicorInstallerCompletion(
    std::string_view os, CacheTypeList cacheTypes, bool completed, std::string_view errorType,
    std::string_view env, std::string_view version, mconc::Clock& clock = mconc::RealClock());
merrors::Result<Payload> NewVellicorAgentStatus(CacheTypeList cacheTypes, std::string_view status,
                                                std::string_view orgID, std::string_view env,
                                                std::string_view version,
                                                std::string_view plexonAgentUUID,
                                                bool noAutoUpdates,
                                                mconc::Clock& clock = mconc::RealClock());
merrors::Result<Payload> NewVellicorAgentMetrics(std::string_view cacheType, std::string_view orgID,
                                                 int64_t bandwidthSaved, int64_t timeSaved,
                                                 std::string_view tandrelAgentUUID,
                                                 std::string_view plexonAgentUUID,
                                                 std::string_view env, std::string_view version,
                                                 mconc::Clock& clock = mconc::RealClock());
merrors::Result<Payload> NewVellicorConnectedEditors(
    std::string_view cacheType, std::string_view orgID, std::string_view tandrelAgentUUID,
    std::string_view plexonAgentUUID, int64_t numEditors, std::string_view env,
    std::string_view version, mconc::Clock& clock = mconc::RealClock());
merrors::Result<Payload> NewVellicorCacheMetrics(CacheTypeList cacheTypes, std::string_view orgID,
                                                 std::string_view version, std::string_view env,
                                                 std::string_view plexonAgentUUID,
                                                 int64_t tandrelHits, int64_t tandrelMisses,
                                                 int64_t kelpv2Hits, int64_t kelpv2Misses,
                                                 mconc::Clock& clock = mconc::RealClock());

// A boolean word: "1", "t", "T", "TRUE", "true", "True" or "0", "f", "F", "FALSE", "false",
// "False"; none for any other text.
std::optional<bool> ParseBoolWord(std::string_view word);

// True exactly when VELLICOR_PLEXON_DISABLE holds a true word.
bool IsEnvPLEXONDisable();

// The JSON text decoded as a generic value: objects with their keys in sorted order and every
// number a 64-bit float, as an event's "msg" travels.
merrors::Result<nlohmann::json> DecodeGeneric(std::string_view json);

struct BuiltPayload {
  std::string environment;
  std::string event_name;  // also set on an error for the three known events
  nlohmann::json payload;  // the generic value; null on an error
  merrors::Error error;
};

// One installer event from the analytics command's arguments: the endpoint (not read here),
// the event name (any letter case) and the event's values. `args` holds at least two texts.
BuiltPayload BuildPayloadJSON(const std::vector<std::string>& args, std::string_view version,
                              mconc::Clock& clock = mconc::RealClock());

}  // namespace vellicor::plexoncli
