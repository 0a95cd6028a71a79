#include "shared/lan/lan_direct.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "shared/crypto/crypto_primitives.h"
#include "shared/crypto/domain_labels.h"
#include "shared/text/bytes.h"

namespace quillane {
namespace {

constexpr std::string_view kSecret =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::string_view kChannel = "qlc-channel-1";
constexpr std::string_view kHost = "HOST-DEVICE";
constexpr std::string_view kPhone = "PHONE-DEVICE";

Date at(int year, unsigned month, unsigned day, int hour = 0, int minute = 0, double second = 0) {
  using namespace std::chrono;
  auto days = sys_days{
      year_month_day{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}}};
  double s = double(days.time_since_epoch().count()) * 86400 + hour * 3600 + minute * 60 + second;
  return Date::fromSecondsSince1970(s);
}

TEST(LANDirectTest, UtcDayIsTheCalendarDayInUTC) {
  struct Case {
    Date date;
    std::string day;
  } cases[] = {
      {at(2026, 12, 31, 23, 59, 59.999), "20261231"},
      {at(2027, 1, 1), "20270101"},
      {Date::fromSecondsSince1970(0), "19700101"},
      {Date::fromSecondsSince1970(-1), "19691231"},
      {at(2024, 2, 29, 12), "20240229"},
      {Date::fromSecondsSince1970(1e300), "00000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(LANDirect::utcDay(c.date), c.day);
}

TEST(LANDirectTest, DiscoveryHintIsTheCutCodeOfPhoneAndDay) {
  Date date = at(2026, 12, 16, 10);
  std::string message = std::string(domain_labels::lanHint) + std::string(kPhone) + "|20261216";
  auto code = hmacSha256(asBytes(kSecret), asBytes(message));
  std::string hint = LANDirect::discoveryHint(kSecret, kPhone, date);
  EXPECT_EQ(hint, hexEncode(ByteView(code.data(), 10)));
  EXPECT_EQ(hint.size(), 20u);
  EXPECT_EQ(LANDirect::discoveryHint(kSecret, kPhone, at(2026, 12, 16, 23, 59)), hint);
  EXPECT_NE(LANDirect::discoveryHint(kSecret, kPhone, at(2026, 12, 17)), hint);
}

TEST(LANDirectTest, AcceptedHintsCoverYesterdayTodayAndTomorrow) {
  // The phone computed its hint at 23:59 UTC on the 16th.
  std::string hint = LANDirect::discoveryHint(kSecret, kPhone, at(2026, 12, 16, 23, 59));
  struct Case {
    Date hostNow;
    bool accepted;
  } cases[] = {
      {at(2026, 12, 17, 0, 30), true},   // just after midnight
      {at(2026, 12, 15, 0, 1), true},    // host a day behind
      {at(2026, 12, 17, 23, 59), true},  // tomorrow, still within a day
      {at(2026, 12, 18, 0, 0), false},   // two UTC days on
      {at(2026, 12, 14, 23, 59), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LANDirect::acceptedHints(kSecret, kPhone, c.hostNow).count(hint),
              c.accepted ? 1u : 0u)
        << LANDirect::utcDay(c.hostNow);
  }
}

TEST(LANDirectTest, UpgradeHeadersAreSentInOrderAndVerify) {
  Date now = Date::fromMillisecondsSince1970(1765800000123.0);
  auto headers = LANDirect::macUpgradeHeaders(kChannel, kSecret, kHost, kPhone, now);
  ASSERT_EQ(headers.size(), 5u);
  EXPECT_EQ(headers[0],
            (std::pair<std::string, std::string>{"X-Quillane-Channel", "qlc-channel-1"}));
  EXPECT_EQ(headers[1].second, "mac_companion");
  EXPECT_EQ(headers[2].second, kHost);
  EXPECT_EQ(headers[3],
            (std::pair<std::string, std::string>{"X-Quillane-Timestamp", "1765800000123"}));
  EXPECT_EQ(headers[4].first, "X-Quillane-LAN-Auth");
  EXPECT_EQ(headers[4].second,
            LANDirect::authCode(kSecret, kChannel, kHost, kPhone, 1765800000123));
  EXPECT_EQ(headers[4].second.size(), 64u);
  EXPECT_TRUE(LANDirect::verifyMacUpgrade(headers, kChannel, kSecret, kHost, kPhone, now));
}

TEST(LANDirectTest, UpgradeVerificationRefusesEveryFault) {
  const double nowMillis = 1765800000000.0;
  Date now = Date::fromMillisecondsSince1970(nowMillis);
  auto make = [&](std::int64_t timestamp) {
    return LANDirect::HeaderList{
        {"x-quillane-channel", std::string(kChannel)},
        {"X-QUILLANE-ROLE", "mac_companion"},
        {"X-Quillane-Device-Id", std::string(kHost)},
        {"X-Quillane-Timestamp", std::to_string(timestamp)},
        {"X-Quillane-LAN-Auth", LANDirect::authCode(kSecret, kChannel, kHost, kPhone, timestamp)},
    };
  };
  auto withValue = [](LANDirect::HeaderList headers, std::size_t index, std::string value) {
    headers[index].second = std::move(value);
    return headers;
  };
  auto without = [](LANDirect::HeaderList headers, std::size_t index) {
    headers.erase(headers.begin() + long(index));
    return headers;
  };
  auto base = make(std::int64_t(nowMillis));
  std::string upper = base[4].second;
  for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    const char* name;
    LANDirect::HeaderList headers;
    bool accepted;
  } cases[] = {
      {"names in any case", base, true},
      {"120 s late", make(std::int64_t(nowMillis) - 120000), true},
      {"120 s early", make(std::int64_t(nowMillis) + 120000), true},
      {"120.001 s late", make(std::int64_t(nowMillis) - 120001), false},
      {"most negative timestamp", make(std::numeric_limits<std::int64_t>::min()), false},
      {"largest timestamp", make(std::numeric_limits<std::int64_t>::max()), false},
      {"other channel", withValue(base, 0, "qlc-other"), false},
      {"role in another case", withValue(base, 1, "Mac_companion"), false},
      {"other host", withValue(base, 2, "OTHER-HOST"), false},
      {"upper-case code", withValue(base, 4, upper), false},
      {"short code", withValue(base, 4, base[4].second.substr(0, 63)), false},
      {"no channel", without(base, 0), false},
      {"no role", without(base, 1), false},
      {"no device", without(base, 2), false},
      {"no timestamp", without(base, 3), false},
      {"no code", without(base, 4), false},
      {"timestamp with a blank", withValue(base, 3, " " + base[3].second), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LANDirect::verifyMacUpgrade(c.headers, kChannel, kSecret, kHost, kPhone, now),
              c.accepted)
        << c.name;
  }
  // The first header of a name counts.
  auto doubled = base;
  doubled.insert(doubled.begin(), {"X-Quillane-Channel", "qlc-other"});
  EXPECT_FALSE(LANDirect::verifyMacUpgrade(doubled, kChannel, kSecret, kHost, kPhone, now));
}

TEST(LANDirectTest, TimestampsParseAsSigned64BitDecimals) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  } cases[] = {
      {"0", 0},
      {"+17", 17},
      {"-17", -17},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {" 1", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {"+-1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(LANDirect::parseTimestamp(c.text), c.value) << c.text;
}

TEST(LANDirectTest, ProofsBindEveryInputAndDifferByRole) {
  std::string nonce = LANDirect::freshNonce();
  EXPECT_EQ(nonce.size(), 32u);
  EXPECT_NE(nonce, LANDirect::freshNonce());
  std::string mac = LANDirect::macProof(kSecret, kChannel, kHost, kPhone, nonce);
  std::string phone = LANDirect::phoneProof(kSecret, kChannel, kHost, kPhone, nonce);
  EXPECT_EQ(mac.size(), 64u);
  EXPECT_EQ(phone.size(), 64u);
  EXPECT_NE(mac, phone);
  std::string message =
      std::string(domain_labels::lanMacProof) + "|qlc-channel-1|HOST-DEVICE|PHONE-DEVICE|" + nonce;
  EXPECT_EQ(mac, hexEncode(hmacSha256(asBytes(kSecret), asBytes(message))));
  EXPECT_NE(mac, LANDirect::macProof("ff", kChannel, kHost, kPhone, nonce));
  EXPECT_NE(mac, LANDirect::macProof(kSecret, "qlc-other", kHost, kPhone, nonce));
  EXPECT_NE(mac, LANDirect::macProof(kSecret, kChannel, "OTHER", kPhone, nonce));
  EXPECT_NE(mac, LANDirect::macProof(kSecret, kChannel, kHost, "OTHER", nonce));
}

TEST(LANDirectTest, AuthMessagesParseOnlyLanKinds) {
  struct Case {
    const char* text;
    std::optional<LANDirect::AuthMessage> message;
  } cases[] = {
      {R"({"kind":"lan_challenge","nonce":"abc"})",
       LANDirect::AuthMessage{"lan_challenge", "abc", {}}},
      {R"({"kind":"lan_future","proof":"p","extra":1})",
       LANDirect::AuthMessage{"lan_future", {}, "p"}},
      {R"({"kind":"lan_mac_proof","nonce":null,"proof":null})",
       LANDirect::AuthMessage{"lan_mac_proof", {}, {}}},
      {R"({"kind":"Lan_challenge"})", std::nullopt},
      {R"({"kind":"envelope","requestId":"1"})", std::nullopt},
      {R"({"kind":7})", std::nullopt},
      {R"({"nonce":"abc"})", std::nullopt},
      {R"({"kind":"lan_challenge","nonce":5})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(LANDirect::AuthMessage::parse(c.text), c.message) << c.text;

  EXPECT_EQ((LANDirect::AuthMessage{"lan_phone_proof", {}, "p"}).encoded(),
            R"({"kind":"lan_phone_proof","proof":"p"})");
}

}  // namespace
}  // namespace quillane
