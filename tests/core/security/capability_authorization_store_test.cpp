#include "core/security/capability_authorization_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "core/security/sanitized_audit_logger.h"
#include "shared/json/json_coding.h"
#include "shared/storage/secure_file.h"
#include "test_support/temp_dir.h"

namespace quillane {
namespace {

using PolicyChange = CapabilityAuthorizationStore::PolicyChange;

Date at(double seconds) { return Date::fromSecondsSince1970(1'700'000'000 + seconds); }

// The first-run policy: capture on, input and terminal off, the optional switches unset.
CapabilityAuthorizationPolicy firstRun() {
  CapabilityAuthorizationPolicy policy;
  policy.desktopCaptureAuthorized = true;
  policy.updatedAt = at(0);
  return policy;
}

class CapabilityAuthorizationStoreTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path file = dir.path() / "config" / "capabilities.json";

  Json stored() const { return parseJsonText(*readFileIfExists(file)); }
};

TEST_F(CapabilityAuthorizationStoreTest, MissingFileMeansTheInitialPolicy) {
  CapabilityAuthorizationStore store(firstRun(), file);
  EXPECT_TRUE(store.hasPersistentStorage());
  EXPECT_EQ(store.currentPolicy(), firstRun());
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(CapabilityAuthorizationStoreTest, UpdateSetsOnlyTheGivenSwitchesAndWritesAPrivateFile) {
  ::umask(0);
  CapabilityAuthorizationStore store(firstRun(), file);
  auto policy = store.updatePolicy({.desktopInputAuthorized = true}, nullptr, "mac-owner", at(50));
  ::umask(022);

  auto expected = firstRun();
  expected.desktopInputAuthorized = true;
  expected.updatedAt = at(50);
  EXPECT_EQ(policy, expected);
  EXPECT_EQ(store.currentPolicy(), expected);

  Json json = stored();
  EXPECT_FALSE(json.contains("audioAuthorized"));
  EXPECT_FALSE(json.contains("cameraAuthorized"));
  EXPECT_DOUBLE_EQ(json.at("updatedAt").get<double>(), at(50).secondsSince2001());
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Optional switches become present, also when switched off.
  policy = store.updatePolicy({.cameraAuthorized = true, .audioAuthorized = false}, nullptr,
                              "mac-owner", at(60));
  EXPECT_EQ(policy.cameraAuthorized, true);
  EXPECT_EQ(policy.audioAuthorized, false);
  EXPECT_EQ(policy.remotePairingAuthorized, std::nullopt);
  EXPECT_EQ(stored().at("audioAuthorized"), false);
}

TEST_F(CapabilityAuthorizationStoreTest, EveryUpdateIsWrittenAndAudited) {
  SanitizedAuditLogger logger;
  CapabilityAuthorizationStore store(firstRun(), file);
  store.updatePolicy({}, &logger, "mac-owner", at(70));
  EXPECT_DOUBLE_EQ(stored().at("updatedAt").get<double>(), at(70).secondsSince2001());

  store.updatePolicy({.desktopCaptureAuthorized = false,
                      .terminalExecutionAuthorized = true,
                      .remotePairingAuthorized = true},
                     &logger, "phone-7", at(80));

  auto entries = logger.recentEntries(10);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].eventCategory, "CAPABILITY_POLICY");
  EXPECT_EQ(entries[0].deviceId, "mac-owner");
  EXPECT_EQ(entries[0].outcome, "UPDATED");
  EXPECT_EQ(entries[0].sanitizedSummary,
            "Capabilities updated: capture=true input=false terminal=false camera=false "
            "audio=false remotePairing=false");
  EXPECT_EQ(entries[0].timestamp, at(70));  // the request's `now`
  EXPECT_EQ(entries[1].deviceId, "phone-7");
  EXPECT_EQ(entries[1].timestamp, at(80));
  EXPECT_EQ(entries[1].sanitizedSummary,
            "Capabilities updated: capture=false input=false terminal=true camera=false "
            "audio=false remotePairing=true");
}

TEST_F(CapabilityAuthorizationStoreTest, ReadersFollowTheFileAndRefuseDamagedOnes) {
  CapabilityAuthorizationStore daemon(firstRun(), file);
  CapabilityAuthorizationStore oneShot(firstRun(), file);
  oneShot.updatePolicy({.terminalExecutionAuthorized = true}, nullptr, "mac-owner", at(90));
  const auto written = oneShot.currentPolicy();
  EXPECT_TRUE(daemon.currentPolicy().terminalExecutionAuthorized);
  const std::string good = *readFileIfExists(file);

  Json withoutDate = stored();
  withoutDate.erase("updatedAt");
  for (const std::string& damaged :
       {std::string("{"), std::string(""), std::string("[]"), dumpCompact(withoutDate)}) {
    SCOPED_TRACE(damaged);
    writeFileAtomically(file, damaged);
    CapabilityAuthorizationStore fresh(firstRun(), file);
    for (auto* each : {&daemon, &fresh}) {
      EXPECT_THROW(each->currentPolicy(), StateFileError);
      // Never the last policy or the first-run one with the change over the damaged file.
      EXPECT_THROW(each->updatePolicy({.audioAuthorized = true}, nullptr, "mac-owner", at(95)),
                   StateFileError);
    }
    EXPECT_EQ(*readFileIfExists(file), damaged);
  }
  writeFileAtomically(file, good);
  EXPECT_EQ(daemon.currentPolicy(), written);
}

TEST(CapabilityAuthorizationStore, WithoutStorageChangesStayInMemory) {
  CapabilityAuthorizationStore store(firstRun());
  EXPECT_FALSE(store.hasPersistentStorage());
  store.updatePolicy({.cameraAuthorized = true}, nullptr, "mac-owner", at(1));
  EXPECT_EQ(store.currentPolicy().cameraAuthorized, true);
  EXPECT_EQ(store.storageFileURL(), std::nullopt);
}

TEST_F(CapabilityAuthorizationStoreTest, FailedWritesAreReportedAndChangeNothing) {
  SanitizedAuditLogger logger;
  CapabilityAuthorizationStore store(firstRun(), file);
  store.updatePolicy({.cameraAuthorized = false}, nullptr, "mac-owner", at(1));
  const auto before = store.currentPolicy();

  // A folder where the file should be: it can be neither read back nor replaced.
  const auto saved = *readFileIfExists(file);
  std::filesystem::remove(file);
  std::filesystem::create_directories(file / "occupied");
  EXPECT_THROW(store.updatePolicy({.cameraAuthorized = true}, &logger, "mac-owner", at(2)),
               StateFileError);
  EXPECT_THROW(store.currentPolicy(), StateFileError);
  EXPECT_TRUE(logger.recentEntries(10).empty());
  std::filesystem::remove_all(file);
  writeFileAtomically(file, saved);
  EXPECT_EQ(store.currentPolicy(), before);

  writeFileAtomically(dir.path() / "plain-file", "");
  CapabilityAuthorizationStore blocked(firstRun(), dir.path() / "plain-file" / "capabilities.json");
  EXPECT_THROW(blocked.updatePolicy({.desktopInputAuthorized = true}, &logger, "mac-owner", at(3)),
               std::system_error);
  EXPECT_TRUE(logger.recentEntries(10).empty());
}

// Flips one optional switch `rounds` times; before every flip the store must still hold the
// value this process wrote last, since no one else writes that switch. Returns the number of
// times it did not.
int flipAndCountLostChanges(CapabilityAuthorizationStore& store,
                            std::optional<bool> CapabilityAuthorizationPolicy::*member,
                            std::optional<bool> PolicyChange::*changeMember, int rounds) {
  int lost = 0;
  std::optional<bool> written = store.currentPolicy().*member;
  for (int i = 0; i < rounds; ++i) {
    if (store.currentPolicy().*member != written) ++lost;
    PolicyChange change;
    change.*changeMember = i % 2 == 0;
    written = store.updatePolicy(change, nullptr, "mac-owner", at(i)).*member;
  }
  return lost;
}

// The daemon switches one capability while a one-shot `capabilities` command switches another:
// neither change may be lost.
TEST_F(CapabilityAuthorizationStoreTest, ConcurrentProcessesLoseNoChange) {
  constexpr int kRounds = 60;
  CapabilityAuthorizationStore(firstRun(), file).updatePolicy({}, nullptr, "mac-owner", at(0));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int status = 2;
    try {
      CapabilityAuthorizationStore oneShot(firstRun(), file);
      status = flipAndCountLostChanges(oneShot, &CapabilityAuthorizationPolicy::cameraAuthorized,
                                       &PolicyChange::cameraAuthorized, kRounds) == 0
                   ? 0
                   : 1;
    } catch (...) {
    }
    ::_exit(status);
  }
  CapabilityAuthorizationStore daemon(firstRun(), file);
  EXPECT_EQ(flipAndCountLostChanges(daemon, &CapabilityAuthorizationPolicy::audioAuthorized,
                                    &PolicyChange::audioAuthorized, kRounds),
            0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the one-shot command lost camera changes";

  auto policy = CapabilityAuthorizationStore(firstRun(), file).currentPolicy();
  EXPECT_EQ(policy.cameraAuthorized, false);
  EXPECT_EQ(policy.audioAuthorized, false);
}

}  // namespace
}  // namespace quillane
