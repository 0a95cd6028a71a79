#include "core/security/paired_device_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <system_error>

#include "core/security/sanitized_audit_logger.h"
#include "shared/crypto/crypto_utilities.h"
#include "shared/crypto/quillane_crypto_error.h"
#include "shared/crypto/secure_random.h"
#include "shared/json/json_coding.h"
#include "shared/security/security_policy_error.h"
#include "shared/storage/secure_file.h"
#include "test_support/temp_dir.h"

namespace quillane {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

Date at(double seconds) { return Date::fromSecondsSince1970(1'700'000'000 + seconds); }

PeerPublicIdentity phone(const std::string& deviceId, double pairedAt) {
  auto signing = base64Encode(secureRandomBytes(32));
  auto agreement = base64Encode(secureRandomBytes(32));
  return {deviceId,
          "Phone " + deviceId,
          PeerRole::iphoneClient,
          signing,
          agreement,
          CryptoUtilities::computeIdentityFingerprint(signing, agreement),
          at(pairedAt)};
}

std::vector<std::string> ids(const std::vector<PairedDeviceRegistry::DeviceRecord>& records) {
  std::vector<std::string> result;
  for (const auto& record : records) result.push_back(record.identity.deviceId);
  return result;
}

class PairedDeviceRegistryTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path file = dir.path() / "config" / "paired-devices.json";
};

TEST_F(PairedDeviceRegistryTest, FingerprintMismatchIsRefusedBeforeAnythingIsWritten) {
  PairedDeviceRegistry registry(file);
  auto forged = phone("A", 0);
  forged.agreementPublicKeyBase64 = base64Encode(secureRandomBytes(32));
  EXPECT_THROW(
      try { registry.registerPairedDevice(forged); } catch (const QuillaneCryptoError& error) {
        EXPECT_EQ(error, QuillaneCryptoError::peerFingerprintMismatch());
        throw;
      },
      QuillaneCryptoError);
  EXPECT_TRUE(registry.listDevices().empty());
  EXPECT_EQ(registry.activePairedDeviceCount(), 0u);
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(PairedDeviceRegistryTest, PhonesShareOneRelaySecretThatSurvivesRevocation) {
  PairedDeviceRegistry registry(file);
  const std::string first = registry.registerPairedDevice(phone("A", 0), "ql-chan-1");
  EXPECT_THAT(first, MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(registry.registerPairedDevice(phone("B", 1)), first);
  EXPECT_EQ(registry.registerPairedDevice(phone("C", 2), "ch", "00ff"), "00ff");

  // With every phone revoked, a new phone still joins the channel the others were given.
  for (const char* id : {"A", "B", "C"}) registry.revokeDevice(id, nullptr, at(5));
  EXPECT_EQ(registry.activePairedDeviceCount(), 0u);
  const std::string next = registry.registerPairedDevice(phone("D", 3));
  EXPECT_TRUE(next == first || next == "00ff") << next;
}

TEST_F(PairedDeviceRegistryTest, VerificationRefusesUnknownAndRevokedPhones) {
  PairedDeviceRegistry registry(file);
  auto identity = phone("phone-1", 0);
  registry.registerPairedDevice(identity, "ch");
  EXPECT_EQ(registry.verifyActiveDevice("phone-1"), identity);

  registry.revokeDevice("phone-1", nullptr, at(10));
  struct Case {
    std::string deviceId;
    SecurityPolicyError expected;
  };
  for (const auto& [deviceId, expected] :
       {Case{"phone-1", SecurityPolicyError::deviceRevoked("phone-1")},
        Case{"", SecurityPolicyError::deviceNotPaired("")},
        Case{"phone-2", SecurityPolicyError::deviceNotPaired("phone-2")}}) {
    try {
      registry.verifyActiveDevice(deviceId);
      ADD_FAILURE() << "admitted " << deviceId;
    } catch (const SecurityPolicyError& error) {
      EXPECT_EQ(error, expected);
    }
  }
  EXPECT_STREQ(SecurityPolicyError::deviceNotPaired("").what(),
               "Device  is not paired with this Mac.");

  // Revoking again moves the date; pairing again makes the phone active with a fresh record.
  registry.revokeDevice("phone-1", nullptr, at(20));
  EXPECT_EQ(registry.listDevices().at(0).revokedAt, at(20));
  registry.registerPairedDevice(identity);
  EXPECT_EQ(registry.verifyActiveDevice("phone-1"), identity);
  EXPECT_EQ(registry.listDevices().at(0).revokedAt, std::nullopt);
  EXPECT_EQ(registry.listDevices().at(0).relayChannelId, std::nullopt);
}

TEST_F(PairedDeviceRegistryTest, RevocationIsAuditedAfterItIsStored) {
  SanitizedAuditLogger logger;
  PairedDeviceRegistry registry(file);
  registry.registerPairedDevice(phone("p1", 0));
  EXPECT_THROW(registry.revokeDevice("p2", &logger, at(1)), SecurityPolicyError);
  registry.revokeDevice("p1", &logger, at(1));

  auto entries = logger.recentEntries(10);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].eventCategory, "DEVICE_REVOCATION");
  EXPECT_EQ(entries[0].deviceId, "p1");
  EXPECT_EQ(entries[0].outcome, "REVOKED");
  EXPECT_EQ(entries[0].sanitizedSummary,
            "Device 'Phone p1' (p1) revoked; active sessions terminated");
  EXPECT_EQ(entries[0].timestamp, at(1));  // the request's `now`
  EXPECT_TRUE(PairedDeviceRegistry(file).listDevices().at(0).isRevoked);
}

TEST_F(PairedDeviceRegistryTest, FileIsPrivateAndHoldsStoreDates) {
  ::umask(0);
  PairedDeviceRegistry registry(file);
  registry.registerPairedDevice(phone("p1", 0), "ch-1");
  registry.revokeDevice("p1", nullptr, at(30));
  ::umask(022);

  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  Json json = parseJsonText(*readFileIfExists(file));
  const Json& record = json.at("p1");
  EXPECT_DOUBLE_EQ(record.at("revokedAt").get<double>(), at(30).secondsSince2001());
  EXPECT_DOUBLE_EQ(record.at("identity").at("pairedAt").get<double>(), at(0).secondsSince2001());
  EXPECT_EQ(record.at("relayChannelId"), "ch-1");
  EXPECT_EQ(record.at("isRevoked"), true);
}

TEST_F(PairedDeviceRegistryTest, VerificationDoesNotWriteLastSeen) {
  PairedDeviceRegistry registry(file);
  registry.registerPairedDevice(phone("p1", 0));
  const Date written = registry.listDevices().at(0).lastSeenAt;
  const auto before = readFileIfExists(file);
  for (int i = 0; i < 5; ++i) registry.verifyActiveDevice("p1");
  EXPECT_EQ(registry.listDevices().at(0).lastSeenAt, written);
  EXPECT_EQ(readFileIfExists(file), before);
}

TEST_F(PairedDeviceRegistryTest, OtherProcessesChangesAreHonouredAndAFileMovedAsideUnpairsAll) {
  PairedDeviceRegistry daemon(file);
  daemon.registerPairedDevice(phone("p1", 0));
  daemon.registerPairedDevice(phone("p2", 1));

  PairedDeviceRegistry oneShot(file);
  oneShot.revokeDevice("p1", nullptr, at(2));
  EXPECT_THROW(daemon.verifyActiveDevice("p1"), SecurityPolicyError);

  // Moved aside, the file holds nobody, as for the next start; the next pairing writes only the
  // new phone, never one the owner's file no longer holds.
  const auto aside = dir.path() / "paired-devices.json.aside";
  std::filesystem::rename(file, aside);
  try {
    daemon.verifyActiveDevice("p2");
    ADD_FAILURE() << "a phone of a file moved aside is still paired";
  } catch (const SecurityPolicyError& error) {
    EXPECT_EQ(error, SecurityPolicyError::deviceNotPaired("p2"));
  }
  EXPECT_EQ(daemon.activePairedDeviceCount(), 0u);
  EXPECT_EQ(daemon.activeRelayCredentials(), std::nullopt);
  daemon.registerPairedDevice(phone("p3", 2));
  EXPECT_THAT(ids(PairedDeviceRegistry(file).listDevices()), ElementsAre("p3"));

  // Put back, it is what counts again.
  std::filesystem::rename(aside, file);
  EXPECT_EQ(daemon.verifyActiveDevice("p2").deviceId, "p2");
  EXPECT_THAT(ids(daemon.listDevices()), ElementsAre("p1", "p2"));
}

TEST_F(PairedDeviceRegistryTest, DamagedFilesAreRefusedUntilMendedAndNeverWrittenOver) {
  PairedDeviceRegistry registry(file);
  registry.registerPairedDevice(phone("p1", 0), "ch");

  // Optional members may be missing and unknown keys are ignored.
  Json json = parseJsonText(*readFileIfExists(file));
  json["p1"].erase("relayChannelId");
  json["p1"]["unknownKey"] = 1;
  const std::string good = dumpCompact(json);
  writeFileAtomically(file, good);
  EXPECT_EQ(PairedDeviceRegistry(file).listDevices().at(0).relayChannelId, std::nullopt);

  // One record without "lastSeenAt" damages the whole file.
  Json missingLastSeen = json;
  missingLastSeen["p9"] = json["p1"];
  missingLastSeen["p9"].erase("lastSeenAt");
  for (const std::string& damaged :
       {std::string("not json"), std::string("[]"), std::string(""),
        good.substr(0, good.size() / 2), dumpCompact(missingLastSeen)}) {
    SCOPED_TRACE(damaged);
    writeFileAtomically(file, damaged);
    // The registry that read the good file and a fresh one alike: no query answers from a table
    // the file does not hold, and no change writes one over it.
    PairedDeviceRegistry fresh(file);
    for (auto* each : {&registry, &fresh}) {
      try {
        each->listDevices();
        ADD_FAILURE() << "a damaged file was listed";
      } catch (const StateFileError& error) {
        EXPECT_EQ(error.kind(), StateFileError::Kind::damaged);
        EXPECT_EQ(error.path(), file);
      }
      EXPECT_THROW(each->verifyActiveDevice("p1"), StateFileError);
      EXPECT_THROW(each->activePairedDeviceCount(), StateFileError);
      EXPECT_THROW(each->activeRelayCredentials(), StateFileError);
      EXPECT_THROW(each->registerPairedDevice(phone("p2", 1)), StateFileError);
      EXPECT_THROW(each->revokeDevice("p1", nullptr, at(2)), StateFileError);
    }
    EXPECT_EQ(*readFileIfExists(file), damaged);
  }
  // Every refusal is counted, for those who must tell that some were refused meanwhile.
  EXPECT_EQ(registry.refusalsForFileTrouble(), 5u * 6u);
  // Mended, the file is read again at once.
  writeFileAtomically(file, good);
  EXPECT_THAT(ids(registry.listDevices()), ElementsAre("p1"));
  registry.registerPairedDevice(phone("p2", 1));
  EXPECT_THAT(ids(PairedDeviceRegistry(file).listDevices()), ElementsAre("p1", "p2"));
}

TEST_F(PairedDeviceRegistryTest, ActiveRelayCredentialsComeFromTheNewestActivePhoneWithAChannel) {
  PairedDeviceRegistry registry(file);
  EXPECT_EQ(registry.activeRelayCredentials(), std::nullopt);
  registry.registerPairedDevice(phone("old", 0), "ch-old", "aa");
  registry.registerPairedDevice(phone("wanted", 1), "ch-wanted", "bb");
  registry.registerPairedDevice(phone("revoked", 2), "ch-revoked", "cc");
  registry.registerPairedDevice(phone("no-channel", 3));
  registry.revokeDevice("revoked", nullptr, at(4));

  EXPECT_EQ(registry.activeRelayCredentials(),
            (PairedDeviceRegistry::RelayCredentials{"ch-wanted", "bb"}));
  EXPECT_THAT(ids(registry.listDevices()), ElementsAre("old", "wanted", "revoked", "no-channel"));
  EXPECT_EQ(registry.activePairedDeviceCount(), 3u);
}

TEST(PairedDeviceRegistry, InMemoryRegistryWritesNothing) {
  PairedDeviceRegistry registry;
  EXPECT_TRUE(registry.listDevices().empty());
  registry.registerPairedDevice(phone("p1", 0));
  registry.revokeDevice("p1", nullptr, at(1));
  EXPECT_EQ(registry.activePairedDeviceCount(), 0u);
  EXPECT_EQ(registry.storageFileURL(), std::nullopt);

  registry.setHostRelayChannelProvider([] {
    return PairedDeviceRegistry::RelayCredentials{"ql-chan-abcd1234", ""};
  });
  ASSERT_TRUE(registry.hostRelayChannelProvider());
  EXPECT_EQ(registry.hostRelayChannelProvider()()->channelId, "ql-chan-abcd1234");
}

TEST_F(PairedDeviceRegistryTest, FailedWritesAreReportedAndChangeNothing) {
  PairedDeviceRegistry registry(file);
  registry.registerPairedDevice(phone("p1", 0));

  // A folder where the file should be: it can be neither read back nor replaced, and no query
  // answers from the table read before.
  const auto saved = *readFileIfExists(file);
  std::filesystem::remove(file);
  std::filesystem::create_directories(file / "occupied");
  EXPECT_THROW(registry.registerPairedDevice(phone("p2", 1)), StateFileError);
  EXPECT_THROW(registry.revokeDevice("p1", nullptr, at(2)), StateFileError);
  EXPECT_THROW(registry.verifyActiveDevice("p1"), StateFileError);
  std::filesystem::remove_all(file);
  writeFileAtomically(file, saved);
  EXPECT_THAT(ids(registry.listDevices()), ElementsAre("p1"));
  EXPECT_EQ(registry.verifyActiveDevice("p1").deviceId, "p1");

  // A folder that cannot be created.
  writeFileAtomically(dir.path() / "plain-file", "");
  PairedDeviceRegistry blocked(dir.path() / "plain-file" / "paired-devices.json");
  EXPECT_THROW(blocked.registerPairedDevice(phone("p3", 2)), std::system_error);
  EXPECT_THROW(blocked.listDevices(), StateFileError);
}

// The daemon pairs phones while a one-shot `revoke` runs beside it: with both processes changing
// the file in loops, every registration and every revocation must survive.
TEST_F(PairedDeviceRegistryTest, ConcurrentProcessesLoseNoRegistrationOrRevocation) {
  constexpr int kVictims = 40;
  constexpr int kPhones = 40;
  {
    PairedDeviceRegistry setup(file);
    for (int i = 0; i < kVictims; ++i)
      setup.registerPairedDevice(phone("victim-" + std::to_string(i), i));
  }
  std::vector<PeerPublicIdentity> phones;
  for (int i = 0; i < kPhones; ++i) phones.push_back(phone("phone-" + std::to_string(i), 100 + i));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int status = 0;
    try {
      PairedDeviceRegistry oneShot(file);
      for (int i = 0; i < kVictims; ++i) {
        oneShot.revokeDevice("victim-" + std::to_string(i), nullptr, at(500));
      }
    } catch (...) {
      status = 1;
    }
    ::_exit(status);
  }
  PairedDeviceRegistry daemon(file);
  for (const auto& identity : phones) daemon.registerPairedDevice(identity);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  auto records = PairedDeviceRegistry(file).listDevices();
  ASSERT_EQ(records.size(), static_cast<std::size_t>(kVictims + kPhones));
  for (const auto& record : records) {
    const bool victim = record.identity.deviceId.starts_with("victim-");
    EXPECT_EQ(record.isRevoked, victim) << record.identity.deviceId;
  }
}

}  // namespace
}  // namespace quillane
