/*
 * Turns agent readings into analytics events and posts them, one request per call. Each PostAgent
 * function has a payload built and hands the result to SendOne, which wraps it in a one-event
 * batch and either returns that batch as text or passes it to SendToPLEXON. From there
 * PlexonRestClient::PostEvents renders the wire body and leaves the exchange to RestClient::Post.
 * A failure at one of these steps comes back up the same path as an error value.
 */
#include "internal/plexoncli/plexon.h"

#include "pkg/mjson/writer.h"
#include "pkg/mstrings/strings.h"

namespace vellicor::plexoncli {

namespace {

// Output follows the order of the table, and some keys differ from their members, such as appid
// for ProjectID. With only Environment and SdkVersion set it gives
// {"environment":"production","sdk_ver":"1.2.3"}, and with nothing set {}.
void WriteCommon(mjson::Writer& w, const PlexonEventCommonFields& c) {
  w.BeginObject();
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"environment", &c.Environment},
      {"service_version", &c.ServiceVersion},
      {"appid", &c.ProjectID},
      {"userid", &c.UserID},
      {"organizationid", &c.OrganizationID},
      {"sessionid", &c.SessionID},
      {"deviceid", &c.DeviceID},
      {"sdk_ver", &c.SdkVersion},
  };
  for (const auto& [key, value] : fields) {
    if (!value->empty()) w.Key(key).String(*value);
  }
  w.EndObject();
}

void WriteEvent(mjson::Writer& w, const PlexonEvent& e) {
  w.BeginObject().Key("msg").Value(e.Msg).Key("type").String(e.Type.String()).EndObject();
}

// Builds one event with `built` and sends it, or with the "unittest" environment returns it.
merrors::Error SendOne(merrors::Result<Payload> built, std::string_view env,
                       std::string_view version, std::string_view orgID, std::string_view ip,
                       const SendOptions& options) {
  // Build and decode errors return ahead of the environment check, so a unittest run reports them
  // instead of its batch text.
  if (!built) return built.error();
  // Numbers pass through 64-bit floats here, so integers are exact up to 2^53, about 9.0e15; a
  // millisecond stamp such as 1700000000123 is well inside that.
  auto msg = DecodeGeneric(built->json);
  if (!msg) return msg.error();
  PlexonEventBatch batch;
  // The caller's version goes to sdk_ver, not to service_version. Designated initializers have to
  // keep the declaration order of the fields.
  batch.Common = PlexonEventCommonFields{.Environment = std::string(env),
                                         .OrganizationID = std::string(orgID),
                                         .SdkVersion = std::string(version)};
  batch.Events.push_back(PlexonEvent{std::move(*msg), VellicorEventType(built->name)});
  batch.RemoteIP = std::string(ip);
  if (mstrings::ToLower(env) == "unittest") {
    return merrors::New("UNIT TEST OUTPUT:\n" + batch.KeyedJSON());
  }
  return SendToPLEXON(batch, options.url, options.timeout);
}

// The pointer is borrowed, so a clock given in the options has to outlive the call.
mconc::Clock& ClockOf(const SendOptions& options) {
  return options.clock ? *options.clock : mconc::RealClock();
}

}  // namespace

std::string PlexonEventType::String() const { return Namespace + "." + Name + "." + Version; }

PlexonEventType VellicorEventType(std::string_view name) {
  return PlexonEventType{"cloud.vellicor", std::string(name), "v1"};
}

std::string PlexonEventCommonFields::JSON() const {
  mjson::Writer w;
  WriteCommon(w, *this);
  return w.Take();
}

// RemoteIP is part of the text here, even when empty, while the wire form leaves it to a request
// header.
std::string PlexonEventBatch::KeyedJSON() const {
  mjson::Writer w;
  w.BeginObject().Key("common");
  if (Common) {
    WriteCommon(w, *Common);
  } else {
    w.Null();
  }
  w.Key("events").BeginArray();
  for (const PlexonEvent& e : Events) WriteEvent(w, e);
  w.EndArray().Key("remote_ip").String(RemoteIP).EndObject();
  return w.Take();
}

// One writer serves line after line, which relies on Take and Finish leaving it empty for the next
// text. A batch with neither common fields nor events gives an empty body, not an error.
merrors::Result<std::string> PlexonEventBatch::WireBody() const {
  std::string body;
  mjson::Writer w;
  if (Common) {
    w.BeginObject().Key("common");
    WriteCommon(w, *Common);
    w.EndObject();
    body += w.Take() + "\n";
  }
  for (const PlexonEvent& e : Events) {
    WriteEvent(w, e);
    auto line = w.Finish();
    // One event that cannot be written fails the whole batch: the lines gathered so far are
    // dropped and nothing is posted.
    if (!line) return line;
    body += *line + "\n";
  }
  return body;
}

merrors::Error PlexonRestClient::PostEvents(const PlexonEventBatch& batch) const {
  auto body = batch.WireBody();
  if (!body) return body.error();
  ClientRequest req;
  req.EndpointConfig = Endpoints.PostEvents;
  // Post sets this header itself only for a JSON value, and the body here is raw bytes.
  req.Headers.Set("Content-Type", "application/json");
  // An empty address leaves the header out (the builder drops empty values).
  req.Headers.SetValues("X-Forwarded-For", {batch.RemoteIP});
  req.URI = "v1/events";
  req.Body = RawBody{std::move(*body)};
  return Post(&req, nullptr);
}

merrors::Error SendToPLEXON(const PlexonEventBatch& batch, std::string_view url,
                            mconc::Duration timeout) {
  mhttp::TransportOptions o;
  o.max_idle_per_host = 10;
  o.disable_compression = true;
  // Held here as well as by the client, so that its idle connections can be closed after the post.
  auto transport = std::make_shared<mhttp::Transport>(o);
  PlexonRestClient client;
  client.HTTPClient = {std::make_shared<mhttp::HttpClient>(transport), timeout};
  client.URL = std::string(url);
  merrors::Error err = client.PostEvents(batch);
  // The client ends with the call, and its idle connections with it.
  transport->CloseIdleConnections();
  return err;
}

// The senders differ in the order of their string_view arguments, and the compiler accepts a
// swapped pair. This one takes env before version, PostAgentCacheMetrics takes version first, and
// SendOne wants env first.
merrors::Error PostAgentStatus(CacheTypeList cacheTypes, std::string_view status,
                               std::string_view orgID, std::string_view env,
                               std::string_view version, std::string_view ip,
                               std::string_view plexonAgentUUID, bool noAutoUpdates,
                               const SendOptions& options) {
  return SendOne(NewVellicorAgentStatus(std::move(cacheTypes), status, orgID, env, version,
                                        plexonAgentUUID, noAutoUpdates, ClockOf(options)),
                 env, version, orgID, ip, options);
}

merrors::Error PostAgentMetrics(std::string_view cacheType, std::string_view orgID,
                                int64_t bandwidthSaved, int64_t timeSaved,
                                std::string_view tandrelAgentUUID, std::string_view plexonAgentUUID,
                                std::string_view env, std::string_view version, std::string_view ip,
                                const SendOptions& options) {
  return SendOne(
      NewVellicorAgentMetrics(cacheType, orgID, bandwidthSaved, timeSaved, tandrelAgentUUID,
                              plexonAgentUUID, env, version, ClockOf(options)),
      env, version, orgID, ip, options);
}

// numEditors comes before the two agent ids here but after them in the builder call.
merrors::Error PostAgentNumEditors(std::string_view cacheType, std::string_view orgID,
                                   int64_t numEditors, std::string_view tandrelAgentUUID,
                                   std::string_view plexonAgentUUID, std::string_view env,
                                   std::string_view version, std::string_view ip,
                                   const SendOptions& options) {
  return SendOne(NewVellicorConnectedEditors(cacheType, orgID, tandrelAgentUUID, plexonAgentUUID,
                                             numEditors, env, version, ClockOf(options)),
                 env, version, orgID, ip, options);
}

merrors::Error PostAgentCacheMetrics(CacheTypeList cacheTypes, std::string_view orgID,
                                     std::string_view version, std::string_view env,
                                     std::string_view plexonAgentUUID, int64_t tandrelHits,
                                     int64_t tandrelMisses, int64_t kelpv2Hits,
                                     int64_t kelpv2Misses, std::string_view ip,
                                     const SendOptions& options) {
  return SendOne(NewVellicorCacheMetrics(std::move(cacheTypes), orgID, version, env,
                                         plexonAgentUUID, tandrelHits, tandrelMisses, kelpv2Hits,
                                         kelpv2Misses, ClockOf(options)),
                 env, version, orgID, ip, options);
}

}  // namespace vellicor::plexoncli
