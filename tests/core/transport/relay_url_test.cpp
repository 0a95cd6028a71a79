#include "core/transport/relay_url.h"

#include <gtest/gtest.h>

#include <string>

namespace quillane {
namespace {

TEST(RelayURLTest, OnlyAnAbsoluteURLWithAHostIsDialable) {
  struct Case {
    std::string text;
    bool dialable;
  };
  const Case cases[] = {
      {"wss://relay.example/v1/relay", true},
      {"WSS://Relay.Example:8443/v1/relay?x=1", true},
      {"ws://127.0.0.1:9/relay", true},
      {"ws://[::1]:9/relay", true},
      {"https://relay.example", true},
      {"wss:///v1/relay", false},
      {"wss:relay.example/v1/relay", false},
      {"//relay.example/v1/relay", false},
      {"relay.example/v1/relay", false},
      {"not a url", false},
      {"", false},
      {"wss://relay example/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dialableRelayURL(c.text).has_value(), c.dialable) << c.text;
  }
  EXPECT_EQ(dialableRelayURL("WSS://Relay.Example/x")->scheme(), "WSS");
}

}  // namespace
}  // namespace quillane
