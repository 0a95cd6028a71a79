// `pair-init` run as the owner runs it. No test here reaches a relay: QR mode is only entered
// with a stored channel, a relay URL that is not wss, or a relay nobody serves on this computer.
#include <gtest/gtest.h>

#include <cctype>
#include <regex>
#include <string>
#include <vector>

#include "cli/companion_home.h"
#include "core/security/single_use_pairing_manager.h"
#include "core/transport/relay_channel_store.h"
#include "shared/json/json_coding.h"
#include "shared/pairing/pairing_link.h"
#include "shared/records/pairing_records.h"
#include "shared/text/date.h"
#include "test_support/refusing_port.h"
#include "test_support/test_phone.h"

namespace quillane {
namespace {

class PairInitTest : public ::testing::Test {
 protected:
  // The host identity as the companion stored it.
  PeerPublicIdentity hostIdentity() const {
    const auto stored = parseJsonText(home.readConfigFile("mac-companion-host.identity.json"));
    return PeerPublicIdentity{.deviceId = stored.at("deviceId").get<std::string>()};
  }

  std::string legacyChannelId() const {
    return SingleUsePairingManager::defaultSharedChannelId(hostIdentity().deviceId);
  }

  // The value of an owner-block line, after its 22-character label.
  static std::string ownerValue(const std::string& out, const std::string& label) {
    for (const auto& line : linesOf(out)) {
      if (line.starts_with(label)) return line.substr(22);
    }
    return "";
  }

  // Stores an issued channel for `relayURL` as a serving daemon would have.
  RelayChannelCredentials storeChannel(const std::string& relayURL) const {
    ensureDirectory(home.configDir());
    const RelayChannelCredentials record{
        .relayURL = relayURL,
        .channelId = "qlc-0123456789abcdef0123456789abcdef",
        .channelSecretHex = std::string(64, 'c'),
        .issuedAt = Date::now(),
    };
    RelayChannelStore(home.configFile("relay-channel.json")).save(record);
    return record;
  }

  CompanionHome home;
};

TEST_F(PairInitTest, TheOwnerBlockShowsTheStoredChallenge) {
  const auto result = home.run({"pair-init", "--no-qr"});
  ASSERT_EQ(result.exit.status, 0) << result.err;
  const auto lines = linesOf(result.out);
  ASSERT_EQ(lines.size(), 8u) << result.out;
  EXPECT_EQ(lines[0], "=== OWNER-ONLY LOCAL PAIRING CHALLENGE (SINGLE-USE) ===");
  EXPECT_EQ(lines[7],
            "NOTE: Plaintext code is never written to persistent storage; stored only as "
            "HKDF-SHA256 derived key in 0600 pending-pairings.json and wiped on use.");
  const std::string token = ownerValue(result.out, "Token ID:             ");
  EXPECT_TRUE(std::regex_match(token, std::regex("pair-[0-9a-f-]{36}"))) << token;
  const std::string code = ownerValue(result.out, "Single-Use Code:      ");
  EXPECT_TRUE(std::regex_match(code, std::regex("[A-Z0-9]{4}-[A-Z0-9]{4}"))) << code;
  EXPECT_TRUE(std::regex_match(ownerValue(result.out, "Expires At:           "),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \(90s TTL\))")));
  EXPECT_EQ(ownerValue(result.out, "Host Device ID:       "), hostIdentity().deviceId);
  EXPECT_EQ(ownerValue(result.out, "Endpoint:             "), "http://127.0.0.1:48721");

  // The challenge is pending for the daemon; its code is nowhere on disk.
  const auto pending = home.readConfigFile("pending-pairings.json");
  EXPECT_NE(pending.find(token), std::string::npos);
  EXPECT_EQ(pending.find(code), std::string::npos);
  EXPECT_EQ(fileMode(home.configFile("pending-pairings.json")), 0600u);
  EXPECT_EQ(home.readConfigFile("audit.jsonl").find(code), std::string::npos);
}

// The console shows the lifetime the challenge really has, not the one asked for.
TEST_F(PairInitTest, TheShownLifetimeIsTheChallengesOwn) {
  struct Case {
    std::vector<std::string> ttl;
    std::string shown;
  };
  const std::vector<Case> cases{
      {{"--ttl", "600"}, "180s TTL"}, {{"--ttl", "1"}, "5s TTL"},    {{"--ttl", "30.9"}, "30s TTL"},
      {{"--ttl", "120"}, "120s TTL"}, {{"--ttl", "abc"}, "90s TTL"}, {{"--ttl", "inf"}, "90s TTL"},
      {{"--ttl", "1e30"}, "90s TTL"}, {{"--ttl"}, "90s TTL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ttl.back());
    std::vector<std::string> args{"pair-init", "--no-qr"};
    args.insert(args.end(), c.ttl.begin(), c.ttl.end());
    const auto result = home.run(args);
    ASSERT_EQ(result.exit.status, 0);
    const auto expires = ownerValue(result.out, "Expires At:           ");
    EXPECT_TRUE(expires.ends_with(" (" + c.shown + ")")) << expires;
  }
}

// Without a QR code the owner is told why and how to get one, on standard error; the code of
// the owner block still pairs through the loopback front, so the word succeeds. The built-in
// relay, a reserved name, is never asked for a channel.
TEST_F(PairInitTest, WithoutAQRCodeTheOwnerIsToldWhyAndHowToGetOne) {
  const std::string how =
      "To show one, name your own relay: quillane-remote-companion pair-init --relay-url "
      "wss://YOUR-RELAY/v1/relay\n"
      "The single-use code below still pairs a phone through this computer's loopback front "
      "(quillane-remote-companion serve-loopback).\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const RefusingPort refusing;
  const std::string refusingRelay = refusing.url("wss", "/v1/relay");
  const std::vector<Case> cases{
      {{"pair-init", "--relay-url", "ws://127.0.0.1:9/relay", "--endpoint", "http://[::1]:9000"},
       "No QR code: phones pair only through a wss:// relay (got ws://127.0.0.1:9/relay).\n" + how},
      {{"pair-init", "--relay-url", "not a url"},
       "No QR code: phones pair only through a wss:// relay (got not a url).\n" + how},
      {{"pair-init"}, "No QR code: no relay is set up for this computer yet.\n" + how},
      // Nothing listens there: the request fails at once.
      {{"pair-init", "--relay-url", refusingRelay},
       "Could not get a relay channel: Connection refused\n"
       "No QR code: the relay gave this computer no channel (" +
           refusingRelay + ").\n" + how},
      {{"pair-init", "--no-qr", "--relay-url", "ws://127.0.0.1:9/relay"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const auto result = home.run(c.args);
    EXPECT_EQ(result.exit.status, 0);
    EXPECT_EQ(result.err, c.err);
    const auto lines = linesOf(result.out);
    ASSERT_EQ(lines.size(), 8u) << result.out;
    EXPECT_EQ(lines[0], "=== OWNER-ONLY LOCAL PAIRING CHALLENGE (SINGLE-USE) ===");
  }
  EXPECT_EQ(ownerValue(home.run({"pair-init", "--endpoint", "http://[::1]:9000"}).out,
                       "Endpoint:             "),
            "http://[::1]:9000");
}

TEST_F(PairInitTest, JsonModePrintsTheChallengeOnOneLine) {
  const auto result = home.run({"pair-init", "--json", "--show-link"});
  ASSERT_EQ(result.exit.status, 0);
  ASSERT_EQ(linesOf(result.out).size(), 1u);
  const auto challenge = decodeJsonText<PairingChallengeDisplay>(result.out, DateForm::iso8601);
  EXPECT_EQ(challenge.hostIdentity.deviceId, hostIdentity().deviceId);
  EXPECT_EQ(challenge.loopbackEndpoint, "http://127.0.0.1:48721");
  EXPECT_NE(home.readConfigFile("pending-pairings.json").find(challenge.tokenId),
            std::string::npos);
  const double lifetime = challenge.expiresAt - Date::now();
  EXPECT_GT(lifetime, 30);
  EXPECT_LE(lifetime, 91);
}

TEST_F(PairInitTest, TheExportIsAPrivateBootstrapWithoutTheSecret) {
  const auto exportPath = home.home() / "bootstrap.json";
  const auto result = home.run({"pair-init", "--export-bootstrap", exportPath.string(), "--json",
                                "--include-relay-secret", "--auto-test-mode", "smoke"});
  ASSERT_EQ(result.exit.status, 0) << result.err;
  EXPECT_EQ(fileMode(exportPath), 0600u);
  const auto text = readFileIfExists(exportPath).value_or("");
  const auto bootstrap = decodeJsonText<LocalOwnerPairingBootstrap>(text, DateForm::iso8601);
  EXPECT_EQ(result.out,
            "Exported single-use owner pairing bootstrap (0600, secret redacted) "
            "tokenId=" +
                bootstrap.tokenId + " expiresAt=" + iso8601Text(bootstrap.expiresAt) + "\n");
  EXPECT_EQ(bootstrap.endpoint, "http://127.0.0.1:48721");
  EXPECT_TRUE(std::regex_match(bootstrap.oneTimeCode, std::regex("[A-Z0-9]{4}-[A-Z0-9]{4}")));
  EXPECT_EQ(bootstrap.autoTestMode, "smoke");
  EXPECT_EQ(bootstrap.relayURL, "wss://relay.quillane.invalid/v1/relay");
  // No channel is known for the default relay: the shared channel, and nothing to include.
  EXPECT_EQ(bootstrap.relayChannelId, legacyChannelId());
  EXPECT_EQ(text.find("relayChannelSecretHex"), std::string::npos);
  EXPECT_EQ(parseJsonText(text).at("expiresAt"), iso8601Text(bootstrap.expiresAt));
}

TEST_F(PairInitTest, ExportOptionsAreReadByPlaceAndPresence) {
  const auto folder = home.home() / "work";
  std::filesystem::create_directory(folder);
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> autoTestMode;
  };
  const std::vector<Case> cases{
      // The spelling without the hyphen wins, even when it has no value.
      {{"--autotest-mode", "a", "--auto-test-mode", "b", "--export-bootstrap", "out.json"}, "a"},
      {{"--auto-test-mode", "b", "--export-bootstrap", "out.json", "--autotest-mode"},
       std::nullopt},
      {{"--export-bootstrap", "out.json", "--auto-test-mode", "--ttl"}, "--ttl"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(folder / "out.json");
    std::vector<std::string> args{"pair-init"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // A relative path is taken from the working folder.
    const auto result = home.run(args, {.workingDirectory = folder});
    ASSERT_EQ(result.exit.status, 0) << result.err;
    const auto bootstrap = decodeJsonText<LocalOwnerPairingBootstrap>(
        readFileIfExists(folder / "out.json").value_or("{}"), DateForm::iso8601);
    EXPECT_EQ(bootstrap.autoTestMode, c.autoTestMode);
  }

  // As the last argument the export flag has no path: the console mode runs.
  const auto console = home.run({"pair-init", "--no-qr", "--export-bootstrap"});
  EXPECT_EQ(linesOf(console.out).size(), 8u);
}

TEST_F(PairInitTest, AnExportThatCannotBeWrittenIsFatalAndLeavesNoFile) {
  const auto target = home.home() / "missing-folder" / "bootstrap.json";
  const auto result = home.run({"pair-init", "--export-bootstrap", target.string()});
  EXPECT_EQ(result.exit.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("bootstrap.json"), std::string::npos) << result.err;
  EXPECT_FALSE(std::filesystem::exists(target.parent_path()));
}

// With a channel stored for a wss relay, no relay is asked: the link is drawn at once.
TEST_F(PairInitTest, AWssRelayWithAKnownChannelGetsAQRCodeOfThePairingLink) {
  const std::string relayURL = "wss://relay.test.invalid/v1/relay";
  const auto stored = storeChannel(relayURL);
  // The stored channel's relay is the default of pair-init.
  const auto result = home.run({"pair-init", "--show-link", "--ttl", "600"});
  ASSERT_EQ(result.exit.status, 0) << result.err;
  const auto lines = linesOf(result.out);
  ASSERT_GT(lines.size(), 12u);
  EXPECT_EQ(lines[0],
            "Scan this with the Farview Quillane app on your phone (Security \u2192 Scan QR from "
            "Mac). It works once and expires in 180 s.");
  EXPECT_EQ(lines[1],
            "Only scan it with your own phone; anyone who scans it before it expires can pair "
            "with this Mac.");
  std::size_t line = 2;
  while (line < lines.size() && lines[line].starts_with("\x1b[30;47m")) ++line;
  EXPECT_GT(line, 10u) << "the drawing";
  ASSERT_LT(line + 1, lines.size());
  EXPECT_EQ(lines[line], "") << "an empty line follows the drawing";
  const std::string prefix = "Pairing link (paste into the app if you can't scan): ";
  ASSERT_TRUE(lines[line + 1].starts_with(prefix)) << lines[line + 1];
  EXPECT_EQ(lines[line + 2], "=== OWNER-ONLY LOCAL PAIRING CHALLENGE (SINGLE-USE) ===");
  EXPECT_EQ(lines.size(), line + 2 + 8);

  // The link carries the challenge shown below it and the stored channel.
  const auto link = PairingLink::parse(lines[line + 1].substr(prefix.size()), Date::now());
  EXPECT_EQ(link.tokenId, ownerValue(result.out, "Token ID:             "));
  EXPECT_EQ(link.oneTimeCode, ownerValue(result.out, "Single-Use Code:      "));
  EXPECT_EQ(link.relayURL, relayURL);
  EXPECT_EQ(link.relayChannelId, stored.channelId);
  EXPECT_EQ(link.relayChannelSecretHex, stored.channelSecretHex);
  EXPECT_TRUE(ownerValue(result.out, "Expires At:           ").ends_with(" (180s TTL)"));
}

// The known channel of an export: the stored one for the relay, else a paired phone's channel
// that no relay issued; its secret is written only when asked for, and the line says so.
TEST_F(PairInitTest, TheExportCarriesTheKnownChannelAndItsSecretOnlyWhenAsked) {
  const std::string relayURL = "wss://relay.test.invalid/v1/relay";
  const auto exportPath = home.home() / "bootstrap.json";
  const auto exportWith = [&](std::vector<std::string> extra) {
    std::vector<std::string> args{"pair-init", "--export-bootstrap", exportPath.string(),
                                  "--relay-url", relayURL};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto result = home.run(args);
    EXPECT_EQ(result.exit.status, 0) << result.err;
    return std::pair(result.out,
                     decodeJsonText<LocalOwnerPairingBootstrap>(
                         readFileIfExists(exportPath).value_or("{}"), DateForm::iso8601));
  };

  TestPhone phone("PHONE-SHARED");
  {
    auto registry = home.registry();
    registry.registerPairedDevice(phone.publicIdentity(), "ql-chan-shared1", std::string(64, 'd'));
  }
  auto [redactedLine, redacted] = exportWith({});
  EXPECT_NE(redactedLine.find("(0600, secret redacted)"), std::string::npos);
  EXPECT_EQ(redacted.relayChannelId, "ql-chan-shared1");
  EXPECT_FALSE(redacted.relayChannelSecretHex);

  auto [sharedLine, shared] = exportWith({"--include-relay-secret"});
  EXPECT_NE(sharedLine.find("(0600, relay secret included)"), std::string::npos) << sharedLine;
  EXPECT_EQ(shared.relayChannelSecretHex, std::string(64, 'd'));

  const auto stored = storeChannel(relayURL);
  auto [storedLine, issued] = exportWith({"--include-relay-secret"});
  EXPECT_EQ(issued.relayChannelId, stored.channelId);
  EXPECT_EQ(issued.relayChannelSecretHex, stored.channelSecretHex);
  EXPECT_EQ(fileMode(exportPath), 0600u);
}

}  // namespace
}  // namespace quillane
