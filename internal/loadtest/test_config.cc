/*
 * Builds the default load-test settings, reads settings from a JSON file and saves them as one.
 * Both directions walk the same table from Fields, which pairs a key with a typed pointer into a
 * TestConfig, so the format is defined in one place. Reading parses the file, matches its keys to
 * the table and lets Assign check and store the values. Saving visits the table in order and emits
 * the form that fits the field's type. Failures come back as error values, with an empty error
 * meaning success.
 */
#include "internal/loadtest/test_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <variant>

#include "pkg/mfmt/quote.h"
#include "pkg/mfmt/value.h"
#include "pkg/mjson/writer.h"
#include "pkg/mstrings/strings.h"

namespace vellicor::loadtest {

namespace {

using namespace std::chrono_literals;

const TestConfig& defaultTestConfig() {
  // Built once, on first use, and shared from then on; callers outside get a copy through
  // DefaultTestConfig, so their edits cannot reach it.
  static const TestConfig c = [] {
    TestConfig d;
    d.Doc =
        "This file is JSON encoded. Since JSON does not support comments, they are faked by "
        "having these Doc fields throughout. This config file defines an overall load test which "
        "will manage load testing jobs, which are run on load-test-client instances, and then "
        "gather and report the results.";
    d.Name = "loadtest";
    d.NameDoc =
        "The name will be prepended to a unique identifier and logged with each log message. "
        "This can be useful when searching for trends in the logs later.";
    d.Clients = {"127.0.0.1:12345"};
    d.ClientsDoc = "List of ip:port for each load-test-client available for use.";
    d.Target = "127.0.0.1:10080";
    d.TargetDoc =
        "The ip:port of the cache server to test. Note that this is the ip:port from the "
        "perspective of the Clients, as each client will actually be performing the requests "
        "against the Target.";
    d.Span = 1h;
    d.SpanDoc = "Maximum amount of time to test.";
    d.NamespacePrefixes = {"load-test"};
    d.NamespacePrefixesDoc =
        "The namespace prefixes to test against. Each namespace prefix will equate to three "
        "namespace used, with the suffixes -metadata, -artifacts, and -shadercache, to represent "
        "how the editor uses the cache per project. Each namespace prefix load test will be run "
        "concurrently, each using the same settings as defined below. Think of each namespace "
        "prefix as a Orvix Editor Project -- so if you have three namespace prefixes defined it "
        "would emulate three projects (equates to nine total namespaces) in use on the same "
        "cache server at the same time.";
    d.ItemCount = 100000;
    d.ItemCountDoc = "Number of items per namespace prefix to test against in the cache.";
    // The shares add up to 100: 5 + 35 + 50.5 + 9 + 0.5.
    d.ItemSizes = {"5% 500-100,000", "35% 100,000-500,000", "50.5% 50-500", "9% 500,000-1,000,000",
                   "0.5% 1,000,000-5,000,000"};
    d.ItemSizesDoc =
        "Defines the sizes of the items put in cache. This is a list of strings and each string "
        "is of the format \"x% y-z\" which defines that x percent of the items should be within "
        "y-z bytes in size. Note that the default generated config will create around 8GB of "
        "data.";
    d.RequestTimeout = 10s;
    d.RequestTimeoutDoc = "Timeout before a request is treated as an error.";
    d.SkipPuts = false;
    d.SkipPutsDoc =
        "If true, the put jobs will be skipped. This can be useful if you know the puts were "
        "already done and you just want to retest gets.";
    d.PutConcurrency = 1;
    d.PutConcurrencyDoc =
        "Number of simulataneous Put requests allowed per Put job. The Orvix Editor uses single "
        "concurrency for uploads at the time of this writing. Remember that a Put job will be "
        "launched per namespace prefix.";
    d.GetJobs = 10;
    d.GetJobsDoc =
        "Number of Get jobs to launch. Think of each of these as emulating a single Orvix "
        "Editor. Remember this is per namespace prefix so, if you have 3 namespace prefixes and "
        "10 GetJobs defined, this will end up launching 30 get jobs in total. You can also set "
        "GetJobs to a negative number and it will \"auto-scale\": launching initial jobs and "
        "adding a job every 15 seconds until an error happens. When auto-scaling, the launched "
        "get jobs will run until the Span setting, looping over the ItemCount over and over.";
    d.GetConcurrency = 64;
    d.GetConcurrencyDoc =
        "Number of simulataneous Get requests allowed per Get job. The Orvix Editor uses 64 "
        "concurrency for downloads at the time of this writing. This concurrent requests will "
        "be over the same connection, i.e. 64 concurrent downloads over one tcp connection "
        "rather than over 64 tcp connections. For more tcp connections, launch more GetJobs.";
    return d;
  }();
  return c;
}

using Field =
    std::variant<std::string*, std::vector<std::string>*, mtime::Duration*, int64_t*, bool*>;

// The record's keys in file order, each with its field.
std::vector<std::pair<const char*, Field>> Fields(TestConfig& c) {
  // The pointers aim into c, so the table must not be used after c is gone. A setting left out of
  // this list would be neither read nor saved, and the order here is the order in the saved file.
  return {{"Doc", &c.Doc},
          {"Name", &c.Name},
          {"NameDoc", &c.NameDoc},
          {"Clients", &c.Clients},
          {"ClientsDoc", &c.ClientsDoc},
          {"Target", &c.Target},
          {"TargetDoc", &c.TargetDoc},
          {"Span", &c.Span},
          {"SpanDoc", &c.SpanDoc},
          {"NamespacePrefixes", &c.NamespacePrefixes},
          {"NamespacePrefixesDoc", &c.NamespacePrefixesDoc},
          {"ItemCount", &c.ItemCount},
          {"ItemCountDoc", &c.ItemCountDoc},
          {"ItemSizes", &c.ItemSizes},
          {"ItemSizesDoc", &c.ItemSizesDoc},
          {"RequestTimeout", &c.RequestTimeout},
          {"RequestTimeoutDoc", &c.RequestTimeoutDoc},
          {"SkipPuts", &c.SkipPuts},
          {"SkipPutsDoc", &c.SkipPutsDoc},
          {"PutConcurrency", &c.PutConcurrency},
          {"PutConcurrencyDoc", &c.PutConcurrencyDoc},
          {"GetJobs", &c.GetJobs},
          {"GetJobsDoc", &c.GetJobsDoc},
          {"GetConcurrency", &c.GetConcurrency},
          {"GetConcurrencyDoc", &c.GetConcurrencyDoc}};
}

// Names a JSON value's type for an error message, adding the value itself for a number, such as
// "number 1.5". Null would fall into the number branch, but the callers deal with null before they
// ask.
std::string KindOf(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "boolean";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    default:
      return "number " + v.dump();
  }
}

// For example, key "ItemCount", type "a 64-bit integer" and the value "7" in quotes give "the
// setting ItemCount takes a 64-bit integer, not a JSON string".
merrors::Error Mismatch(const nlohmann::json& v, std::string_view key, std::string_view type) {
  return merrors::Errorf("the setting {} takes {}, not a JSON {}", key, type, KindOf(v));
}

// Sets one field from its JSON value; null leaves it as it is.
merrors::Error Assign(const Field& field, std::string_view key, const nlohmann::json& v) {
  if (v.is_null()) return {};
  if (auto* s = std::get_if<std::string*>(&field)) {
    if (!v.is_string()) return Mismatch(v, key, "a text");
    **s = v.get<std::string>();
  } else if (auto* list = std::get_if<std::vector<std::string>*>(&field)) {
    if (!v.is_array()) return Mismatch(v, key, "a list of texts");
    // Collected aside and moved in only at the end, so a bad element halfway leaves the field's
    // old list whole.
    std::vector<std::string> out;
    for (const auto& e : v) {
      if (e.is_null()) {
        // A null element keeps its place as an empty text, so ["a",null] gives two entries.
        out.emplace_back();
      } else if (!e.is_string()) {
        return Mismatch(e, key, "a list of texts");
      } else {
        out.push_back(e.get<std::string>());
      }
    }
    **list = std::move(out);
  } else if (auto* d = std::get_if<mtime::Duration*>(&field)) {
    // The parser's own error is passed on unchanged, so unlike the other branches this one does
    // not name the key.
    auto parsed = mtime::Duration::FromJSON(v);
    if (!parsed) return parsed.error();
    **d = *parsed;
  } else if (auto* n = std::get_if<int64_t*>(&field)) {
    // Signed and unsigned integers both pass, but a number written with a fraction or exponent,
    // such as 7.0, is parsed as floating point and refused.
    if (!v.is_number_integer()) return Mismatch(v, key, "a 64-bit integer");
    // The JSON library stores non-negative integers as unsigned. Without this check
    // 9223372036854775808, one above the largest int64_t, would turn negative in the conversion
    // below.
    if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX)) {
      return Mismatch(v, key, "a 64-bit integer");
    }
    **n = v.get<int64_t>();
  } else if (auto* b = std::get_if<bool*>(&field)) {
    if (!v.is_boolean()) return Mismatch(v, key, "a boolean");
    **b = v.get<bool>();
  }
  return {};
}

// Puts the same "unable to read <quoted path>" context on failures of opening, parsing and
// assigning, so the operator sees which file is meant.
merrors::Error ReadError(const std::string& path, const merrors::Error& err) {
  return merrors::Wrapf(err, "unable to read {}", mfmt::Quote(path));
}

}  // namespace

TestConfig DefaultTestConfig() { return defaultTestConfig(); }

merrors::Result<TestConfig> ReadTestConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return merrors::Fail(ReadError(path, merrors::SysError("open", path, errno)));
  nlohmann::json j;
  try {
    // Only the first JSON value is read; whatever follows it is not looked at.
    in >> j;
  } catch (const nlohmann::json::exception& e) {
    std::string_view msg = e.what();
    // The library's messages open with a tag such as "[json.exception.parse_error.101] "; only the
    // text after it is kept. A message without "] " stays whole.
    if (auto pos = msg.find("] "); pos != std::string_view::npos) msg.remove_prefix(pos + 2);
    return merrors::Fail(ReadError(path, merrors::New(std::string(msg))));
  }
  // Starts from an empty record, not from the defaults, so a setting missing from the file stays
  // empty, zero or false.
  TestConfig c;
  // A file holding just null is accepted and read like an empty object.
  if (!j.is_object() && !j.is_null()) {
    return merrors::Fail(ReadError(
        path, merrors::Errorf("the settings file holds a JSON {}, not an object", KindOf(j))));
  }
  if (j.is_object()) {
    // Built once for the loop; the entries point into c, so each assignment lands directly in the
    // result.
    auto fields = Fields(c);
    for (const auto& [key, value] : j.items()) {
      // An exact match first, then one in another letter case.
      const std::pair<const char*, Field>* match = nullptr;
      // The JSON object is walked in sorted key order, capitals before small letters. If a file
      // holds both "Target" and "target", both match the same field and the later "target" wins.
      for (const auto& f : fields) {
        if (key == f.first) match = &f;
      }
      for (const auto& f : fields) {
        if (!match && mstrings::EqualFold(key, f.first)) match = &f;
      }
      if (!match) continue;
      // Passes the table's spelling of the key, so a complaint about "itemcount" names ItemCount.
      if (auto err = Assign(match->second, match->first, value)) {
        return merrors::Fail(ReadError(path, err));
      }
    }
  }
  // An absent or null ItemCount is still 0 at this point and gets the default here too.
  if (c.ItemCount <= 0) c.ItemCount = 100000;
  return c;
}

merrors::Error TestConfig::Save(const std::string& path, bool overwrite) const {
  if (!overwrite) {
    struct stat st;
    // Only a clear "no such file" lets the save go on. Any other failure, such as a directory that
    // may not be searched, is refused with the same message as an existing file.
    if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) {
      return merrors::Errorf(
          "{} file already exists; please remove the file first if you wish to recreate it",
          mfmt::Quote(path));
    }
  }
  // Truncation empties an existing file at once, so the old content is gone before the new text is
  // written. The process's umask narrows the 0666 mode of a newly created file.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return merrors::SysError("open", path, errno);
  // Fields hands out non-const pointers and Save is const, so the table is built over a copy,
  // which is only read.
  TestConfig copy = *this;
  mjson::Writer w;
  w.BeginObject();
  for (const auto& [key, field] : Fields(copy)) {
    w.Key(key);
    std::visit(
        [&](auto* v) {
          using T = std::remove_pointer_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            w.String(*v);
          } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            w.BeginArray();
            for (const auto& s : *v) w.String(s);
            w.EndArray();
          } else if constexpr (std::is_same_v<T, mtime::Duration>) {
            // Written as text, a form Duration::FromJSON accepts, so a saved duration can be read
            // back.
            w.String(v->String());
          } else if constexpr (std::is_same_v<T, int64_t>) {
            w.Int(*v);
          } else {
            w.Bool(*v);
          }
        },
        field);
  }
  w.EndObject();
  const std::string text = mjson::Indent(w.Take(), "", "    ") + "\n";
  merrors::Error err;
  size_t done = 0;
  // One write may take only part of the text, so the loop goes on from the first unwritten byte
  // until all are out.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      // A signal interrupted the call before anything was written, so the same bytes are tried
      // again.
      if (errno == EINTR) continue;
      err = merrors::SysError("write", path, errno);
      // Leaves the loop instead of returning, so the descriptor is still closed below.
      break;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return err;
}

}  // namespace vellicor::loadtest
