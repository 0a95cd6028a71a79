// Damaged and unreadable state files met by the owner's words, run as the owner runs them: every
// word names the file and says what to do, every word that needs the file refuses with status 1,
// and the file stays byte for byte as it was; nothing is taken as empty or written over.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cli/companion_home.h"
#include "core/security/capability_authorization_store.h"
#include "core/transport/relay_channel_store.h"
#include "test_support/eventually.h"
#include "test_support/refusing_port.h"
#include "test_support/test_phone.h"

namespace quillane {
namespace {

using namespace std::chrono_literals;

const std::string kIssuedChannel = "qlc-0123456789abcdef0123456789abcdef";

struct Damage {
  std::string name;
  std::function<std::string(const std::string& good)> of;
};

const std::vector<Damage> kDamages = {
    {"cut in half", [](const std::string& good) { return good.substr(0, good.size() / 2); }},
    {"reduced to {", [](const std::string&) { return std::string("{"); }},
    {"emptied", [](const std::string&) { return std::string(); }},
    {"of another shape", [](const std::string&) { return std::string("[1, 2]"); }},
};

// One state file: how a sound one comes about, and the words that need it.
struct StateFileCase {
  std::string name;
  std::function<void(CompanionHome&)> seed;
  std::vector<std::vector<std::string>> words;
  // A word that does without the file: it works and still says the file is damaged.
  std::vector<std::string> bystander;
};

class DamagedStateFilesTest : public ::testing::Test {
 protected:
  // Every word that needs `file` refuses, names it and leaves it as it was.
  static void expectRefusals(const CompanionHome& home, const StateFileCase& file,
                             const std::string& what,
                             const CompanionProcess::Options& options = {}) {
    const auto path = home.configFile(file.name);
    const auto before = readFileIfExists(path);
    for (const auto& word : file.words) {
      SCOPED_TRACE(word.at(0));
      const auto result = CompanionProcess::run(home.home(), word, options, 30s);
      EXPECT_EQ(result.exit.status, 1) << result.out;
      EXPECT_EQ(result.out, "");
      expectSaidOnce(result.err, path.string() + what);
      EXPECT_EQ(readFileIfExists(path), before);
    }
    if (file.bystander.empty()) return;
    const auto result = CompanionProcess::run(home.home(), file.bystander, options, 30s);
    EXPECT_EQ(result.exit.status, 0) << result.err;
    expectSaidOnce(result.err, path.string() + what);
    EXPECT_EQ(readFileIfExists(path), before);
  }

  // The file's problem and what to do are said, once.
  static void expectSaidOnce(const std::string& err, const std::string& problem) {
    const auto at = err.find(problem);
    EXPECT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(problem, at + 1), std::string::npos) << err;
    EXPECT_NE(err.find("restore it from a backup, or move it aside to start again"),
              std::string::npos)
        << err;
  }

  std::vector<StateFileCase> cases() const {
    const std::vector<std::string> serveRelay{"serve-relay", "--no-lan", "--relay-url",
                                              refusing.url("ws", "/v1/relay")};
    const std::vector<std::string> serveLoopback{"serve-loopback", "--port", "0"};
    const std::vector<std::string> pairInit{"pair-init", "--no-qr"};
    return {
        {"paired-devices.json",
         [this](CompanionHome& at) {
           at.registry().registerPairedDevice(phone.publicIdentity(), kIssuedChannel,
                                              std::string(64, 'e'));
         },
         {{"devices"}, {"status"}, {"revoke", "PHONE-ONE"}, pairInit, serveRelay, serveLoopback},
         {"capabilities"}},
        {"capabilities.json",
         [](CompanionHome& at) {
           CapabilityAuthorizationStore(CapabilityAuthorizationPolicy{},
                                        at.configFile("capabilities.json"))
               .updatePolicy({.desktopInputAuthorized = true}, nullptr, "mac-owner",
                             Date::fromSecondsSince1970(1'800'000'000));
         },
         {{"capabilities", "--enable-camera"}, {"status"}, pairInit, serveRelay, serveLoopback},
         {"devices"}},
        {"relay-channel.json",
         [this](CompanionHome& at) {
           RelayChannelStore(at.configFile("relay-channel.json"))
               .save({refusing.url("ws", "/v1/relay"), kIssuedChannel, std::string(64, 'a'),
                      Date::fromSecondsSince1970(1'800'000'000)});
         },
         {pairInit, serveRelay, serveLoopback},
         {"devices"}},
        {"mac-companion-host.identity.json",
         [](CompanionHome& at) { ASSERT_EQ(at.run({"devices"}).exit.status, 0); },
         {{"status"}, {"devices"}, {"no-such-word"}}},
    };
  }

  // Runs `check` for each state file in a home folder of its own where a sound one was made.
  template <class Check>
  void forEachSeededFile(Check&& check) {
    for (const auto& file : cases()) {
      SCOPED_TRACE(file.name);
      CompanionHome home;
      ensureDirectory(home.configDir());
      file.seed(home);
      check(file, home, home.configFile(file.name));
    }
  }

  RefusingPort refusing;
  TestPhone phone{"PHONE-ONE", "First Phone"};
};

TEST_F(DamagedStateFilesTest, EveryWordThatNeedsADamagedFileRefusesAndKeepsIt) {
  forEachSeededFile(
      [](const StateFileCase& file, CompanionHome& home, const std::filesystem::path& path) {
        const std::string good = readFileIfExists(path).value();
        for (const auto& damage : kDamages) {
          SCOPED_TRACE(damage.name);
          writeFileAtomically(path, damage.of(good));
          expectRefusals(home, file, " is damaged (");
        }
      });
}

// A file the companion's user may not read (another user's, 0600) is refused the same way. As
// root the words run as the unprivileged user "nobody" in a home folder of that user's.
TEST_F(DamagedStateFilesTest, EveryWordThatNeedsAnUnreadableFileRefusesAndKeepsIt) {
  const bool root = ::geteuid() == 0;
  CompanionProcess::Options asOwner;
  if (root) {
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
    asOwner.launcher = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  forEachSeededFile(
      [&](const StateFileCase& file, CompanionHome& home, const std::filesystem::path& path) {
        if (root) {
          for (const auto& entry : std::filesystem::recursive_directory_iterator(home.home())) {
            ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0) << entry.path();
          }
          ASSERT_EQ(::chown(home.home().c_str(), 65534, 65534), 0);
          ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
        } else {
          ASSERT_EQ(::chmod(path.c_str(), 0), 0);
        }
        expectRefusals(home, file, " cannot be read (Permission denied)", asOwner);
      });
}

// The paired phones hold the channel a damaged channel file named: the daemon serves on it,
// says which file is damaged, and neither registers a new channel nor writes over the file.
TEST_F(DamagedStateFilesTest, ADamagedChannelFileIsServedFromThePhonesChannelAndKept) {
  CompanionHome home;
  ensureDirectory(home.configDir());
  home.registry().registerPairedDevice(phone.publicIdentity(), kIssuedChannel,
                                       std::string(64, 'e'));
  const auto path = home.configFile("relay-channel.json");
  writeFileAtomically(path, R"({"channelId": "qlc-0123)");

  // Pairing goes on, on that channel; only the relay the file named is unknown.
  const auto pairing = home.run({"pair-init"});
  EXPECT_EQ(pairing.exit.status, 0) << pairing.err;
  EXPECT_NE(pairing.err.find(path.string() + " is damaged ("), std::string::npos) << pairing.err;
  EXPECT_NE(pairing.err.find("No QR code: the relay channel file is damaged"), std::string::npos)
      << pairing.err;
  EXPECT_NE(pairing.out.find("Single-Use Code:"), std::string::npos);

  CompanionProcess daemon(
      home.home(), {"serve-relay", "--no-lan", "--relay-url", refusing.url("ws", "/v1/relay")});
  ASSERT_TRUE(daemon.waitForLineStarting("Relay Target: ")) << daemon.err();
  EXPECT_NE(daemon.out().find("(channel: " + kIssuedChannel + ")"), std::string::npos)
      << daemon.out();
  // Standard error comes through a pipe of its own: what was said there before the target line
  // may still be on its way.
  EXPECT_TRUE(eventually([&] {
    return daemon.err().find(path.string() + " is damaged (") != std::string::npos;
  })) << daemon.err();
  EXPECT_TRUE(eventually([&] {
    return daemon.err().find("uses relay channel " + kIssuedChannel) != std::string::npos;
  })) << daemon.err();
  expectCleanStop(daemon, SIGTERM);
  EXPECT_EQ(readFileIfExists(path), R"({"channelId": "qlc-0123)");
}

}  // namespace
}  // namespace quillane
