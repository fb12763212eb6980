/*
 * Turns analytics events into JSON. A New... function fills a record, stamps it with the clock's
 * milliseconds and hands it to Built, which pairs the event name with the text that the record's
 * JSON() writes through Fields. For installer events given as command arguments, BuildPayloadJSON
 * checks and converts the words, calls the matching New... function, then has Decoded parse that
 * text back into a generic value with sorted keys and floating-point numbers. So the same event
 * exists in two shapes: text in record order, and a generic value in key order. Nothing is kept
 * between calls; the time comes from the clock passed in.
 */
#include "internal/plexoncli/payloads.h"

#include <cstdlib>

#include "pkg/mjson/writer.h"
#include "pkg/mstrings/strings.h"

namespace vellicor::plexoncli {

namespace {

// Writes one record's fields in order.
class Fields {
 public:
  // The object is opened here and closed in Take, so a chain of calls in between writes members of
  // one object, in call order. The setters return a reference to this object, which lets JSON()
  // run the whole chain on a temporary; the temporary lives until the end of that return
  // expression.
  Fields() { w_.BeginObject(); }
  Fields& Str(std::string_view key, std::string_view v) {
    w_.Key(key).String(v);
    return *this;
  }
  Fields& Int(std::string_view key, int64_t v) {
    w_.Key(key).Int(v);
    return *this;
  }
  Fields& Bool(std::string_view key, bool v) {
    w_.Key(key).Bool(v);
    return *this;
  }
  // Keeps an absent list apart from an empty one: no value gives null, while an empty vector gives
  // [] because the loop simply runs zero times.
  Fields& List(std::string_view key, const CacheTypeList& v) {
    // The key goes out before the branch, since both null and the array are values that belong to
    // it.
    w_.Key(key);
    if (!v) {
      w_.Null();
      return *this;
    }
    w_.BeginArray();
    for (const auto& s : *v) w_.String(s);
    w_.EndArray();
    return *this;
  }
  // Must be the last call of a chain: it ends the object and hands over the text by value, so the
  // result outlives the temporary Fields.
  std::string Take() { return w_.EndObject().Take(); }

 private:
  mjson::Writer w_;
};

// Works for any record with a const JSON() method. It always succeeds; the Result type lets the
// builders' output go straight into Decoded, which does handle an error.
template <class Record>
merrors::Result<Payload> Built(std::string_view name, const Record& r) {
  return Payload{std::string(name), r.JSON()};
}

// The conversion has to be spelled out, because std::string does not convert implicitly from a
// string_view and the records' designated initializers would not compile without it. The copy also
// means a record never points into the caller's text.
std::string S(std::string_view v) { return std::string(v); }

}  // namespace

// The cast drops the part below a millisecond instead of rounding: 1700000000.123456 seconds gives
// 1700000000123.
int64_t Milliseconds(mconc::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch())
      .count();
}

// The preprocessor picks one branch when the program is compiled, so the answer cannot change at
// run time. A platform outside the three named ones still builds and reports "unknown".
std::string_view BuildOS() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "windows";
#else
  return "unknown";
#endif
}

// The order of the calls is the order of the keys in the text, here and in the other JSON()
// methods. The tests compare the text exactly, so moving, renaming or adding a field means
// changing the expected strings too.
std::string VellicorInstallerDownloaded::JSON() const {
  return Fields()
      .Int("ts", TS)
      .Str("version", Version)
      .Str("os", OS)
      .Str("download_location", DownloadLocation)
      .Str("org_id", OrgID)
      .Str("user_id", UserID)
      .Str("env", Environment)
      .Take();
}

std::string VellicorInstallerStatus::JSON() const {
  return Fields()
      .Int("ts", TS)
      .Str("version", Version)
      .Str("os", OS)
      .Bool("launched", Launched)
      .Bool("uninstalled", Uninstalled)
      .Str("env", Environment)
      .Take();
}

// Here cache_types may be null, [] or a list of names, and error_type is written even when it is
// empty, so the set of keys stays the same for each completion event.
std::string VellicorInstallerCompletion::JSON() const {
  return Fields()
      .Int("ts", TS)
      .Str("version", Version)
      .Str("os", OS)
      .List("cache_types", CacheTypes)
      .Bool("completed", Completed)
      .Str("error_type", ErrorType)
      .Str("env", Environment)
      .Take();
}

// PLEXONAgentUUID travels under the key agent_id, not under a key like its member name.
std::string VellicorAgentStatus::JSON() const {
  return Fields()
      .Int("ts", TS)
      .Str("os", OS)
      .Str("agent_id", PLEXONAgentUUID)
      .Bool("no_auto_updates", NoAutoUpdates)
      .Str("version", Version)
      .List("cache_types", CacheTypes)
      .Str("status", Status)
      .Str("org_id", OrgID)
      .Str("env", Environment)
      .Take();
}

// Two ids appear side by side: uuid carries TandrelAgentUUID and agent_id carries PLEXONAgentUUID.
// Both are plain strings, so the compiler would not notice if they were swapped.
std::string VellicorConnectedEditors::JSON() const {
  return Fields()
      .Int("ts", TS)
      .Str("os", OS)
      .Str("version", Version)
      .Str("cache_type", CacheType)
      .Str("org_id", OrgID)
      .Str("env", Environment)
      .Str("uuid", TandrelAgentUUID)
      .Str("agent_id", PLEXONAgentUUID)
      .Int("num_editors", NumEditors)
      .Take();
}

// Uses the same uuid and agent_id pairing as the connected editors record, but env comes last
// here, after both ids.
std::string VellicorAgentMetrics::JSON() const {
  return Fields()
      .Int("ts", TS)
      .Str("os", OS)
      .Str("version", Version)
      .Str("cache_type", CacheType)
      .Str("org_id", OrgID)
      .Int("bandwidth_saved", BandwidthSaved)
      .Int("time_saved", TimeSaved)
      .Str("uuid", TandrelAgentUUID)
      .Str("agent_id", PLEXONAgentUUID)
      .Str("env", Environment)
      .Take();
}

// Takes a list under cache_types, where the agent metrics record has a single cache_type string.
// Of the two ids only agent_id is written.
std::string VellicorCacheMetrics::JSON() const {
  return Fields()
      .Int("ts", TS)
      .Str("os", OS)
      .Str("version", Version)
      .List("cache_types", CacheTypes)
      .Str("org_id", OrgID)
      .Str("env", Environment)
      .Str("agent_id", PLEXONAgentUUID)
      .Int("tandrel_hits", TandrelHits)
      .Int("tandrel_misses", TandrelMisses)
      .Int("kelpv2_hits", Kelpv2Hits)
      .Int("kelpv2_misses", Kelpv2Misses)
      .Take();
}

// The os argument comes from the caller, so it can name a system other than the one this program
// was built for. Designated initializers must follow the members' declaration order, so reordering
// a record in the header means reordering its builder as well.
merrors::Result<Payload> NewVellicorInstallerDownloaded(
    std::string_view os, std::string_view downloadLoc, std::string_view orgID,
    std::string_view userID, std::string_view env, std::string_view version, mconc::Clock& clock) {
  return Built("installerDownloaded",
               VellicorInstallerDownloaded{.TS = Milliseconds(clock),
                                           .Version = S(version),
                                           .OS = S(os),
                                           .DownloadLocation = S(downloadLoc),
                                           .OrgID = S(orgID),
                                           .UserID = S(userID),
                                           .Environment = S(env)});
}

merrors::Result<Payload> NewVellicorInstallerStatus(std::string_view os, bool launched,
                                                    bool uninstalled, std::string_view env,
                                                    std::string_view version, mconc::Clock& clock) {
  return Built("installerStatus", VellicorInstallerStatus{.TS = Milliseconds(clock),
                                                          .Version = S(version),
                                                          .OS = S(os),
                                                          .Launched = launched,
                                                          .Uninstalled = uninstalled,
                                                          .Environment = S(env)});
}

// cacheTypes is taken by value and moved into the record, so a caller that passes a temporary or
// moves its vector in pays for no copy of the names.
merrors::Result<Payload> NewVellicorInstallerCompletion(
    std::string_view os, CacheTypeList cacheTypes, bool completed, std::string_view errorType,
    std::string_view env, std::string_view version, mconc::Clock& clock) {
  return Built("installerCompletion",
               VellicorInstallerCompletion{.TS = Milliseconds(clock),
                                           .Version = S(version),
                                           .OS = S(os),
                                           .CacheTypes = std::move(cacheTypes),
                                           .Completed = completed,
                                           .ErrorType = S(errorType),
                                           .Environment = S(env)});
}

// There is no os parameter: the value comes from BuildOS(), as in the other agent-side builders
// below.
merrors::Result<Payload> NewVellicorAgentStatus(CacheTypeList cacheTypes, std::string_view status,
                                                std::string_view orgID, std::string_view env,
                                                std::string_view version,
                                                std::string_view plexonAgentUUID,
                                                bool noAutoUpdates, mconc::Clock& clock) {
  return Built("agentStatus", VellicorAgentStatus{.TS = Milliseconds(clock),
                                                  .OS = S(BuildOS()),
                                                  .PLEXONAgentUUID = S(plexonAgentUUID),
                                                  .NoAutoUpdates = noAutoUpdates,
                                                  .Version = S(version),
                                                  .CacheTypes = std::move(cacheTypes),
                                                  .Status = S(status),
                                                  .OrgID = S(orgID),
                                                  .Environment = S(env)});
}

// bandwidthSaved and timeSaved are neighbours of the same type, as are the string parameters
// around them, so a call with two of them exchanged still compiles. Check the order at the call
// site.
merrors::Result<Payload> NewVellicorAgentMetrics(std::string_view cacheType, std::string_view orgID,
                                                 int64_t bandwidthSaved, int64_t timeSaved,
                                                 std::string_view tandrelAgentUUID,
                                                 std::string_view plexonAgentUUID,
                                                 std::string_view env, std::string_view version,
                                                 mconc::Clock& clock) {
  return Built("agentMetrics", VellicorAgentMetrics{.TS = Milliseconds(clock),
                                                    .OS = S(BuildOS()),
                                                    .Version = S(version),
                                                    .CacheType = S(cacheType),
                                                    .OrgID = S(orgID),
                                                    .BandwidthSaved = bandwidthSaved,
                                                    .TimeSaved = timeSaved,
                                                    .TandrelAgentUUID = S(tandrelAgentUUID),
                                                    .PLEXONAgentUUID = S(plexonAgentUUID),
                                                    .Environment = S(env)});
}

// The event is named "numEditors", after the count it carries and unlike the record type.
merrors::Result<Payload> NewVellicorConnectedEditors(
    std::string_view cacheType, std::string_view orgID, std::string_view tandrelAgentUUID,
    std::string_view plexonAgentUUID, int64_t numEditors, std::string_view env,
    std::string_view version, mconc::Clock& clock) {
  return Built("numEditors", VellicorConnectedEditors{.TS = Milliseconds(clock),
                                                      .OS = S(BuildOS()),
                                                      .Version = S(version),
                                                      .CacheType = S(cacheType),
                                                      .OrgID = S(orgID),
                                                      .Environment = S(env),
                                                      .TandrelAgentUUID = S(tandrelAgentUUID),
                                                      .PLEXONAgentUUID = S(plexonAgentUUID),
                                                      .NumEditors = numEditors});
}

// Here version comes before env, while the other builders take env first. Both are string_view, so
// a call copied from another builder would compile with the two exchanged. The four counters also
// share one type and go in as hits then misses, first tandrel, then kelpv2.
merrors::Result<Payload> NewVellicorCacheMetrics(CacheTypeList cacheTypes, std::string_view orgID,
                                                 std::string_view version, std::string_view env,
                                                 std::string_view plexonAgentUUID,
                                                 int64_t tandrelHits, int64_t tandrelMisses,
                                                 int64_t kelpv2Hits, int64_t kelpv2Misses,
                                                 mconc::Clock& clock) {
  return Built("cacheMetrics", VellicorCacheMetrics{.TS = Milliseconds(clock),
                                                    .OS = S(BuildOS()),
                                                    .Version = S(version),
                                                    .CacheTypes = std::move(cacheTypes),
                                                    .OrgID = S(orgID),
                                                    .Environment = S(env),
                                                    .PLEXONAgentUUID = S(plexonAgentUUID),
                                                    .TandrelHits = tandrelHits,
                                                    .TandrelMisses = tandrelMisses,
                                                    .Kelpv2Hits = kelpv2Hits,
                                                    .Kelpv2Misses = kelpv2Misses});
}

// The comparison is exact, with no trimming and no case folding: "True" matches, "tRUE" and "true
// " do not. An empty optional means "not a boolean word", which callers must keep apart from a
// parsed false.
std::optional<bool> ParseBoolWord(std::string_view word) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (word == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (word == f) return false;
  }
  return std::nullopt;
}

bool IsEnvPLEXONDisable() {
  const char* v = std::getenv("VELLICOR_PLEXON_DISABLE");
  // The null check must come first, because a string_view cannot be made from a null pointer.
  // Unset, empty and unrecognised values such as "yes" all end as false.
  return v != nullptr && ParseBoolWord(v).value_or(false);
}

namespace {

// Walks the tree depth first and changes it in place. Floats, strings, booleans and null match
// neither branch and stay as they are.
void ToFloats(nlohmann::json& j) {
  if (j.is_number_integer() || j.is_number_unsigned()) {
    // A double holds every integer only up to 2^53, so larger ones may round: 9007199254740993
    // becomes 9007199254740992.
    j = j.get<double>();
  } else if (j.is_structured()) {
    // The reference is needed, as a copy would leave the tree unchanged. For an object the loop
    // visits the values, not the keys.
    for (auto& e : j) ToFloats(e);
  }
}

}  // namespace

// The library's default object type is an ordered map, which is what sorts the keys. A parse
// failure is thrown by the library and turned into an error result here, so callers need not catch
// it.
merrors::Result<nlohmann::json> DecodeGeneric(std::string_view json) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(json);
  } catch (const nlohmann::json::exception& e) {
    return merrors::Fail(merrors::New(e.what()));
  }
  // A millisecond timestamp such as 1700000000123 is far below 2^53, so ts passes through this
  // step exactly.
  ToFloats(j);
  return j;
}

namespace {

// Leaves environment empty and payload null; only the name and the error are filled.
BuiltPayload Failed(std::string_view name, std::string text) {
  return BuiltPayload{.event_name = std::string(name), .error = merrors::New(std::move(text))};
}

// Joins the two steps that can report an error. If the build failed there is no payload to take a
// name from, so the name is empty; if only the decoding failed, the name is kept. The environment
// is set on success alone.
BuiltPayload Decoded(std::string_view env, merrors::Result<Payload> built) {
  if (!built) return BuiltPayload{.event_name = "", .error = built.error()};
  auto table = DecodeGeneric(built->json);
  if (!table) return BuiltPayload{.event_name = built->name, .error = table.error()};
  return BuiltPayload{
      .environment = std::string(env), .event_name = built->name, .payload = std::move(*table)};
}

}  // namespace

// Each branch checks the argument count before it reads past args[1], then converts the words,
// then builds. The first problem found ends the call, so one error is reported even when several
// arguments are bad.
BuiltPayload BuildPayloadJSON(const std::vector<std::string>& args, std::string_view version,
                              mconc::Clock& clock) {
  // Only the lookup uses the lower-case form. Results carry the fixed spelling in name or from the
  // builder, so "INSTALLERSTATUS" comes back as "installerStatus".
  const std::string event = mstrings::ToLower(args.size() > 1 ? args[1] : "");
  if (event == "installerstatus") {
    constexpr std::string_view name = "installerStatus";
    // The six are endpoint, event, os, launched, uninstalled and environment.
    if (args.size() != 6) return Failed(name, "Incorrect number of arguments for InstallerStatus");
    const auto launched = ParseBoolWord(args[3]);
    if (!launched) return Failed(name, "Failed to parse bool in InstallerStatus for Launched");
    const auto uninstalled = ParseBoolWord(args[4]);
    if (!uninstalled) {
      return Failed(name, "Failed to parse bool in InstallerStatus for Uninstalled");
    }
    // args[5] is used twice: inside the payload as env, and beside it as the result's environment.
    return Decoded(args[5], NewVellicorInstallerStatus(args[2], *launched, *uninstalled, args[5],
                                                       version, clock));
  }
  if (event == "installercompletion") {
    constexpr std::string_view name = "installerCompletion";
    // The nine are endpoint, event, os, completed, error type, environment and then one boolean
    // word for each of the three cache types.
    if (args.size() != 9) {
      return Failed(name, "Incorrect number of arguments for InstallerCompletion");
    }
    const auto completed = ParseBoolWord(args[3]);
    if (!completed)
      return Failed(name, "Failed to parse bool in InstallerCompletion for Completed");
    std::vector<std::string> types;
    // The first text of a pair goes into the payload and the second into the error message. The
    // order must match args[6] to args[8].
    const std::pair<std::string_view, std::string_view> protocols[] = {
        {"tandrel", "Tandrel"}, {"kelpv2", "KELPV2"}, {"legacy", "Legacy"}};
    // The bound, the table's length and the count of nine checked above belong together; a further
    // cache type changes all three.
    for (size_t i = 0; i < 3; ++i) {
      const auto on = ParseBoolWord(args[6 + i]);
      if (!on) {
        return Failed(name, "Failed to parse bool in InstallerCompletion for Cache " +
                                std::string(protocols[i].second));
      }
      // Only enabled types are listed, in table order: the words "1", "0", "True" give
      // ["tandrel","legacy"].
      if (*on) types.emplace_back(protocols[i].first);
    }
    // The vector always fills the optional, so with all three switched off the payload has [] and
    // not null.
    return Decoded(args[5], NewVellicorInstallerCompletion(args[2], std::move(types), *completed,
                                                           args[4], args[5], version, clock));
  }
  if (event == "installerdownloaded") {
    constexpr std::string_view name = "installerDownloaded";
    // The seven are endpoint, event, os, download location, org id, user id and environment.
    if (args.size() != 7) {
      return Failed(name, "Incorrect number of arguments for InstallerDownloaded");
    }
    return Decoded(args[6], NewVellicorInstallerDownloaded(args[2], args[3], args[4], args[5],
                                                           args[6], version, clock));
  }
  // Agent-side events such as agentStatus also end here, as this function builds installer events
  // alone. The empty name tells this case from a known event with bad arguments.
  return Failed("", "command not available");
}

}  // namespace vellicor::plexoncli
