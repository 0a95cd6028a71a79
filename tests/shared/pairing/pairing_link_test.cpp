#include "shared/pairing/pairing_link.h"

#include <gtest/gtest.h>

#include <boost/url.hpp>
#include <limits>
#include <string>
#include <vector>

namespace quillane {
namespace {

const Date kNow = Date::fromSecondsSince1970(1'800'000'000);

LocalOwnerPairingBootstrap sampleBootstrap() {
  LocalOwnerPairingBootstrap bootstrap{
      .endpoint = "http://127.0.0.1:48721",
      .tokenId = "pair-3f2c1a9e-8b7d-4c6e-9f10-2a3b4c5d6e7f",
      .oneTimeCode = "7KQ2-M9XH",
      .hostFingerprintSHA256 = "0A1B:2C3D:4E5F:6071:8293:A4B5:C6D7:E8F9",
      .expiresAt = kNow + 90.75,
      .autoTestMode = "smoke",
  };
  bootstrap.relayURL = "wss://relay.example.net:8443/v1/ws";
  bootstrap.relayChannelId = "qlc-0123456789abcdef0123456789abcdef";
  bootstrap.relayChannelSecretHex = std::string(64, 'a');
  return bootstrap;
}

std::string sampleLink() { return *PairingLink::url(sampleBootstrap()); }

// `text` with one query item's raw (already encoded) value replaced, or the item removed when
// `raw` is empty.
std::string withItem(const std::string& text, const std::string& name, const std::string& raw) {
  boost::urls::url link(text);
  auto items = link.encoded_params();
  auto found = items.find(name);
  if (raw.empty()) {
    items.erase(found);
  } else {
    items.replace(found, {name, raw});
  }
  return std::string(link.buffer());
}

std::string linkWithItem(const std::string& name, const std::string& raw) {
  return withItem(sampleLink(), name, raw);
}

TEST(PairingLinkTest, BuildsTheEightItemsInOrderAndReadsThemBack) {
  auto link = sampleLink();
  boost::urls::url_view view(link);
  EXPECT_EQ(view.scheme(), "quillane-remote");
  EXPECT_EQ(view.host(), "pair");
  std::vector<std::string> names;
  for (const auto& item : view.params(boost::urls::encoding_opts{false, false, false})) {
    names.push_back(item.key);
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"v", "relay", "ch", "sec", "tok", "code", "fp", "exp"}));
  // The fraction of the expiry is cut off.
  EXPECT_NE(link.find("&exp=1800000090"), std::string::npos) << link;
  EXPECT_EQ(link.rfind("&exp=1800000090"), link.size() - std::string("&exp=1800000090").size());

  auto parsed = PairingLink::parse(link, kNow);
  auto expected = sampleBootstrap();
  EXPECT_EQ(parsed.endpoint, *expected.relayURL);
  EXPECT_EQ(parsed.relayURL, expected.relayURL);
  EXPECT_EQ(parsed.relayChannelId, expected.relayChannelId);
  EXPECT_EQ(parsed.relayChannelSecretHex, expected.relayChannelSecretHex);
  EXPECT_EQ(parsed.tokenId, expected.tokenId);
  EXPECT_EQ(parsed.oneTimeCode, expected.oneTimeCode);
  EXPECT_EQ(parsed.hostFingerprintSHA256, expected.hostFingerprintSHA256);
  EXPECT_EQ(parsed.expiresAt, Date::fromSecondsSince1970(1'800'000'090));
  EXPECT_FALSE(parsed.autoTestMode);
}

TEST(PairingLinkTest, ValuesThatNeedEscapingSurviveTheRoundTrip) {
  auto bootstrap = sampleBootstrap();
  bootstrap.hostFingerprintSHA256 = "ab+/=_-:Z9";  // "+" stays a plus, never a space
  bootstrap.relayURL = "wss://relay.example.net/a&b=c";
  auto link = *PairingLink::url(bootstrap);
  auto parsed = PairingLink::parse(link, kNow);
  EXPECT_EQ(parsed.hostFingerprintSHA256, "ab+/=_-:Z9");
  EXPECT_EQ(parsed.relayURL, "wss://relay.example.net/a&b=c");
}

TEST(PairingLinkTest, NoLinkWithoutAllThreeRelayMembersOrARepresentableExpiry) {
  for (int missing = 0; missing < 3; ++missing) {
    auto bootstrap = sampleBootstrap();
    if (missing == 0) bootstrap.relayURL.reset();
    if (missing == 1) bootstrap.relayChannelId.reset();
    if (missing == 2) bootstrap.relayChannelSecretHex.reset();
    EXPECT_FALSE(PairingLink::url(bootstrap)) << missing;
  }
  for (double seconds : {std::numeric_limits<double>::quiet_NaN(),
                         std::numeric_limits<double>::infinity(), 1e300, -1e300}) {
    auto bootstrap = sampleBootstrap();
    bootstrap.expiresAt = Date::fromSecondsSince1970(seconds);
    EXPECT_FALSE(PairingLink::url(bootstrap)) << seconds;
  }
}

TEST(PairingLinkTest, AcceptsSurroundingWhiteSpaceCapitalsAndExtraItems) {
  auto link = sampleLink();
  EXPECT_NO_THROW(PairingLink::parse("  " + link + "\r\n", kNow));
  EXPECT_NO_THROW(PairingLink::parse("\u00A0\t" + link + "\u2028", kNow));

  auto capitals = link;
  capitals.replace(0, std::string("quillane-remote://pair").size(), "QUILLANE-Remote://PAIR");
  EXPECT_NO_THROW(PairingLink::parse(capitals, kNow));

  EXPECT_NO_THROW(PairingLink::parse(link + "&extra=1&flag", kNow));
  EXPECT_NO_THROW(PairingLink::parse(linkWithItem("relay", "WSS://relay.example.net"), kNow));
  EXPECT_NO_THROW(PairingLink::parse(linkWithItem("relay", "wss://[::1]:9/p/q"), kNow));
  EXPECT_NO_THROW(PairingLink::parse(linkWithItem("exp", "+1800000001"), kNow));
  EXPECT_NO_THROW(PairingLink::parse(linkWithItem("sec", std::string(32, 'F')), kNow));
  EXPECT_NO_THROW(PairingLink::parse(linkWithItem("sec", std::string(128, '0')), kNow));
  EXPECT_NO_THROW(PairingLink::parse(linkWithItem("ch", std::string(64, 'c')), kNow));
}

struct Refusal {
  const char* label;
  std::string text;
  PairingLink::ParseError expected;
};

TEST(PairingLinkTest, RefusesEachMalformedLinkWithItsOwnError) {
  using E = PairingLink::ParseError;
  const std::string link = sampleLink();
  const std::string query = link.substr(link.find('?'));
  std::string padded = link + "&pad=";
  padded.append(2049 - padded.size(), 'x');
  std::string fits = link + "&pad=";
  fits.append(2048 - fits.size(), 'x');
  ASSERT_NO_THROW(PairingLink::parse(" " + fits + "\n", kNow));

  const std::vector<Refusal> cases = {
      {"too long after trimming", padded, E::notAPairingLink()},
      {"not a URL", "pairing code 7KQ2-M9XH", E::notAPairingLink()},
      {"empty", "   ", E::notAPairingLink()},
      {"other scheme", "https://pair" + query, E::notAPairingLink()},
      {"other host", "quillane-remote://pairing" + query, E::notAPairingLink()},
      {"no host", "quillane-remote:pair" + query, E::notAPairingLink()},
      {"user", "quillane-remote://me@pair" + query, E::notAPairingLink()},
      {"empty user", "quillane-remote://@pair" + query, E::notAPairingLink()},
      {"port", "quillane-remote://pair:80" + query, E::notAPairingLink()},
      {"path", "quillane-remote://pair/" + query, E::notAPairingLink()},
      {"fragment", link + "#x", E::notAPairingLink()},
      {"repeated tok", link + "&tok=pair-1", E::notAPairingLink()},
      {"repeated unknown item", link + "&x=1&x=2", E::notAPairingLink()},
      {"no query", "quillane-remote://pair", E::missingField("v")},
      {"no v", linkWithItem("v", ""), E::missingField("v")},
      {"v without value", linkWithItem("v", "") + "&v", E::missingField("v")},
      {"v 2", linkWithItem("v", "2"), E::unsupportedVersion()},
      {"v 01", linkWithItem("v", "01"), E::unsupportedVersion()},
      {"empty relay", linkWithItem("relay", "") + "&relay=", E::missingField("relay")},
      {"ws relay", linkWithItem("relay", "ws://relay.example.net"), E::insecureRelay()},
      {"relay with query", linkWithItem("relay", "wss://relay.example.net/%3Fa%3D1"),
       E::insecureRelay()},
      {"relay with empty query", linkWithItem("relay", "wss://relay.example.net%3F"),
       E::insecureRelay()},
      {"relay with fragment", linkWithItem("relay", "wss://relay.example.net%23f"),
       E::insecureRelay()},
      {"relay with user", linkWithItem("relay", "wss://u:p%40relay.example.net"),
       E::insecureRelay()},
      {"relay without host", linkWithItem("relay", "wss:///path"), E::insecureRelay()},
      {"relay not a URL", linkWithItem("relay", "wss://bad%20host name"), E::insecureRelay()},
      {"ch too long", linkWithItem("ch", std::string(65, 'c')), E::missingField("ch")},
      {"ch with dot", linkWithItem("ch", "ql.chan"), E::missingField("ch")},
      {"ch non-ASCII", linkWithItem("ch", "ch%C3%A9"), E::missingField("ch")},
      {"sec 31 digits", linkWithItem("sec", std::string(31, 'a')), E::missingField("sec")},
      {"sec 129 digits", linkWithItem("sec", std::string(129, 'a')), E::missingField("sec")},
      {"sec not hex", linkWithItem("sec", std::string(31, 'a') + "g"), E::missingField("sec")},
      {"tok without prefix", linkWithItem("tok", "tok-1234"), E::missingField("tok")},
      {"tok prefix only", linkWithItem("tok", "pair-"), E::missingField("tok")},
      {"tok too long", linkWithItem("tok", "pair-" + std::string(60, 'a')), E::missingField("tok")},
      {"tok with space", linkWithItem("tok", "pair-a%20b"), E::missingField("tok")},
      {"code too long", linkWithItem("code", std::string(33, 'A')), E::missingField("code")},
      {"code with underscore", linkWithItem("code", "7KQ2_M9XH"), E::missingField("code")},
      {"fp too long", linkWithItem("fp", std::string(129, 'F')), E::missingField("fp")},
      {"fp with comma", linkWithItem("fp", "AB,CD"), E::missingField("fp")},
      {"exp zero", linkWithItem("exp", "0"), E::missingField("exp")},
      {"exp negative", linkWithItem("exp", "-5"), E::missingField("exp")},
      {"exp not a number", linkWithItem("exp", "soon"), E::missingField("exp")},
      {"exp with fraction", linkWithItem("exp", "1800000100.5"), E::missingField("exp")},
      {"exp sign only", linkWithItem("exp", "%2B"), E::missingField("exp")},
      {"exp year 10000", linkWithItem("exp", "253402300800"), E::missingField("exp")},
      {"exp beyond 64 bits", linkWithItem("exp", "99999999999999999999"), E::missingField("exp")},
      {"exp equal to now", linkWithItem("exp", "1800000000"), E::expired()},
      {"exp before now", linkWithItem("exp", "1799999999"), E::expired()},
      // Checks run in item order: the first bad field is the one reported.
      {"bad ch, sec and exp", withItem(withItem(linkWithItem("exp", ""), "sec", "zz"), "ch", "a.b"),
       E::missingField("ch")},
  };
  for (const auto& refusal : cases) {
    try {
      PairingLink::parse(refusal.text, kNow);
      ADD_FAILURE() << refusal.label << ": accepted " << refusal.text;
    } catch (const PairingLink::ParseError& error) {
      EXPECT_EQ(error, refusal.expected) << refusal.label << ": " << error.what();
    }
  }
}

TEST(PairingLinkTest, ErrorSentencesAndEquality) {
  using E = PairingLink::ParseError;
  EXPECT_STREQ(E::missingField("v").what(), "The pairing code is incomplete (v).");
  EXPECT_STREQ(E::notAPairingLink().what(), "This is not a Farview Quillane pairing code.");
  EXPECT_STREQ(E::unsupportedVersion().what(),
               "This pairing code is from a newer Mac companion. Update the app.");
  EXPECT_STREQ(E::insecureRelay().what(),
               "The pairing code points to a relay without TLS (wss://).");
  EXPECT_STREQ(E::expired().what(),
               "This pairing code has expired. Run pair-init on the Mac again.");
  EXPECT_EQ(E::missingField("ch"), E::missingField("ch"));
  EXPECT_NE(E::missingField("ch"), E::missingField("sec"));
  EXPECT_NE(E::expired(), E::insecureRelay());
}

}  // namespace
}  // namespace quillane
