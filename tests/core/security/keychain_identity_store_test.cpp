#include "core/security/keychain_identity_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/storage/state_file.h"
#include "shared/crypto/quillane_crypto_error.h"
#include "shared/json/json_coding.h"
#include "shared/storage/secure_file.h"
#include "shared/text/uuid.h"
#include "test_support/in_memory_secret_item_store.h"
#include "test_support/temp_dir.h"

namespace quillane {
namespace {

constexpr std::string_view kService = "com.quillane.vestrel.keystore";
constexpr std::string_view kAccount = "mac-companion-host";

unsigned modeOf(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

void expectSameIdentity(const DeviceKeyPairMaterial& a, const DeviceKeyPairMaterial& b) {
  EXPECT_EQ(a.deviceId(), b.deviceId());
  EXPECT_EQ(a.deviceName(), b.deviceName());
  EXPECT_EQ(a.role(), b.role());
  EXPECT_EQ(a.signingPrivateKey().raw(), b.signingPrivateKey().raw());
  EXPECT_EQ(a.agreementPrivateKey().raw(), b.agreementPrivateKey().raw());
  EXPECT_EQ(a.createdAt(), b.createdAt());
}

class FileModeIdentityStoreTest : public ::testing::Test {
 protected:
  TempDir temp;
  std::filesystem::path folder = temp.path() / "config" / "quillane-vestrel";
  KeychainIdentityStore store{std::string(kService), folder};
  std::filesystem::path file = folder / "mac-companion-host.identity.json";

  void writeRecord(std::string_view json) {
    ensureDirectory(folder);
    writeFileAtomically(file, json);
  }
};

TEST_F(FileModeIdentityStoreTest, FirstStartCreatesAPrivateFileThatLaterStartsReadBack) {
  EXPECT_FALSE(store.loadIdentity(kAccount));
  auto created = store.loadOrCreateIdentity(kAccount, "studio-mac", PeerRole::macCompanion);

  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(created.deviceName(), "studio-mac");
  EXPECT_EQ(created.role(), PeerRole::macCompanion);
  ASSERT_EQ(created.deviceId().size(), 36u);
  EXPECT_EQ(Uuid::parse(created.deviceId())->upperText(), created.deviceId());

  // A later start, under a changed host name, keeps everything that was stored.
  KeychainIdentityStore later(std::string(kService), folder);
  auto again = later.loadOrCreateIdentity(kAccount, "renamed-mac", PeerRole::iphoneClient);
  expectSameIdentity(again, created);
  EXPECT_EQ(again.publicIdentity(), created.publicIdentity());
}

TEST_F(FileModeIdentityStoreTest, StoredRecordUsesSecondsSince2001AndReadsBackTheSameDate) {
  auto created = store.loadOrCreateIdentity(kAccount, "studio-mac", PeerRole::macCompanion);
  auto json = parseJsonText(*readFileIfExists(file));
  ASSERT_TRUE(json["createdAt"].is_number());
  EXPECT_DOUBLE_EQ(json["createdAt"].get<double>(), created.createdAt().secondsSince2001());
  EXPECT_EQ(json["role"], "mac_companion");
  EXPECT_EQ(store.loadIdentity(kAccount)->createdAt(), created.createdAt());
}

TEST_F(FileModeIdentityStoreTest, SaveReplacesTheStoredIdentity) {
  auto first = store.loadOrCreateIdentity(kAccount, "a", PeerRole::macCompanion);
  DeviceKeyPairMaterial replacement("0A2B4C6D-0000-4000-8000-000000000001", "b",
                                    PeerRole::macCompanion, Ed25519PrivateKey::generate(),
                                    X25519PrivateKey::generate(), Date::fromSecondsSince2001(1.5));
  store.saveIdentity(replacement, kAccount);
  expectSameIdentity(*store.loadIdentity(kAccount), replacement);
  EXPECT_EQ(modeOf(file), 0600u);
}

TEST_F(FileModeIdentityStoreTest, DamagedRecordsStopLoadingAndAreNeverReplaced) {
  const std::string goodKey = base64Encode(Bytes(32, 7));
  auto record = [&](std::string signing, std::string agreement, std::string createdAt) {
    return R"({"deviceId":"ID","deviceName":"n","role":"mac_companion","signingPrivateKeyBase64":")" +
           signing + R"(","agreementPrivateKeyBase64":")" + agreement + R"(","createdAt":)" +
           createdAt + "}";
  };
  struct Case {
    std::string name;
    std::string contents;
    std::string reason;  // the decoder's own words, within the file's error
  };
  const std::vector<Case> cases = {
      {"empty", "", "it is empty"},
      {"not json", "{not json", "not valid JSON"},
      {"signing key not base64", record("!!!!", goodKey, "1.5"),
       "Invalid base64 cryptographic key or nonce material."},
      {"agreement key not base64", record(goodKey, "AAA", "1.5"),
       "Invalid base64 cryptographic key or nonce material."},
      {"signing key of 31 bytes", record(base64Encode(Bytes(31, 7)), goodKey, "1.5"), "32"},
      {"agreement key of 33 bytes", record(goodKey, base64Encode(Bytes(33, 7)), "1.5"), "32"},
      {"createdAt as ISO-8601 text", record(goodKey, goodKey, R"("2026-01-01T00:00:00Z")"), ""},
      {"missing member", R"({"deviceId":"ID"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeRecord(c.contents);
    try {
      store.loadOrCreateIdentity(kAccount, "studio-mac", PeerRole::macCompanion);
      ADD_FAILURE() << "a damaged record was accepted";
    } catch (const StateFileError& error) {
      const std::string text = error.what();
      EXPECT_EQ(error.path(), file);
      EXPECT_TRUE(text.starts_with(file.string() + " is damaged (")) << text;
      EXPECT_NE(text.find(c.reason), std::string::npos) << text;
      EXPECT_NE(text.find("restore it from a backup, or move it aside to start again with a new "
                          "identity"),
                std::string::npos)
          << text;
    }
    EXPECT_EQ(*readFileIfExists(file), c.contents);
  }
  // The same key texts in a sound record do load: the table above fails for its own reason.
  writeRecord(record(goodKey, goodKey, "1.5"));
  EXPECT_EQ(store.loadIdentity(kAccount)->createdAt(), Date::fromSecondsSince2001(1.5));
}

// Processes that start together on a fresh folder must all come out with the one identity that
// ended up stored, never each with its own.
TEST_F(FileModeIdentityStoreTest, ProcessesStartingTogetherShareOneStoredIdentity) {
  constexpr int kRounds = 4;
  constexpr int kProcesses = 6;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const auto roundFolder = temp.path() / ("race-" + std::to_string(round));
    int start[2], results[2];
    ASSERT_EQ(::pipe(start), 0);
    ASSERT_EQ(::pipe(results), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(start[1]);
        ::close(results[0]);
        char go;
        (void)!::read(start[0], &go, 1);  // returns when the parent closes its end
        std::string line;
        try {
          KeychainIdentityStore child(std::string(kService), roundFolder);
          line =
              child.loadOrCreateIdentity(kAccount, "studio-mac", PeerRole::macCompanion).deviceId();
        } catch (const std::exception& error) {
          line = std::string("error: ") + error.what();
        }
        line.resize(64, ' ');  // fixed-size records, each one atomic on the pipe
        (void)!::write(results[1], line.data(), line.size());
        ::_exit(0);
      }
      children.push_back(pid);
    }
    ::close(start[0]);
    ::close(results[1]);
    ::close(start[1]);  // all children go at once

    std::set<std::string> ids;
    char record[64];
    int received = 0;
    while (::read(results[0], record, sizeof record) == static_cast<ssize_t>(sizeof record)) {
      std::string id(record, sizeof record);
      id.erase(id.find_last_not_of(' ') + 1);
      EXPECT_EQ(id.rfind("error", 0), std::string::npos) << id;
      ids.insert(id);
      ++received;
    }
    ::close(results[0]);
    for (pid_t pid : children) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(received, kProcesses);
    ASSERT_EQ(ids.size(), 1u);
    KeychainIdentityStore parent(std::string(kService), roundFolder);
    EXPECT_EQ(parent.loadIdentity(kAccount)->deviceId(), *ids.begin());
    EXPECT_EQ(modeOf(parent.identityFilePath(kAccount)), 0600u);
  }
}

class KeychainModeIdentityStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<InMemorySecretItemStore> items = std::make_shared<InMemorySecretItemStore>();
  KeychainIdentityStore store{std::string(kService), std::nullopt, items};
};

TEST_F(KeychainModeIdentityStoreTest, CreatesOneItemAndReplacesItOnEverySave) {
  auto created = store.loadOrCreateIdentity(kAccount, "studio-mac", PeerRole::macCompanion);
  EXPECT_EQ(items->itemCount(), 1u);
  ASSERT_TRUE(items->item(kService, kAccount));
  expectSameIdentity(store.loadOrCreateIdentity(kAccount, "other", PeerRole::iphoneClient),
                     created);

  DeviceKeyPairMaterial replacement("0A2B4C6D-0000-4000-8000-000000000002", "b",
                                    PeerRole::macCompanion, Ed25519PrivateKey::generate(),
                                    X25519PrivateKey::generate(), Date::fromSecondsSince2001(9));
  store.saveIdentity(replacement, kAccount);
  store.saveIdentity(replacement, kAccount);  // no duplicate-item failure
  EXPECT_EQ(items->itemCount(), 1u);
  expectSameIdentity(*store.loadIdentity(kAccount), replacement);
}

TEST_F(KeychainModeIdentityStoreTest, KeychainFailuresCarryTheirStatus) {
  items->copyStatus = -25308;
  EXPECT_THROW(
      {
        try {
          store.loadOrCreateIdentity(kAccount, "studio-mac", PeerRole::macCompanion);
        } catch (const QuillaneCryptoError& error) {
          EXPECT_EQ(error, QuillaneCryptoError::keychainFailure(-25308));
          EXPECT_STREQ(error.what(), "Keychain operation failed with OSStatus -25308.");
          throw;
        }
      },
      QuillaneCryptoError);
  EXPECT_EQ(items->addCalls, 0);  // a failed read creates nothing

  items->copyStatus.reset();
  items->addStatus = -34018;
  try {
    store.loadOrCreateIdentity(kAccount, "studio-mac", PeerRole::macCompanion);
    ADD_FAILURE();
  } catch (const QuillaneCryptoError& error) {
    EXPECT_EQ(error, QuillaneCryptoError::keychainFailure(-34018));
  }

  items->addStatus.reset();
  store.loadOrCreateIdentity(kAccount, "studio-mac", PeerRole::macCompanion);
  items->copyReturnsNoData = true;
  try {
    store.loadIdentity(kAccount);
    ADD_FAILURE();
  } catch (const QuillaneCryptoError& error) {
    EXPECT_EQ(error, QuillaneCryptoError::keychainFailure(0));
  }
}

TEST(IdentityStoreWithoutKeychainTest, RefusesEveryCallWithoutAFolderOrASecretItemStore) {
  KeychainIdentityStore store(std::string(kService), std::nullopt);
  try {
    store.loadOrCreateIdentity(kAccount, "studio-mac", PeerRole::macCompanion);
    ADD_FAILURE();
  } catch (const QuillaneCryptoError& error) {
    EXPECT_EQ(error, QuillaneCryptoError::keychainFailure(SecretItemStatus::notAvailable));
  }
}

}  // namespace
}  // namespace quillane
