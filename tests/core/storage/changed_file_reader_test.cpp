#include "core/storage/changed_file_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/security/capability_authorization_store.h"
#include "core/security/paired_device_registry.h"
#include "shared/security/security_policy_error.h"
#include "shared/storage/secure_file.h"
#include "test_support/temp_dir.h"
#include "test_support/test_phone.h"

namespace quillane {
namespace {

using ::testing::Optional;

class ChangedFileReaderTest : public ::testing::Test {
 protected:
  TempDir folder;
  std::filesystem::path file = folder.path() / "store.json";
  ChangedFileReader reader{file};
};

TEST_F(ChangedFileReaderTest, OnlyAReplacedOrVanishedFileCountsAsChanged) {
  EXPECT_TRUE(reader.changedSinceLastRead());  // missing
  EXPECT_EQ(reader.read(), std::nullopt);
  EXPECT_TRUE(reader.changedSinceLastRead());  // still missing: nothing was read

  writeFileAtomically(file, "{\"a\":1}");
  ASSERT_TRUE(reader.changedSinceLastRead());
  EXPECT_THAT(reader.read(), Optional(std::string("{\"a\":1}")));
  EXPECT_FALSE(reader.changedSinceLastRead());
  EXPECT_FALSE(reader.changedSinceLastRead());

  // Same size, written at once: the rename gives the file a new identity.
  writeFileAtomically(file, "{\"a\":2}");
  ASSERT_TRUE(reader.changedSinceLastRead());
  EXPECT_THAT(reader.read(), Optional(std::string("{\"a\":2}")));

  std::filesystem::remove(file);
  EXPECT_TRUE(reader.changedSinceLastRead());
  EXPECT_EQ(reader.read(), std::nullopt);
}

TEST_F(ChangedFileReaderTest, AFileReplacedBetweenTheLookAndTheReadIsReadAgainLater) {
  writeFileAtomically(file, "one");
  ASSERT_TRUE(reader.changedSinceLastRead());
  writeFileAtomically(file, "two");
  EXPECT_THAT(reader.read(), Optional(std::string("two")));
  // What was read is newer than what was looked at, so the next look cannot trust it.
  EXPECT_TRUE(reader.changedSinceLastRead());
  EXPECT_THAT(reader.read(), Optional(std::string("two")));
  EXPECT_FALSE(reader.changedSinceLastRead());
}

// The daemon and a one-shot command hold their own store over one file; the daemon must see
// every change at its next query, however quickly the changes follow each other.
TEST(StoreChangeVisibilityTest, EveryPolicyChangeOfAnotherProcessShowsAtTheNextRead) {
  TempDir folder;
  const auto file = folder.path() / "capabilities.json";
  const CapabilityAuthorizationPolicy initial{.desktopCaptureAuthorized = true};
  CapabilityAuthorizationStore daemon(initial, file);
  CapabilityAuthorizationStore command(initial, file);
  const Date at = Date::fromSecondsSince1970(1'780'000'000);

  for (int round = 0; round < 50; ++round) {
    // Both forms have the same size and the same date.
    const bool flip = round % 2 == 0;
    command.updatePolicy({.desktopInputAuthorized = flip, .terminalExecutionAuthorized = !flip},
                         nullptr, "owner", at);
    const CapabilityAuthorizationPolicy seen = daemon.currentPolicy();
    ASSERT_EQ(seen.desktopInputAuthorized, flip) << round;
    ASSERT_EQ(seen.terminalExecutionAuthorized, !flip) << round;
  }
}

TEST(StoreChangeVisibilityTest, ARevocationByAnotherProcessShowsAtTheNextCheck) {
  TempDir folder;
  const auto file = folder.path() / "paired-devices.json";
  PairedDeviceRegistry daemon(file);
  PairedDeviceRegistry command(file);
  TestPhone phone;
  phone.registerWith(command);

  EXPECT_EQ(daemon.verifyActiveDevice(phone.deviceId()), phone.publicIdentity());
  EXPECT_EQ(daemon.verifyActiveDevice(phone.deviceId()), phone.publicIdentity());
  command.revokeDevice(phone.deviceId(), nullptr, Date::fromSecondsSince1970(1'780'000'000));
  EXPECT_THROW(daemon.verifyActiveDevice(phone.deviceId()), SecurityPolicyError);
  EXPECT_EQ(daemon.activePairedDeviceCount(), 0u);
}

}  // namespace
}  // namespace quillane
