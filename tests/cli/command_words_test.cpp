// The command words run as the owner runs them: the built program in a fresh home folder.
#include "cli/command_words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/companion_home.h"
#include "core/security/capability_authorization_store.h"
#include "core/security/sanitized_audit_logger.h"
#include "shared/json/json_coding.h"
#include "shared/records/pairing_records.h"
#include "shared/records/policy_records.h"
#include "test_support/test_phone.h"

namespace quillane {
namespace {

const std::string kUsage = std::string(kUsageText) + "\n";

class CommandWordsTest : public ::testing::Test {
 protected:
  CompanionHome home;
};

// The usage names every word on a line of its own, the way the owner types it.
TEST_F(CommandWordsTest, TheUsageHasOneLinePerWord) {
  const auto lines = linesOf(kUsage);
  ASSERT_EQ(lines.size(), 11u) << kUsage;
  const std::vector<std::string> words{
      "status", "request-permissions", "capabilities", "pair-init",      "devices",
      "revoke", "serve-relay",         "agent",        "serve-loopback", "help"};
  for (std::size_t i = 0; i < words.size(); ++i) {
    EXPECT_TRUE(lines[i + 1].starts_with("  " + words[i] + " ") || lines[i + 1] == "  " + words[i])
        << lines[i + 1];
  }
}

// Help on standard output with status 0; a typo, as an unknown word or as an option the word
// does not take, gets the usage on standard error with status 2 and nothing is done. Options
// may stand anywhere after the word, and a value flag's value is never judged as an option.
TEST_F(CommandWordsTest, HelpTyposAndUnknownOptions) {
  struct Case {
    std::vector<std::string> args;
    int status;
    // The first line on standard error, before the usage; empty for help.
    std::string problem;
  };
  const std::vector<Case> cases{
      {{"help"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"devices", "--help"}, 0, ""},
      {{"pair-init", "--ttl", "30", "--help"}, 0, ""},
      {{"revoke", "--help"}, 0, ""},
      {{"frobnicate"}, 2, "unknown word \"frobnicate\""},
      // Words are compared exactly; a flag in first place is a word too.
      {{"Devices"}, 2, "unknown word \"Devices\""},
      {{"--json", "devices"}, 2, "unknown word \"--json\""},
      {{""}, 2, "unknown word \"\""},
      {{"status", "--verbose"}, 2, "unknown option --verbose for status"},
      {{"devices", "-h"}, 2, "unknown option -h for devices"},
      {{"capabilities", "--enable-audio", "--enable-cam"},
       2,
       "unknown option --enable-cam for capabilities"},
      {{"pair-init", "--tll", "30"}, 2, "unknown option --tll for pair-init"},
      {{"revoke", "PHONE-ONE", "--json"}, 2, "unknown option --json for revoke"},
      {{"agent", "status", "--port", "1"}, 2, "unknown option --port for agent"},
      // A daemon word with a typo never starts serving.
      {{"serve-loopback", "--port", "0", "--no-lan"},
       2,
       "unknown option --no-lan for serve-loopback"},
      {{"serve-relay", "--relay-url", "ws://127.0.0.1:9/relay", "--bind", "::1"},
       2,
       "unknown option --bind for serve-relay"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args.back() : ""));
    const auto result = home.run(c.args);
    EXPECT_EQ(result.exit.status, c.status);
    if (c.status == 0) {
      EXPECT_EQ(result.out, kUsage);
      EXPECT_EQ(result.err, "");
    } else {
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, "quillane-remote-companion: " + c.problem + "\n" + kUsage);
    }
  }

  // Known options in any order and values that look like options are no typos.
  const auto json = home.run({"pair-init", "--json", "--endpoint", "--help", "--ttl", "--x"});
  EXPECT_EQ(json.exit.status, 0) << json.err;
  EXPECT_EQ(decodeJsonText<PairingChallengeDisplay>(json.out, DateForm::iso8601).loopbackEndpoint,
            "--help");
}

TEST_F(CommandWordsTest, StartUpMakesAPrivateConfigurationFolderWithTheHostIdentity) {
  ASSERT_EQ(home.run({"devices"}).exit.status, 0);
  EXPECT_EQ(fileMode(home.configDir()), 0700u);
  const auto identityFile = home.configFile("mac-companion-host.identity.json");
  EXPECT_EQ(fileMode(identityFile), 0600u);
  const std::string identity = home.readConfigFile("mac-companion-host.identity.json");
  // The next run keeps the same identity.
  ASSERT_EQ(home.run({"devices"}).exit.status, 0);
  EXPECT_EQ(home.readConfigFile("mac-companion-host.identity.json"), identity);
}

// An identity that cannot be read stops every word, the usage text included.
TEST_F(CommandWordsTest, AnUnreadableHostIdentityIsFatalForEveryWord) {
  ensureDirectory(home.configDir());
  writeFileAtomically(home.configFile("mac-companion-host.identity.json"), "{\"deviceId\":");
  for (const std::string word : {"devices", "no-such-word"}) {
    SCOPED_TRACE(word);
    const auto result = home.run({word});
    EXPECT_EQ(result.exit.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(result.err.empty());
  }
}

TEST_F(CommandWordsTest, DevicesListsEveryPhoneAndRevokeRevokesOne) {
  EXPECT_EQ(home.run({"devices"}).out, "No paired devices registered.\n");

  TestPhone first("PHONE-ONE", "First Phone"), second("PHONE-TWO", "Second Phone");
  {
    auto registry = home.registry();
    registry.registerPairedDevice(first.publicIdentity());
    registry.registerPairedDevice(second.publicIdentity(), "qlc-0123456789abcdef0123456789abcdef",
                                  std::string(64, 'e'));
  }
  const std::string firstLine = "- [ACTIVE] First Phone (PHONE-ONE) fingerprint=" +
                                first.publicIdentity().keyFingerprintSHA256 +
                                " relayChannel=none\n";
  const std::string secondLine =
      "Second Phone (PHONE-TWO) fingerprint=" + second.publicIdentity().keyFingerprintSHA256 +
      " relayChannel=qlc-0123456789abcdef0123456789abcdef\n";
  auto listed = home.run({"devices"});
  EXPECT_EQ(listed.out, firstLine + "- [ACTIVE] " + secondLine);
  EXPECT_EQ(listed.out.find("eeee"), std::string::npos) << "the channel secret is never shown";

  const auto revoked = home.run({"revoke", "PHONE-TWO"});
  EXPECT_EQ(revoked.exit.status, 0);
  EXPECT_EQ(revoked.out, "Device PHONE-TWO revoked and any active sessions terminated.\n");
  EXPECT_EQ(home.run({"devices"}).out, firstLine + "- [REVOKED] " + secondLine);
  EXPECT_NE(home.readConfigFile("audit.jsonl").find("DEVICE_REVOCATION"), std::string::npos);
}

TEST_F(CommandWordsTest, RevokeErrorsGoToStandardErrorWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases{
      {{"revoke"}, "Usage: quillane-remote-companion revoke <device-id>\n"},
      {{"revoke", "PHONE-NONE"}, "Device PHONE-NONE is not paired with this Mac.\n"},
      // The second argument is the device id, whatever it looks like.
      {{"revoke", "--json"}, "Device --json is not paired with this Mac.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const auto result = home.run(c.args);
    EXPECT_EQ(result.exit.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
}

// The six lines `capabilities` prints, in order, from the switches it reports.
std::string capabilityReport(bool capture, bool input, bool terminal, bool camera, bool audio,
                             bool remotePairing) {
  auto text = [](bool value) { return std::string(value ? "true" : "false"); };
  return "Updated Owner Capability Policy:\n"
         "- desktopCaptureAuthorized:   " +
         text(capture) + "\n" + "- desktopInputAuthorized:     " + text(input) + "\n" +
         "- terminalExecutionAuthorized:" + text(terminal) + "\n" +
         "- cameraAuthorized:           " + text(camera) + "\n" +
         "- audioAuthorized:            " + text(audio) + "\n" +
         "- remotePairingAuthorized:    " + text(remotePairing) + "\n";
}

// Each step runs on the policy the step before stored; flags may come in any order.
TEST_F(CommandWordsTest, CapabilitiesSwitchesEachSwitchOnAndOff) {
  struct Step {
    std::vector<std::string> flags;
    std::string report;
  };
  const std::vector<Step> steps{
      {{}, capabilityReport(true, false, false, false, false, false)},
      {{"--enable-desktop-input", "--enable-local-pty", "--enable-camera"},
       capabilityReport(true, true, true, true, false, false)},
      {{"--enable-remote-pairing", "--enable-audio"},
       capabilityReport(true, true, true, true, true, true)},
      {{}, capabilityReport(true, true, true, true, true, true)},
      {{"--disable-desktop-capture", "--disable-local-pty"},
       capabilityReport(false, true, false, true, true, true)},
      // The disable flag of a pair wins, in either order.
      {{"--enable-camera", "--disable-camera", "--disable-audio", "--enable-audio"},
       capabilityReport(false, true, false, false, false, true)},
      {{"--disable-desktop-input", "--disable-remote-pairing", "--enable-desktop-capture"},
       capabilityReport(true, false, false, false, false, false)},
  };
  int step = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE("step " + std::to_string(step++));
    std::vector<std::string> args{"capabilities"};
    args.insert(args.end(), s.flags.begin(), s.flags.end());
    const auto result = home.run(args);
    EXPECT_EQ(result.exit.status, 0) << result.err;
    EXPECT_EQ(result.out, s.report);
  }
  EXPECT_EQ(fileMode(home.configFile("capabilities.json")), 0600u);
  // Every run, also one without flags, is recorded.
  const auto audit = home.readConfigFile("audit.jsonl");
  std::size_t updates = 0;
  for (auto at = audit.find("CAPABILITY_POLICY"); at != std::string::npos;
       at = audit.find("CAPABILITY_POLICY", at + 1)) {
    ++updates;
  }
  EXPECT_EQ(updates, steps.size());
}

// A change that could not be stored is reported as a failure, never as done. The lock file
// beside each store is made a folder, which no process (root included) can open for writing.
TEST_F(CommandWordsTest, AChangeThatCannotBeWrittenFailsWithoutASuccessLine) {
  TestPhone phone("PHONE-LOCKED");
  {
    auto registry = home.registry();
    registry.registerPairedDevice(phone.publicIdentity());
  }
  for (const std::string lock : {"capabilities.json.lock", "paired-devices.json.lock"}) {
    std::filesystem::remove(home.configFile(lock));
    std::filesystem::create_directory(home.configFile(lock));
  }

  for (const auto& args : std::vector<std::vector<std::string>>{{"capabilities", "--enable-camera"},
                                                                {"revoke", "PHONE-LOCKED"}}) {
    SCOPED_TRACE(args.front());
    const auto result = home.run(args);
    EXPECT_EQ(result.exit.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(result.err.empty());
  }
  std::filesystem::remove(home.configFile("paired-devices.json.lock"));
  EXPECT_NE(home.run({"devices"}).out.find("[ACTIVE]"), std::string::npos);
}

}  // namespace
}  // namespace quillane
