// What every start of the companion does to its configuration folder before any word runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "cli/companion_home.h"
#include "core/transport/relay_channel_store.h"
#include "shared/storage/secure_file.h"

namespace quillane {
namespace {

TEST(PrivateConfigFolderTest, AnOpenFolderAndAuditLogAreMadePrivateAndSaidOnce) {
  CompanionHome home;
  ensureDirectory(home.configDir());
  ::chmod(home.configDir().c_str(), 0755);
  appendToFile(home.configFile("audit.jsonl"), "{}\n");
  ::chmod(home.configFile("audit.jsonl").c_str(), 0644);

  const auto first = home.run({"devices"});
  EXPECT_EQ(first.exit.status, 0) << first.err;
  EXPECT_EQ(fileMode(home.configDir()), 0700u);
  EXPECT_EQ(fileMode(home.configFile("audit.jsonl")), 0600u);
  EXPECT_EQ(first.err, "Made private to its owner: " + home.configDir().string() +
                           " (0755 -> 0700), " + home.configFile("audit.jsonl").string() +
                           " (0644 -> 0600)\n");

  const auto second = home.run({"devices"});
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(second.out, first.out);
}

TEST(PrivateConfigFolderTest, StateFilesFoundOpenAreMadePrivateAndSaid) {
  CompanionHome home;
  ASSERT_EQ(home.run({"capabilities"}).exit.status, 0);
  writeFileAtomically(home.configFile("paired-devices.json"), "{}");
  RelayChannelStore(home.configFile("relay-channel.json"))
      .save({"wss://relay.example/v1/relay", "qlc-0123456789abcdef0123456789abcdef",
             std::string(64, 'a'), Date::fromSecondsSince1970(1'800'000'000)});
  const std::vector<std::string> names{"capabilities.json", "mac-companion-host.identity.json",
                                       "paired-devices.json", "relay-channel.json"};
  std::string expected = "Made private to its owner: ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    ::chmod(home.configFile(names[i]).c_str(), i % 2 ? 0644 : 0640);
    expected += (i ? ", " : "") + home.configFile(names[i]).string() +
                (i % 2 ? " (0644 -> 0600)" : " (0640 -> 0600)");
  }
  // A link in the folder is not followed: what it names keeps its mode.
  const auto outside = home.home() / "outside.txt";
  writeFileAtomically(outside, "x", 0644);
  std::filesystem::create_symlink(outside, home.configFile("projects.json"));

  const auto result = home.run({"devices"});
  EXPECT_EQ(result.err, expected + "\n");
  for (const auto& name : names) EXPECT_EQ(fileMode(home.configFile(name)), 0600u) << name;
  EXPECT_EQ(fileMode(outside), 0644u);
}

// A configuration folder that is a link (to a folder the owner keeps elsewhere) is narrowed
// through it; a link in the folder is still not followed (above).
TEST(PrivateConfigFolderTest, AFolderReachedThroughALinkIsMadePrivateAndSaid) {
  CompanionHome home;
  const auto elsewhere = home.home() / "kept-elsewhere";
  ensureDirectory(elsewhere);
  ::chmod(elsewhere.c_str(), 0755);
  ensureDirectory(home.configDir().parent_path());
  std::filesystem::create_directory_symlink(elsewhere, home.configDir());

  const auto first = home.run({"devices"});
  EXPECT_EQ(first.exit.status, 0) << first.err;
  EXPECT_EQ(fileMode(elsewhere), 0700u);
  EXPECT_EQ(first.err,
            "Made private to its owner: " + home.configDir().string() + " (0755 -> 0700)\n");
  EXPECT_TRUE(std::filesystem::is_symlink(home.configDir()));
  EXPECT_EQ(home.run({"devices"}).err, "");
}

// A store write killed after its temporary got the bytes leaves that temporary behind; the
// next start removes it, whatever store it belonged to.
TEST(PrivateConfigFolderTest, TemporariesOfKilledWritesAreRemovedAtStart) {
  CompanionHome home;
  ensureDirectory(home.configDir());
  const auto stale = home.configFile("pending-pairings.json.0123456789ab.tmp");
  const auto notOurs = home.configFile("notes.0123456789ab.txt");
  writeFileAtomically(stale, R"({"pair-x":{"pairingKeyHex":"00ff"}})");
  writeFileAtomically(notOurs, "kept");

  EXPECT_EQ(home.run({"devices"}).exit.status, 0);
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(notOurs));
}

}  // namespace
}  // namespace quillane
