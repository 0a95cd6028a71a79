// The watch that ends a revoked phone's streams and sessions while the daemon serves, driven by
// a change source the test reports through and time the test moves itself; the registry is a
// real one over a file, revoked by a registry of its own as the owner's `revoke` does.
#include "core/coordinator/revoke_watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/security/paired_device_registry.h"
#include "core/security/paired_phone_list_unavailable_error.h"
#include "platform/file_change_source.h"
#include "shared/storage/secure_file.h"
#include "test_support/manual_time_source.h"
#include "test_support/temp_dir.h"
#include "test_support/test_phone.h"

namespace quillane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr double kGrace = RevokeWatch::kEndFramesGraceSeconds;
constexpr double kSettle = RevokeWatch::kMissingFileSettleSeconds;

// Reports what the test says, on the calling thread; refuses to start when told to.
class ScriptedFileChangeSource final : public FileChangeSource {
 public:
  void start(const std::filesystem::path& folder, ChangeHandler onChange,
             LostHandler onLost) override {
    if (refuseStart) throw std::system_error(ENOSPC, std::generic_category(), "inotify_add_watch");
    watchedFolder = folder;
    handler = std::move(onChange);
    lostHandler = std::move(onLost);
  }
  void stop() override { stopped = true; }
  void report(const std::string& name) {
    if (handler && !stopped) handler(name);
  }

  bool refuseStart = false;
  bool stopped = false;
  std::optional<std::filesystem::path> watchedFolder;
  ChangeHandler handler;
  LostHandler lostHandler;
};

class RevokeWatchTest : public ::testing::Test {
 protected:
  RevokeWatchTest() {
    lost.registerWith(*registry);
    kept.registerWith(*registry);
  }
  ~RevokeWatchTest() override {
    if (watch) watch->stop();
    io.restart();
    io.poll();
  }

  void start() {
    watch = RevokeWatch::start(
        time, io.get_executor(), standing, changes,
        {.phonesHoldingSessions = [this] { return holders; },
         .closeStreams = [this](const std::string& id) { closed.push_back(id); },
         .endSessions =
             [this](const std::string& id) {
               ended.push_back(id);
               std::erase(holders, id);
             },
         .resumeStreams = [this](const std::string& id) { resumed.push_back(id); },
         .log = [this](const std::string& line) { logged.push_back(line); }});
    io.poll();
  }
  // The owner's `revoke`, in a process of its own: another registry over the same file.
  void revokeFromAnotherProcess(const TestPhone& phone) {
    PairedDeviceRegistry(registryFile, time).revokeDevice(phone.deviceId(), nullptr, time->now());
  }
  void advance(double seconds) {
    time->advance(seconds);
    io.restart();
    io.poll();
  }

  TempDir folder;
  const std::filesystem::path registryFile = folder.path() / "paired-devices.json";
  boost::asio::io_context io;
  std::shared_ptr<ManualTimeSource> time = std::make_shared<ManualTimeSource>();
  std::shared_ptr<PairedDeviceRegistry> registry =
      std::make_shared<PairedDeviceRegistry>(registryFile, time);
  std::shared_ptr<PairingStanding> standing = std::make_shared<PairingStanding>(registry, time);
  std::shared_ptr<ScriptedFileChangeSource> changes = std::make_shared<ScriptedFileChangeSource>();
  TestPhone lost{"PHONE-LOST", "Lost"};
  TestPhone kept{"PHONE-KEPT", "Kept"};
  std::vector<std::string> holders{"PHONE-LOST", "PHONE-KEPT"};
  std::shared_ptr<RevokeWatch> watch;
  std::vector<std::string> closed;
  std::vector<std::string> ended;
  std::vector<std::string> resumed;
  std::vector<std::string> logged;
};

TEST_F(RevokeWatchTest, ARevokedPhonesStreamsAreToldAtOnceAndItsSessionsEndAfterTheGrace) {
  start();
  EXPECT_EQ(changes->watchedFolder, folder.path());
  revokeFromAnotherProcess(lost);
  changes->report("paired-devices.json");
  EXPECT_THAT(closed, ElementsAre("PHONE-LOST"));
  EXPECT_THAT(ended, IsEmpty());

  // Changes during the grace tell the phone nothing twice.
  changes->report("paired-devices.json");
  advance(kGrace - 0.01);
  EXPECT_THAT(ended, IsEmpty());
  advance(0.02);
  EXPECT_THAT(ended, ElementsAre("PHONE-LOST"));
  EXPECT_THAT(closed, ElementsAre("PHONE-LOST"));
  EXPECT_EQ(time->pendingTimers(), 0u);
  EXPECT_TRUE(logged.empty());
}

TEST_F(RevokeWatchTest, OnlyAChangeOfTheRegistryFileLooksAndOnlyRevokedPhonesWithSessionsEnd) {
  struct Case {
    const char* what;
    std::string reported;
    bool revokeLost;
    std::vector<std::string> holding;
    std::vector<std::string> expectedClosed;
  };
  const std::vector<Case> cases{
      {"another file of the folder", "capabilities.json", true, {"PHONE-LOST"}, {}},
      {"the registry, nobody revoked", "paired-devices.json", false, {"PHONE-LOST"}, {}},
      {"a revoked phone without a session", "paired-devices.json", true, {"PHONE-KEPT"}, {}},
      {"changes that may have been missed", "", true, {"PHONE-LOST"}, {"PHONE-LOST"}},
      {"a phone no longer in the registry",
       "paired-devices.json",
       false,
       {"PHONE-GONE"},
       {"PHONE-GONE"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir caseFolder;
    const auto file = caseFolder.path() / "paired-devices.json";
    auto caseRegistry = std::make_shared<PairedDeviceRegistry>(file, time);
    lost.registerWith(*caseRegistry);
    kept.registerWith(*caseRegistry);
    if (c.revokeLost) {
      PairedDeviceRegistry(file, time).revokeDevice(lost.deviceId(), nullptr, time->now());
    }
    auto caseChanges = std::make_shared<ScriptedFileChangeSource>();
    std::vector<std::string> caseClosed;
    auto caseWatch = RevokeWatch::start(
        time, io.get_executor(), std::make_shared<PairingStanding>(caseRegistry, time), caseChanges,
        {.phonesHoldingSessions = [&] { return c.holding; },
         .closeStreams = [&](const std::string& id) { caseClosed.push_back(id); },
         .endSessions = [](const std::string&) {}});
    io.restart();
    io.poll();
    caseChanges->report(c.reported);
    EXPECT_EQ(caseClosed, c.expectedClosed);
    caseWatch->stop();
    io.restart();
    io.poll();
  }
}

// Said once, and so is its reading again, also when no phone holds a session any more by then.
TEST_F(RevokeWatchTest, ARegistryDamagedWhileServingEndsNothingIsSaidOnceAndIsLookedAtAgain) {
  start();
  const auto good = readFileIfExists(registryFile);
  ASSERT_TRUE(good);
  writeFileAtomically(registryFile, "{\"PHONE-LOST\": ");
  changes->report("paired-devices.json");
  changes->report("paired-devices.json");
  EXPECT_THAT(closed, IsEmpty());
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find(registryFile.string()), std::string::npos) << logged[0];

  // Restored by the owner, then the phone revoked: the change ends it.
  writeFileAtomically(registryFile, *good);
  revokeFromAnotherProcess(lost);
  changes->report("paired-devices.json");
  EXPECT_THAT(closed, ElementsAre("PHONE-LOST"));
  EXPECT_THAT(logged, ElementsAre(logged[0], registryFile.string() + " reads again."));

  const auto mended = readFileIfExists(registryFile);
  writeFileAtomically(registryFile, "");
  changes->report("paired-devices.json");
  ASSERT_EQ(logged.size(), 3u);
  holders.clear();
  writeFileAtomically(registryFile, *mended);
  changes->report("paired-devices.json");
  ASSERT_EQ(logged.size(), 4u);
  EXPECT_EQ(logged[3], registryFile.string() + " reads again.");
}

// The file is the truth: moved aside, it holds no phone, and every phone ends as a revoked one
// does, once the file has stayed missing for a moment (a folder restored by two renames is
// without one only for that moment; what a phone sent meanwhile was refused, and its streams go
// on once the file is back).
TEST_F(RevokeWatchTest, ARegistryMovedAsideEndsEveryPhoneOnceItStaysMissing) {
  start();
  const auto aside = folder.path() / "paired-devices.json.aside";
  std::filesystem::rename(registryFile, aside);
  changes->report("paired-devices.json");
  EXPECT_THAT(closed, IsEmpty());
  EXPECT_THROW(standing->verifyActiveDevice(kept.deviceId()), PairedPhoneListUnavailableError);
  std::filesystem::rename(aside, registryFile);
  changes->report("paired-devices.json");
  EXPECT_THAT(resumed, ElementsAre("PHONE-LOST", "PHONE-KEPT"));
  advance(kSettle);
  EXPECT_THAT(closed, IsEmpty());

  std::filesystem::rename(registryFile, aside);
  changes->report("");
  changes->report("paired-devices.json");
  advance(kSettle - 0.01);
  EXPECT_THAT(closed, IsEmpty());
  advance(0.02);
  EXPECT_THAT(closed, ElementsAre("PHONE-LOST", "PHONE-KEPT"));
  advance(kGrace);
  EXPECT_THAT(ended, ElementsAre("PHONE-LOST", "PHONE-KEPT"));
  EXPECT_EQ(time->pendingTimers(), 0u);
}

// While the file is damaged every phone's envelopes are refused, its video acknowledgements
// too; once it reads again, the streams of the phones still paired are told to go on, once.
TEST_F(RevokeWatchTest, AfterASpellOfDamageTheStreamsOfPhonesStillPairedGoOn) {
  start();
  changes->report("paired-devices.json");
  EXPECT_THAT(resumed, IsEmpty()) << "nothing was refused";

  const auto good = readFileIfExists(registryFile);
  ASSERT_TRUE(good);
  writeFileAtomically(registryFile, "not json");
  EXPECT_THROW(registry->verifyActiveDevice(kept.deviceId()), StateFileError);
  // Mended, and one phone revoked, before the watch looks.
  writeFileAtomically(registryFile, *good);
  revokeFromAnotherProcess(lost);
  changes->report("paired-devices.json");
  EXPECT_THAT(resumed, ElementsAre("PHONE-KEPT"));
  EXPECT_THAT(closed, ElementsAre("PHONE-LOST"));

  changes->report("paired-devices.json");
  EXPECT_THAT(resumed, ElementsAre("PHONE-KEPT"));
}

TEST_F(RevokeWatchTest, AFolderThatCannotBeWatchedIsPolledAndSaidOnce) {
  changes->refuseStart = true;
  start();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_THAT(logged[0], ::testing::HasSubstr("inotify_add_watch"));
  advance(RevokeWatch::kPollSeconds);
  EXPECT_THAT(closed, IsEmpty());

  revokeFromAnotherProcess(kept);
  advance(RevokeWatch::kPollSeconds);
  EXPECT_THAT(closed, ElementsAre("PHONE-KEPT"));
  advance(kGrace);
  EXPECT_THAT(ended, ElementsAre("PHONE-KEPT"));
  EXPECT_EQ(logged.size(), 1u);
}

// A folder followed until it cannot be (the system's watches used up): said once, then polled.
TEST_F(RevokeWatchTest, AFolderNoLongerFollowedIsPolledAndSaidOnce) {
  start();
  ASSERT_TRUE(changes->lostHandler);
  changes->lostHandler("cannot watch " + folder.path().string() + ": No space left on device");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_THAT(logged[0], ::testing::HasSubstr("No space left on device"));
  revokeFromAnotherProcess(lost);
  advance(RevokeWatch::kPollSeconds);
  EXPECT_THAT(closed, ElementsAre("PHONE-LOST"));
}

TEST_F(RevokeWatchTest, AStoppedWatchEndsNothingMore) {
  start();
  revokeFromAnotherProcess(lost);
  changes->report("paired-devices.json");
  ASSERT_THAT(closed, ElementsAre("PHONE-LOST"));
  watch->stop();
  io.poll();
  EXPECT_TRUE(changes->stopped);
  advance(kGrace * 2);
  EXPECT_THAT(ended, IsEmpty());
  EXPECT_EQ(time->pendingTimers(), 0u);
}

}  // namespace
}  // namespace quillane
