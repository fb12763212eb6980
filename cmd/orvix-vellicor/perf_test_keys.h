// What the performance tools' tests read off the scripted server: the keys of its requests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/pb/codec.h"
#include "tests/pbfake/fake_server.h"

namespace vellicor::cmd::testing {

// The keys of the received requests of full name `type` (a keyed request message), in arrival
// order.
template <class Request>
std::vector<std::string> KeysOf(pbfake::FakeServer& server, const std::string& type) {
  std::vector<std::string> keys;
  for (const auto& r : server.ReceivedSegments()) {
    if (r.type() != type) continue;
    Request m;
    EXPECT_FALSE(pb::UnpackPayload(r.segment, &m));
    keys.push_back(m.key());
  }
  return keys;
}

}  // namespace vellicor::cmd::testing
