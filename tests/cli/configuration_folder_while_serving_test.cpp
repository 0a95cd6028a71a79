// What the owner does to the configuration folder and its paired-device file while the built
// daemon serves two phones over the test relay: the file is what counts, whatever the folder
// went through, and one daemon serves from it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/companion_home.h"
#include "cli/serving_lock.h"
#include "core/security/paired_device_registry.h"
#include "shared/records/terminal_records.h"
#include "shared/security/security_policy_error.h"
#include "shared/storage/secure_file.h"
#include "test_support/eventually.h"
#include "test_support/fake_logind.h"
#include "test_support/isolated_tmux_server.h"
#include "test_support/relay_served_daemon.h"
#include "test_support/shell_command_output.h"
#include "test_support/spawned_process.h"
#include "test_support/test_phone.h"
#include "test_support/xvfb_display.h"

namespace quillane {
namespace {

using namespace std::chrono_literals;

// The built daemon serving two phones over the test relay, each of which may watch a terminal
// that prints "tick" every 0.2 s.
struct TwoPhonesServed {
  std::filesystem::path configDir() const { return rig.home() / ".config/quillane-vestrel"; }
  std::filesystem::path registryFile() const { return configDir() / "paired-devices.json"; }

  // Serves, pairs `phones` and has each of them watch its ticking terminal; false when something
  // of that did not come about.
  bool serveTickingTerminals(const std::vector<TestPhone*>& phones) {
    if (!rig.serve({"--enable-local-pty"})) return false;
    for (TestPhone* phone : phones) {
      if (!rig.pairAndOpenSession(*phone) ||
          !rig.openTickingTerminal(*phone, "t-" + phone->deviceId())) {
        return false;
      }
    }
    return readTerminalsUntil([&] {
      for (TestPhone* phone : phones) {
        if (terminals[phone->deviceId()].ticks == 0) return false;
      }
      return true;
    });
  }

  // What a phone's terminal showed: ticks, how it ended, what came after the end.
  struct Terminal {
    int ticks = 0;
    std::optional<std::string> endNotice;
    int framesAfterEnd = 0;
  };

  // Reads the terminal frames pushed to the phones until `done` holds, at most 30 s.
  template <class Done>
  bool readTerminalsUntil(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      auto envelope = rig.nextPushedEnvelope(1s);
      if (!envelope) continue;
      for (TestPhone* phone : {&lost, &kept}) {
        if (!phone->session() || phone->session()->sessionId() != envelope->sessionId) continue;
        const auto frame = phone->open(*envelope, Date::now()).terminalStream;
        if (!frame) continue;
        Terminal& terminal = terminals[phone->deviceId()];
        const auto bytes = frame->data();
        if (terminal.endNotice) {
          ++terminal.framesAfterEnd;
        } else if (frame->ended.value_or(false)) {
          terminal.endNotice = frame->notice.value_or("");
        } else if (bytes && toString(*bytes).find("tick") != std::string::npos) {
          ++terminal.ticks;
        }
      }
    }
    return true;
  }

  // The answer to a ping of `phone`: "PONG", or the refusal's text.
  std::string ping(TestPhone& phone) {
    const auto answer = rig.exchange(
        {.kind = "envelope",
         .envelope = phone.seal({.type = ApplicationPayloadType::ping}, rig.channel, Date::now())});
    if (!answer) return "no answer";
    if (answer->errorMessage) return *answer->errorMessage;
    if (!answer->envelopes || answer->envelopes->size() != 1) return "no reply";
    return phone.open(answer->envelopes->front(), Date::now()).type == ApplicationPayloadType::pong
               ? "PONG"
               : "another reply";
  }

  RelayServedDaemon rig;
  TestPhone lost{"PHONE-LOST", "Lost Phone"};
  TestPhone kept{"PHONE-KEPT", "Kept Phone"};
  std::map<std::string, Terminal> terminals;
};

class ConfigurationFolderWhileServingTest : public ::testing::Test {
 protected:
  IsolatedTmuxServer tmux;
  // An unlocked session for the daemon.
  FakeLogind logind;
};

// The owner restores the folder from a copy, or removes it and makes it anew from one: the
// daemon goes on watching the folder at the path (a revoke ends the phone at once, the other
// phone goes on) and goes on holding it (a second daemon is refused, named by the lock file of
// the new folder).
TEST_F(ConfigurationFolderWhileServingTest, AFolderReplacedWhileServingIsStillWatchedAndHeld) {
  if (!IsolatedTmuxServer::tmuxAvailable()) GTEST_SKIP() << "tmux is not installed";
  const struct {
    const char* what;
    const char* commands;
  } replacements[] = {
      {"restored from a copy by two renames",
       "cp -a quillane-vestrel copy && mv quillane-vestrel old && mv copy quillane-vestrel"},
      {"removed, then made anew from a copy",
       "cp -a quillane-vestrel ../backup && rm -rf quillane-vestrel && "
       "mv ../backup quillane-vestrel"},
  };
  ASSERT_TRUE(logind.ready());
  for (const auto& replacement : replacements) {
    SCOPED_TRACE(replacement.what);
    TwoPhonesServed served;
    RelayServedDaemon& rig = served.rig;
    TestPhone& lost = served.lost;
    TestPhone& kept = served.kept;
    auto& terminals = served.terminals;
    const auto configDir = served.configDir();
    ASSERT_TRUE(served.serveTickingTerminals({&lost, &kept}))
        << rig.daemon->out() << rig.daemon->err();

    ASSERT_EQ(shellCommandOutput("cd '" + configDir.parent_path().string() + "' && " +
                                 replacement.commands + " && echo done"),
              "done\n");
    const std::string note = "pid " + std::to_string(rig.daemon->pid()) + ", serve-relay\n";
    const auto lockFile = configDir / ServingLock::kFileName;
    EXPECT_TRUE(eventually([&] { return readFileIfExists(lockFile) == note; }, 30s))
        << readFileIfExists(lockFile).value_or("(no lock file)");

    const auto revoked = rig.run({"revoke", "PHONE-LOST"});
    ASSERT_EQ(revoked.exit.status, 0) << revoked.err;
    const bool endedAndOtherGoesOn = served.readTerminalsUntil(
        [&] { return terminals["PHONE-LOST"].endNotice && terminals["PHONE-KEPT"].ticks > 10; });
    EXPECT_TRUE(endedAndOtherGoesOn) << "the revoked phone's terminal printed "
                                     << terminals["PHONE-LOST"].ticks << " ticks, no end";
    EXPECT_EQ(terminals["PHONE-LOST"].endNotice.value_or(""), "device revoked");
    EXPECT_EQ(terminals["PHONE-LOST"].framesAfterEnd, 0);
    EXPECT_FALSE(terminals["PHONE-KEPT"].endNotice);

    try {
      const auto second = CompanionProcess::run(
          rig.home(), {"serve-relay", "--relay-url", rig.relayURL, "--no-lan"}, {}, 20s);
      EXPECT_EQ(second.exit.status, 1);
      EXPECT_EQ(second.err, "Another companion is already serving from " + configDir.string() +
                                " (" + note.substr(0, note.size() - 1) +
                                "); stop it before starting another. The one-shot words work "
                                "beside it.\n");
    } catch (const std::runtime_error&) {
      ADD_FAILURE() << "a second daemon serves from the replaced folder";
    }
    expectCleanStop(*rig.daemon, SIGTERM);
  }
}

// The paired-device file moved aside holds no phone: the daemon answers as its next start
// would, ending the phone's streams and refusing it, and the next pairing writes back no phone
// the owner's file no longer held.
TEST_F(ConfigurationFolderWhileServingTest, ARegistryMovedAsideUnpairsItsPhonesForGood) {
  if (!IsolatedTmuxServer::tmuxAvailable()) GTEST_SKIP() << "tmux is not installed";
  ASSERT_TRUE(logind.ready());
  TwoPhonesServed served;
  RelayServedDaemon& rig = served.rig;
  TestPhone& lost = served.lost;
  TestPhone& kept = served.kept;
  auto& terminals = served.terminals;
  ASSERT_TRUE(served.serveTickingTerminals({&lost})) << rig.daemon->out() << rig.daemon->err();
  std::filesystem::rename(served.registryFile(), rig.home() / "paired-devices.json.aside");

  EXPECT_TRUE(served.readTerminalsUntil([&] { return terminals["PHONE-LOST"].endNotice; }))
      << "the phone's terminal goes on";
  EXPECT_EQ(terminals["PHONE-LOST"].endNotice.value_or(""), "device revoked");
  const std::string notPaired = SecurityPolicyError::deviceNotPaired("PHONE-LOST").what();
  EXPECT_EQ(served.ping(lost), notPaired);

  ASSERT_TRUE(rig.pairAndOpenSession(kept)) << rig.daemon->err();
  EXPECT_EQ(served.ping(kept), "PONG");
  std::vector<std::string> listed;
  for (const auto& record : PairedDeviceRegistry(served.registryFile()).listDevices()) {
    listed.push_back(record.identity.deviceId);
  }
  EXPECT_EQ(listed, std::vector<std::string>{"PHONE-KEPT"});
  EXPECT_EQ(served.ping(lost), notPaired);
}

// A daemon serving while its host identity leaves the folder: `pair-init` beside it never
// makes another identity. With the identity file alone removed it says why it cannot pair; with
// the whole folder removed, the daemon writes its identity into the folder made anew, and a new
// phone pairs with the identity the daemon serves with.
TEST(ConfigurationFolderRemovedWhileServingTest, PairInitHandsOutTheIdentityTheDaemonServesWith) {
  RelayServedDaemon rig;
  ASSERT_TRUE(rig.serve()) << rig.daemon->out() << rig.daemon->err();
  const auto configDir = rig.home() / ".config/quillane-vestrel";
  const auto identityFile = configDir / "mac-companion-host.identity.json";
  const auto identity = readFileIfExists(identityFile);
  ASSERT_TRUE(identity);

  std::filesystem::remove(identityFile);
  const auto refused = rig.run({"pair-init", "--json"});
  EXPECT_EQ(refused.exit.status, 1);
  EXPECT_THAT(refused.err, ::testing::HasSubstr("A companion is serving from " +
                                                configDir.string() + " with a host identity"));
  EXPECT_FALSE(readFileIfExists(identityFile)) << "another identity was made";

  std::filesystem::remove_all(configDir);
  TestPhone phone("PHONE-NEW", "New Phone");
  ASSERT_TRUE(rig.pairAndOpenSession(phone)) << rig.daemon->err();
  EXPECT_EQ(readFileIfExists(identityFile), identity);
  const auto pong = rig.request(phone, {.type = ApplicationPayloadType::ping});
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->type, ApplicationPayloadType::pong);
  expectCleanStop(*rig.daemon, SIGTERM);
}

// While the paired-device file is damaged every envelope of the phones is refused, the screen
// stream's acknowledgements too, so the stream stops sending; once the owner mends the file the
// stream goes on at once, also for a phone that acknowledges only the frames it gets.
TEST(PairedDevicesFileDamagedWhileServingTest, AScreenStreamGoesOnOnceTheFileIsMended) {
  if (!XvfbDisplay::installed()) GTEST_SKIP() << "Xvfb is not installed";
  XvfbDisplay display;
  ASSERT_TRUE(display.ready()) << display.whyNotReady();
  SpawnedProcess picture({QUILLANE_X11_MOVING_PICTURE, "--fps", "30"}, {display.environment()});
  ASSERT_GE(picture.waitForLine("ready"), 0);
  FakeLogind logind;
  ASSERT_TRUE(logind.ready());
  RelayServedDaemon rig({display.environment()});
  ASSERT_TRUE(rig.serve()) << rig.daemon->out() << rig.daemon->err();
  TestPhone phone("PHONE-VIEWER", "Viewer");
  ASSERT_TRUE(rig.pairAndOpenSession(phone)) << rig.daemon->err();
  RemoteApplicationPayload open{.type = ApplicationPayloadType::desktopStreamOpen};
  open.desktopStream = DesktopStreamFrame{.streamId = "screen", .maxPixelWidth = 640};
  const auto opened = rig.request(phone, open);
  ASSERT_TRUE(opened && opened->desktopStream);
  ASSERT_FALSE(opened->desktopStream->ended.value_or(false)) << *opened->desktopStream->notice;

  // Acknowledges each frame as it comes, and nothing else; the frames seen so far.
  std::vector<std::uint64_t> frames;
  const auto readFor = [&](std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) {
      auto envelope = rig.nextPushedEnvelope(100ms);
      if (!envelope) continue;
      const auto frame = phone.open(*envelope, Date::now()).desktopStream;
      if (!frame) continue;
      ASSERT_FALSE(frame->ended.value_or(false)) << frame->notice.value_or("");
      if (!frame->frameSequence) continue;
      frames.push_back(*frame->frameSequence);
      RemoteApplicationPayload ack{.type = ApplicationPayloadType::desktopStreamData};
      ack.desktopStream = DesktopStreamFrame{.streamId = "screen", .ackSequence = frames.back()};
      rig.sendStreamData(phone, ack);
    }
  };
  readFor(2s);
  ASSERT_FALSE(frames.empty());

  const auto file = rig.home() / ".config/quillane-vestrel/paired-devices.json";
  const auto good = readFileIfExists(file);
  ASSERT_TRUE(good);
  writeFileAtomically(file, "not json");
  // The window fills with frames whose acknowledgements are refused, and the stream stops.
  std::size_t seen = 0;
  do {
    seen = frames.size();
    readFor(1s);
  } while (frames.size() != seen);

  writeFileAtomically(file, *good);
  const auto mended = std::chrono::steady_clock::now();
  while (frames.size() < seen + 10 && std::chrono::steady_clock::now() - mended < 20s) {
    readFor(200ms);
  }
  EXPECT_GE(frames.size(), seen + 10) << "the stream has not gone on since the file was mended";
}

}  // namespace
}  // namespace quillane
