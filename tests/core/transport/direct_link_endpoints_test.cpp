// Which advertised endpoints the direct link dials: the phones that can be dialled, the
// advertisements credited to them, and the choice among a phone's endpoints by their failures.
#include "core/transport/direct_link_endpoints.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/lan/lan_direct.h"

namespace quillane {
namespace {

using Phone = DirectLinkEndpoints::Phone;

const Date kNow = Date::fromSecondsSince1970(1'780'000'000);
const TimeSource::SteadyTime kSteadyNow = TimeSource::SteadyTime(std::chrono::hours(1000));
const Phone kPhone{"phone-a", "qlc-a", std::string(64, 'a')};
const Phone kOtherPhone{"phone-b", "qlc-b", std::string(64, 'b')};

BrowseResult advertisement(const std::string& address, std::optional<std::string> hint,
                           std::string version = "1") {
  std::map<std::string, std::string> txt{{"v", std::move(version)}};
  if (hint) txt["h"] = *hint;
  return {.name = "ql-test",
          .interfaceName = "eth0",
          .address = address,
          .port = 7000,
          .txt = std::move(txt)};
}

std::string hintOf(const Phone& phone, double daysFromNow = 0) {
  return LANDirect::discoveryHint(phone.secretHex, phone.deviceId, kNow + daysFromNow * 86400);
}

TEST(DirectLinkEndpointsTest, OnlyLiteralAddressesOfOtherMachinesAreDialled) {
  struct Case {
    const char* address;
    bool dialable;
  };
  const Case cases[] = {
      {"192.168.1.20", true},      {"fe80::1%eth0", true},
      {"2001:db8::5", true},       {"127.0.0.1", false},
      {"127.8.9.10", false},       {"::1", false},
      {"0.0.0.0", false},          {"::", false},
      {"::ffff:127.0.0.1", false}, {"::ffff:192.168.1.20", true},
      {"phone.local", false},      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DirectLinkEndpoints::isDialableAddress(c.address), c.dialable) << c.address;
  }
}

TEST(DirectLinkEndpointsTest, PhonesWithoutAChannelAndItsSecretOrRevokedAreNotDialled) {
  auto record = [](const std::string& id, std::optional<std::string> channel,
                   std::optional<std::string> secret, bool revoked = false) {
    PairedDeviceRegistry::DeviceRecord r;
    r.identity.deviceId = id;
    r.relayChannelId = std::move(channel);
    r.relayChannelSecretHex = std::move(secret);
    r.isRevoked = revoked;
    return r;
  };
  const auto phones = DirectLinkEndpoints::dialablePhones({
      record("first", "qlc-1", "aa"),
      record("revoked", "qlc-2", "bb", true),
      record("no channel", std::nullopt, "cc"),
      record("empty channel", "", "cc"),
      record("no secret", "qlc-3", std::nullopt),
      record("empty secret", "qlc-3", ""),
      record("last", "qlc-4", "dd"),
  });
  ASSERT_EQ(phones.size(), 2u);
  EXPECT_EQ(phones[0].deviceId, "first");
  EXPECT_EQ(phones[1].deviceId, "last");
  EXPECT_EQ(phones[1].channelId, "qlc-4");
  EXPECT_EQ(phones[1].secretHex, "dd");
}

TEST(DirectLinkEndpointsTest, AnAdvertisementIsCreditedToTheFirstPhoneWhoseHintItCarries) {
  // The same phone paired again on another channel: its hints match both records.
  const Phone again{kPhone.deviceId, "qlc-again", kPhone.secretHex};
  const std::vector<Phone> phones{kPhone, kOtherPhone, again};
  struct Case {
    const char* name;
    BrowseResult result;
    bool dialLoopback;
    // The index of the phone it is credited to; none when it is not.
    std::optional<std::size_t> phone;
  };
  BrowseResult withoutTxt = advertisement("192.168.1.20", hintOf(kPhone));
  withoutTxt.txt.reset();
  const Case cases[] = {
      {"today's hint", advertisement("192.168.1.20", hintOf(kPhone)), false, 0},
      {"the other phone's hint", advertisement("192.168.1.21", hintOf(kOtherPhone)), false, 1},
      {"yesterday's hint", advertisement("192.168.1.20", hintOf(kPhone, -1)), false, 0},
      {"tomorrow's hint", advertisement("192.168.1.20", hintOf(kPhone, 1)), false, 0},
      {"a hint two days old", advertisement("192.168.1.20", hintOf(kPhone, -2)), false, {}},
      {"an unknown hint", advertisement("192.168.1.20", std::string(20, '0')), false, {}},
      {"no hint", advertisement("192.168.1.20", std::nullopt), false, {}},
      {"another version", advertisement("192.168.1.20", hintOf(kPhone), "2"), false, {}},
      {"no TXT record", withoutTxt, false, {}},
      {"this computer's own address", advertisement("127.0.0.1", hintOf(kPhone)), false, {}},
      {"its own address where allowed", advertisement("127.0.0.1", hintOf(kPhone)), true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto advertised =
        DirectLinkEndpoints::advertisedEndpoints(phones, {c.result}, kNow, c.dialLoopback);
    if (!c.phone) {
      EXPECT_TRUE(advertised.empty());
      continue;
    }
    ASSERT_EQ(advertised.size(), 1u);
    EXPECT_EQ(advertised.begin()->first, *c.phone);
    EXPECT_EQ(advertised.begin()->second, std::vector<BrowseResult>{c.result});
  }
}

TEST(DirectLinkEndpointsTest, APhonesEndpointThatFailedLongestAgoIsDialledFirst) {
  const BrowseResult first = advertisement("192.168.1.20", hintOf(kPhone));
  const BrowseResult second = advertisement("10.0.0.20", hintOf(kPhone));
  struct Case {
    const char* name;
    // When each endpoint last failed, in seconds from now; none: never.
    std::optional<double> firstFailed;
    std::optional<double> secondFailed;
    const BrowseResult& chosen;
  };
  const Case cases[] = {
      {"neither failed: the first met", {}, {}, first},
      {"the first failed", -10, {}, second},
      {"both failed, the second longer ago", -10, -20, second},
      {"both failed at once: the first met", -10, -10, first},
      {"the first's failure is forgotten after 300 s", -300, -10, first},
      {"not yet after 299 s", -299, {}, second},
      {"a failure dated after now is kept", 5, {}, second},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DirectLinkEndpoints endpoints(300);
    if (c.firstFailed)
      endpoints.recordFailure(first.endpointDescription(),
                              kSteadyNow + TimeSource::after(*c.firstFailed));
    if (c.secondFailed) {
      endpoints.recordFailure(second.endpointDescription(),
                              kSteadyNow + TimeSource::after(*c.secondFailed));
    }
    const auto dials = endpoints.choose({kPhone}, {{0, {first, second}}}, kSteadyNow,
                                        [](const auto&) { return false; });
    ASSERT_EQ(dials.size(), 1u);
    EXPECT_EQ(dials[0].phone.deviceId, kPhone.deviceId);
    EXPECT_EQ(dials[0].endpoint, c.chosen);
  }

  // One dial per advertised phone that is neither linked nor being dialled.
  DirectLinkEndpoints endpoints(300);
  const BrowseResult other = advertisement("192.168.1.21", hintOf(kOtherPhone));
  auto dials = endpoints.choose({kPhone, kOtherPhone}, {{0, {first, second}}, {1, {other}}},
                                kSteadyNow, [](const auto&) { return false; });
  ASSERT_EQ(dials.size(), 2u);
  EXPECT_EQ(dials[1].endpoint, other);
  dials = endpoints.choose({kPhone, kOtherPhone}, {{0, {first}}, {1, {other}}}, kSteadyNow,
                           [](const std::string& id) { return id == kPhone.deviceId; });
  ASSERT_EQ(dials.size(), 1u);
  EXPECT_EQ(dials[0].phone.deviceId, kOtherPhone.deviceId);
}

}  // namespace
}  // namespace quillane
