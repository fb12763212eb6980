// TestConfig: the load test's settings file, edited by the operator.
//
// JSON has no comments, so the file documents itself as data: "Doc" for the whole file and
// "<Key>Doc" after every setting. The program writes those texts and never reads them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/merrors/error.h"
#include "pkg/mtime/duration.h"

namespace vellicor::loadtest {

struct TestConfig {
  std::string Doc;
  std::string Name;
  std::string NameDoc;
  std::vector<std::string> Clients;
  std::string ClientsDoc;
  std::string Target;
  std::string TargetDoc;
  mtime::Duration Span;
  std::string SpanDoc;
  std::vector<std::string> NamespacePrefixes;
  std::string NamespacePrefixesDoc;
  int64_t ItemCount = 0;
  std::string ItemCountDoc;
  std::vector<std::string> ItemSizes;
  std::string ItemSizesDoc;
  mtime::Duration RequestTimeout;
  std::string RequestTimeoutDoc;
  bool SkipPuts = false;
  std::string SkipPutsDoc;
  int64_t PutConcurrency = 0;
  std::string PutConcurrencyDoc;
  int64_t GetJobs = 0;
  std::string GetJobsDoc;
  int64_t GetConcurrency = 0;
  std::string GetConcurrencyDoc;

  // Writes the file: keys in field order, four blanks per level, every list element on its own
  // line, "<", ">" and "&" escaped, a final line end. Without `overwrite` an existing path is
  // refused and left alone.
  merrors::Error Save(const std::string& path, bool overwrite) const;
};

// A copy of the built-in defaults and documentation.
TestConfig DefaultTestConfig();

// The file at `path`: keys matched in any letter case, unknown keys ignored, absent ones left
// empty, durations as text or as nanoseconds; an ItemCount of 0 or less becomes 100000.
merrors::Result<TestConfig> ReadTestConfig(const std::string& path);

}  // namespace vellicor::loadtest
