#include "core/files/downloads_file_receiver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "core/files/fake_expiry_alarm.h"
#include "core/security/sanitized_audit_logger.h"
#include "shared/records/file_transfer_plan.h"
#include "shared/text/unicode_text.h"
#include "test_support/temp_dir.h"

namespace quillane {
namespace {

namespace fs = std::filesystem;

constexpr Date kNow = Date::fromSecondsSince1970(1'780'000'000.25);
constexpr std::int64_t kPiece = FileTransferChunk::maxChunkBytes;

class ScriptedDownloadMark final : public DownloadMark {
 public:
  Outcome apply(int fd, std::string_view value, int& errorNumber) override {
    if (outcome == Outcome::marked) return makeDownloadMark()->apply(fd, value, errorNumber);
    errorNumber = outcome == Outcome::unsupported ? ENOTSUP : EIO;
    return outcome;
  }
  Outcome outcome = Outcome::marked;
};

Bytes patterned(std::size_t size, std::uint8_t seed = 7) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return bytes;
}

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class DownloadsFileReceiverTest : public ::testing::Test {
 protected:
  std::shared_ptr<DownloadsFileReceiver> makeReceiver() {
    return DownloadsFileReceiver::make({
        .downloadsDirectory = downloads,
        .homeDirectory = home.path(),
        .clipboardWriter =
            [this](const fs::path& file, bool isPicture) {
              clipboardCalls.emplace_back(file, isPicture);
              if (auto during = std::exchange(duringClipboardCopy, nullptr)) during();
              return clipboardAnswer;
            },
        .downloadMark = mark,
        .expiryAlarm = alarm,
    });
  }

  FileTransferResult send(const FileTransferChunk& chunk, Date at = kNow,
                          const std::string& device = "PHONE-1") {
    return receiver->receive(chunk, device, audit, at);
  }

  // Sends every piece of the plan in order; the last result.
  FileTransferResult sendAll(const FileTransferPlan& plan, Date at = kNow,
                             const std::string& device = "PHONE-1") {
    FileTransferResult last;
    for (std::int64_t i = 0; i < plan.chunkCount(); ++i) last = send(*plan.chunk(i), at, device);
    return last;
  }

  TempDir home;
  fs::path downloads = home.path() / "Downloads";
  fs::path destination = downloads / "Farview Quillane";
  fs::path incoming = destination / ".incoming";
  SanitizedAuditLogger audit;
  std::shared_ptr<ScriptedDownloadMark> mark = std::make_shared<ScriptedDownloadMark>();
  std::shared_ptr<FakeExpiryAlarm> alarm = std::make_shared<FakeExpiryAlarm>();
  std::vector<std::pair<fs::path, bool>> clipboardCalls;
  bool clipboardAnswer = true;
  // Runs once, inside the next clipboard copy: while a transfer is finishing.
  std::function<void()> duringClipboardCopy;
  std::shared_ptr<DownloadsFileReceiver> receiver = makeReceiver();
};

TEST_F(DownloadsFileReceiverTest, PiecesInOrderAreSavedMarkedAndAudited) {
  const Bytes file = patterned(2 * kPiece + 100);
  const FileTransferPlan plan(file, "report.pdf", "application/pdf", "T-1", false);
  ASSERT_EQ(plan.chunkCount(), 3);
  EXPECT_EQ(send(*plan.chunk(0)), (FileTransferResult{.transferId = "T-1", .receivedChunks = 1}));
  EXPECT_EQ(send(*plan.chunk(1)), (FileTransferResult{.transferId = "T-1", .receivedChunks = 2}));
  // While pieces arrive, only a private temporary file exists.
  EXPECT_EQ(fs::status(incoming).permissions(), fs::perms::owner_all);
  ASSERT_EQ(namesIn(incoming).size(), 1u);
  EXPECT_TRUE(namesIn(incoming)[0].ends_with(".part"));

  const auto done = send(*plan.chunk(2));
  EXPECT_EQ(done, (FileTransferResult{.transferId = "T-1",
                                      .receivedChunks = 3,
                                      .completed = true,
                                      .savedPath = "~/Downloads/Farview Quillane/report.pdf"}));
  const fs::path saved = destination / "report.pdf";
  EXPECT_EQ(readAll(saved), toString(file));
  EXPECT_EQ(fs::status(saved).permissions(), static_cast<fs::perms>(0644));
  char value[128] = {};
  const auto length = getxattr(saved.c_str(), "user.quillane.quarantine", value, sizeof value);
  EXPECT_EQ(std::string(value, std::max<ssize_t>(length, 0)), "0083;6a18a500;Farview Quillane;");
  EXPECT_EQ(DownloadsFileReceiver::downloadMarkValue(kNow), "0083;6a18a500;Farview Quillane;");
  EXPECT_TRUE(namesIn(incoming).empty());
  EXPECT_TRUE(clipboardCalls.empty());

  const auto entries = audit.recentEntries(10);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].eventCategory, "FILE_RECEIVED");
  EXPECT_EQ(entries[0].deviceId, "PHONE-1");
  EXPECT_EQ(entries[0].outcome, "SAVED");
  EXPECT_EQ(entries[0].sanitizedSummary,
            "Saved 524388 bytes to ~/Downloads/Farview Quillane/report.pdf");
}

TEST_F(DownloadsFileReceiverTest, PieceCountsAtTheEdgesOfAPiece) {
  struct Case {
    std::size_t size;
    std::int64_t pieces;
  };
  for (const Case& c :
       {Case{0, 1}, Case{1, 1}, Case{std::size_t(kPiece), 1}, Case{std::size_t(kPiece) + 1, 2}}) {
    const std::string name = "size-" + std::to_string(c.size);
    const FileTransferPlan plan(patterned(c.size), name, std::nullopt, name, false);
    ASSERT_EQ(plan.chunkCount(), c.pieces);
    const auto result = sendAll(plan);
    EXPECT_TRUE(result.completed) << name << ": " << result.notice.value_or("");
    EXPECT_EQ(result.receivedChunks, c.pieces);
    EXPECT_EQ(fs::file_size(destination / name), c.size);
  }
}

TEST_F(DownloadsFileReceiverTest, TheDigestDecidesWhetherTheFileIsKept) {
  const Bytes file = patterned(1000);
  const std::string digest = FileTransferPlan(file, "x", std::nullopt, "x", false).sha256Hex();
  struct Case {
    std::optional<std::string> digest;
    bool kept;
  };
  int n = 0;
  for (const Case& c : {Case{uppercasedText(digest), true}, Case{digest + " ", false},
                        Case{std::nullopt, false}, Case{std::string(64, '0'), false}}) {
    const std::string id = "D-" + std::to_string(++n);
    auto chunk =
        FileTransferChunk::make(id, id + ".bin", std::nullopt, 1000, 0, 1, file, c.digest, false);
    const auto result = send(chunk);
    EXPECT_EQ(result.completed, c.kept) << id;
    EXPECT_EQ(fs::exists(destination / (id + ".bin")), c.kept) << id;
    if (!c.kept) {
      EXPECT_EQ(result, (FileTransferResult{.transferId = id,
                                            .receivedChunks = 1,
                                            .failed = true,
                                            .notice = "The file was damaged on the way. Send it "
                                                      "again."}));
      // Nothing is remembered: the same id starts again from its first piece.
      chunk.sha256Hex = digest;
      EXPECT_TRUE(send(chunk).completed) << id;
    }
  }
  EXPECT_TRUE(namesIn(incoming).empty());
}

TEST_F(DownloadsFileReceiverTest, ALastPieceSentAgainGetsTheSameAnswerAndNoSecondCopy) {
  const FileTransferPlan plan(patterned(kPiece + 5), "photo.jpg", "image/jpeg", "R-1", false);
  const auto saved = sendAll(plan);
  ASSERT_TRUE(saved.completed);
  EXPECT_EQ(send(*plan.chunk(1), kNow + 120), saved);
  EXPECT_EQ(namesIn(destination), (std::vector<std::string>{".incoming", "photo.jpg"}));
  EXPECT_EQ(send(*plan.chunk(0), kNow + 120),
            (FileTransferResult{.transferId = "R-1",
                                .receivedChunks = 0,
                                .failed = true,
                                .notice = "This transfer id was already used. Send the file "
                                          "again."}));
  // Past the limit the id is forgotten and a new transfer may use it.
  EXPECT_EQ(send(*plan.chunk(0), kNow + 121).receivedChunks, 1);
}

TEST_F(DownloadsFileReceiverTest, OnlyTheLatestSixtyFourSavedTransfersAreRemembered) {
  std::vector<FileTransferPlan> plans;
  for (int i = 0; i < 65; ++i) {
    plans.emplace_back(patterned(2), "m.bin", std::nullopt, "MANY-" + std::to_string(i), false);
    ASSERT_TRUE(sendAll(plans.back(), kNow + i * 0.5).completed);
  }
  const Date later = kNow + 40;
  // The oldest was forgotten: its single piece starts and saves a new transfer.
  EXPECT_EQ(send(*plans[0].chunk(0), later).savedPath, "~/Downloads/Farview Quillane/m 66.bin");
  // That new entry pushed out the next oldest; the one after it still replays its answer.
  EXPECT_EQ(send(*plans[2].chunk(0), later).savedPath, "~/Downloads/Farview Quillane/m 3.bin");
  EXPECT_EQ(send(*plans[1].chunk(0), later).savedPath, "~/Downloads/Farview Quillane/m 67.bin");
}

TEST_F(DownloadsFileReceiverTest, EveryRefusalInItsOrder) {
  const Bytes two = patterned(kPiece + 10);
  const FileTransferPlan plan(two, "a.bin", std::nullopt, "ORDER-1", false);
  auto piece = [&](std::string id, std::int64_t index) {
    auto chunk = *plan.chunk(index);
    chunk.transferId = std::move(id);
    return chunk;
  };
  struct Case {
    std::string what;
    std::function<FileTransferChunk()> chunk;
    std::int64_t received;
    std::string notice;
  };
  const std::string bigId = "BIG";
  std::vector<Case> cases{
      {"id of 65", [&] { return piece(std::string(65, 'a'), 0); }, 0,
       "This transfer has an invalid id."},
      {"empty id", [&] { return piece("", 0); }, 0, "This transfer has an invalid id."},
      {"underscore", [&] { return piece("a_b", 0); }, 0, "This transfer has an invalid id."},
      {"non-ASCII letter", [&] { return piece("caf\u00e9", 0); }, 0,
       "This transfer has an invalid id."},
      {"line break in base64",
       [&] {
         auto chunk = piece("DMG-1", 0);
         chunk.dataBase64.insert(4, "\n");
         return chunk;
       },
       0, "A piece of the file was damaged or too large."},
      {"piece too large",
       [&] {
         auto chunk = piece("DMG-2", 0);
         chunk.dataBase64 = base64Encode(patterned(kPiece + 3));
         return chunk;
       },
       0, "A piece of the file was damaged or too large."},
      {"file too large",
       [&] {
         auto chunk = piece(bigId, 0);
         chunk.totalBytes = FileTransferChunk::maxFileBytes + 1;
         chunk.chunkCount = 401;
         return chunk;
       },
       0, "Files up to 100 MB can be sent."},
      {"negative size",
       [&] {
         auto chunk = piece("NEG", 0);
         chunk.totalBytes = -1;
         return chunk;
       },
       0, "Files up to 100 MB can be sent."},
      {"count of 0",
       [&] {
         auto chunk = piece("CNT", 0);
         chunk.chunkCount = 0;
         return chunk;
       },
       0, "The file's size and number of pieces don't match."},
      {"lost", [&] { return piece("LOST", 1); }, 0,
       "The Mac lost this transfer (it was idle too long or the Mac restarted). Send the file "
       "again."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(send(c.chunk()), (FileTransferResult{.transferId = c.chunk().transferId,
                                                   .receivedChunks = c.received,
                                                   .failed = true,
                                                   .notice = c.notice}))
        << c.what;
  }
  EXPECT_TRUE(namesIn(incoming).empty());

  // Refusals of a transfer under way drop it: its temporary file goes.
  struct Dropping {
    std::string what;
    std::function<void(FileTransferChunk&)> change;
    std::string notice;
  };
  int n = 0;
  for (const auto& d : std::vector<Dropping>{
           {"changed count", [](auto& c) { c.chunkCount = 3; },
            "The file changed while it was being sent. Send it again."},
           {"changed size", [](auto& c) { c.totalBytes += 1; },
            "The file changed while it was being sent. Send it again."},
           {"gap", [](auto& c) { c.chunkIndex = 2; },
            "The file arrived out of order. Send it again."},
           {"negative index", [](auto& c) { c.chunkIndex = -1; },
            "The file arrived out of order. Send it again."},
           {"larger than said", [&](auto& c) { c.dataBase64 = base64Encode(patterned(11)); },
            "The file is larger than the phone said."},
           {"damaged", [](auto& c) { c.dataBase64 = "%%%%"; },
            "A piece of the file was damaged or too large."},
       }) {
    const std::string id = "DROP-" + std::to_string(++n);
    ASSERT_EQ(send(piece(id, 0)).receivedChunks, 1) << d.what;
    // A repeat of a piece already written changes nothing.
    EXPECT_EQ(send(piece(id, 0)), (FileTransferResult{.transferId = id, .receivedChunks = 1}));
    auto next = piece(id, 1);
    d.change(next);
    EXPECT_EQ(send(next),
              (FileTransferResult{
                  .transferId = id, .receivedChunks = 1, .failed = true, .notice = d.notice}))
        << d.what;
    EXPECT_TRUE(namesIn(incoming).empty()) << d.what;
    EXPECT_EQ(send(piece(id, 1)).notice.value_or(""),
              "The Mac lost this transfer (it was idle too long or the Mac restarted). Send the "
              "file again.");
  }
}

TEST_F(DownloadsFileReceiverTest, AtMostFourTransfersAndTwoPerPhone) {
  const FileTransferPlan plan(patterned(kPiece + 1), "b.bin", std::nullopt, "X", false);
  auto first = [&](std::string id) {
    auto chunk = *plan.chunk(0);
    chunk.transferId = std::move(id);
    return chunk;
  };
  const std::string busy = "The Mac is already receiving other files. Try again in a moment.";
  EXPECT_EQ(send(first("A1"), kNow, "PHONE-A").receivedChunks, 1);
  EXPECT_EQ(send(first("A2"), kNow, "PHONE-A").receivedChunks, 1);
  EXPECT_EQ(send(first("A3"), kNow, "PHONE-A").notice, busy);
  EXPECT_EQ(send(first("B1"), kNow, "PHONE-B").receivedChunks, 1);
  EXPECT_EQ(send(first("C1"), kNow, "PHONE-C").receivedChunks, 1);
  EXPECT_EQ(send(first("D1"), kNow, "PHONE-D").notice, busy);
  EXPECT_EQ(namesIn(incoming).size(), 4u);
  // A finished transfer frees its slot; the refused piece then starts normally.
  auto last = *plan.chunk(1);
  last.transferId = "A1";
  EXPECT_TRUE(send(last, kNow, "PHONE-A").completed);
  EXPECT_EQ(send(first("A3"), kNow, "PHONE-A").receivedChunks, 1);
}

TEST_F(DownloadsFileReceiverTest, PhonesSendingAtOnceEachGetTheirFileWhole) {
  std::vector<Bytes> files;
  for (int i = 0; i < 4; ++i) files.push_back(patterned(3 * kPiece + 17 * i, std::uint8_t(i)));
  std::vector<std::thread> phones;
  std::vector<FileTransferResult> results(4);
  for (int i = 0; i < 4; ++i) {
    phones.emplace_back([&, i] {
      const FileTransferPlan plan(files[i], "same.bin", std::nullopt, "SAME", false);
      results[i] = sendAll(plan, kNow, "PHONE-" + std::to_string(i));
    });
  }
  for (auto& phone : phones) phone.join();
  std::vector<std::string> contents;
  for (const auto& result : results) {
    ASSERT_TRUE(result.completed) << result.notice.value_or("");
    ASSERT_TRUE(result.savedPath);
    contents.push_back(readAll(home.path() / result.savedPath->substr(2)));
  }
  // Four names, each holding one phone's whole file.
  EXPECT_EQ(namesIn(destination).size(), 5u);
  for (const auto& file : files) {
    EXPECT_EQ(std::count(contents.begin(), contents.end(), toString(file)), 1);
  }
}

TEST_F(DownloadsFileReceiverTest, AWriteErrorDropsTheTransfer) {
  const FileTransferPlan plan(patterned(kPiece + 10), "w.bin", std::nullopt, "W-1", false);
  ASSERT_EQ(send(*plan.chunk(0)).receivedChunks, 1);
  // A file size limit makes the next write fail with EFBIG instead of a signal.
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  auto* previous = signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = kPiece;
  setrlimit(RLIMIT_FSIZE, &small);
  const auto result = send(*plan.chunk(1));
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, previous);
  EXPECT_EQ(result, (FileTransferResult{.transferId = "W-1",
                                        .receivedChunks = 1,
                                        .failed = true,
                                        .notice = "The Mac could not write the file: File too "
                                                  "large"}));
  EXPECT_TRUE(namesIn(incoming).empty());
}

TEST_F(DownloadsFileReceiverTest, SavedNamesNeverReplaceAFile) {
  for (const std::string name : {"photo.jpg", "photo.jpg", "photo.jpg", "notes", "notes"}) {
    static int n = 0;
    const FileTransferPlan plan(patterned(3), name, std::nullopt, "U-" + std::to_string(++n),
                                false);
    EXPECT_TRUE(sendAll(plan).completed);
  }
  EXPECT_EQ(namesIn(destination),
            (std::vector<std::string>{".incoming", "notes", "notes 2", "photo 2.jpg", "photo 3.jpg",
                                      "photo.jpg"}));

  // With all 500 names of "name.ext" taken the save fails and keeps nothing.
  std::ofstream(destination / "name.ext");
  for (int n = 2; n <= 500; ++n)
    std::ofstream(destination / ("name " + std::to_string(n) + ".ext"));
  const FileTransferPlan plan(patterned(3), "name.ext", std::nullopt, "FULL", false);
  EXPECT_EQ(sendAll(plan), (FileTransferResult{.transferId = "FULL",
                                               .receivedChunks = 1,
                                               .failed = true,
                                               .notice = "The Mac could not save the file: File "
                                                         "exists"}));
  EXPECT_TRUE(namesIn(incoming).empty());
}

TEST_F(DownloadsFileReceiverTest, ALongCJKNameIsSavedWithItsNumberedVariants) {
  std::string name;
  for (int i = 0; i < 300; ++i) name += "\u6F22";
  name += ".extension";
  for (int n = 1; n <= 3; ++n) {
    const FileTransferPlan plan(patterned(3), name, std::nullopt, "CJK-" + std::to_string(n),
                                false);
    const auto result = sendAll(plan);
    EXPECT_TRUE(result.completed) << result.notice.value_or("");
  }
  for (const auto& saved : namesIn(destination)) EXPECT_LE(saved.size(), 255u) << saved;
  EXPECT_EQ(namesIn(destination).size(), 4u);
}

TEST_F(DownloadsFileReceiverTest, FoldersThatAreLinksAreRefused) {
  const FileTransferPlan plan(patterned(10), "l.bin", std::nullopt, "LINK", false);
  TempDir elsewhere;
  for (const fs::path& linked : {destination, incoming}) {
    fs::remove_all(downloads);
    fs::create_directories(linked.parent_path());
    fs::create_directory_symlink(elsewhere.path(), linked);
    const auto result = send(*plan.chunk(0));
    EXPECT_EQ(result.notice.value_or(""), "The Mac could not start saving the file: " +
                                              receiver->displayPath(linked) + " is not a folder")
        << linked;
    EXPECT_TRUE(namesIn(elsewhere.path()).empty()) << linked;
  }
}

TEST_F(DownloadsFileReceiverTest, ADownloadsFolderThatIsALinkIsFollowed) {
  // Downloads moved to another disk and linked back, as many owners keep it.
  TempDir elsewhere;
  fs::create_directory_symlink(elsewhere.path(), downloads);
  const FileTransferPlan plan(patterned(kPiece + 10), "l.bin", std::nullopt, "LINKED", false);
  const auto result = sendAll(plan);
  EXPECT_TRUE(result.completed) << result.notice.value_or("");
  EXPECT_EQ(result.savedPath, "~/Downloads/Farview Quillane/l.bin");
  EXPECT_EQ(fs::file_size(elsewhere.path() / "Farview Quillane/l.bin"), kPiece + 10);
  EXPECT_TRUE(fs::is_symlink(downloads));
}

TEST_F(DownloadsFileReceiverTest, OnlyPiecesAbandonedLongerThanTheIdleLimitAreRemovedWhenAsked) {
  fs::create_directories(incoming);
  const Date now = Date::now();
  auto leave = [&](const char* name, double age) {
    std::ofstream(incoming / name) << "x";
    const double at = (now - age).secondsSince1970();
    const timespec times[2] = {{static_cast<time_t>(at), 0}, {static_cast<time_t>(at), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (incoming / name).c_str(), times, 0), 0);
  };
  leave("OLD.part", 121);
  leave("RECENT.part", 100);
  leave("old.txt", 500);
  leave("OLD.part.keep", 500);
  // Building a receiver, as every command word does, touches nothing.
  receiver = makeReceiver();
  EXPECT_EQ(namesIn(incoming).size(), 4u);
  // A transfer under way (this file is being written now) stays too.
  const FileTransferPlan plan(patterned(kPiece + 1), "r.bin", std::nullopt, "RUNNING", false);
  ASSERT_EQ(send(*plan.chunk(0)).receivedChunks, 1);

  receiver->removeAbandonedPieces(now);
  const auto left = namesIn(incoming);
  EXPECT_EQ(left.size(), 4u);
  EXPECT_EQ(std::count(left.begin(), left.end(), "OLD.part"), 0);
  EXPECT_EQ(std::count(left.begin(), left.end(), "RECENT.part"), 1);
  EXPECT_TRUE(send(*plan.chunk(1)).completed);
}

TEST_F(DownloadsFileReceiverTest, AReceiverBuiltBesideTheDaemonsLeavesItsTransfersAlone) {
  const FileTransferPlan plan(patterned(kPiece + 1), "s.bin", std::nullopt, "BESIDE", false);
  ASSERT_EQ(send(*plan.chunk(0)).receivedChunks, 1);
  // A `status` run while the file arrives builds a receiver of its own over the same folders.
  const auto beside = makeReceiver();
  const auto result = send(*plan.chunk(1));
  EXPECT_TRUE(result.completed) << result.notice.value_or("");
}

TEST_F(DownloadsFileReceiverTest, ATransferEndedAfterItsFoldersWereReplacedByLinksLeavesNoPiece) {
  struct Case {
    std::string what;
    fs::path replaced;
    std::int64_t index;  // of the last piece sent: -1 is refused, 1 ends in a failed finish
    std::string notice;
  };
  const std::string notAFolder = " is not a folder";
  for (const Case& c : {
           Case{"destination, refused", destination, -1,
                "The file arrived out of order. Send it again."},
           Case{"temporary folder, refused", incoming, -1,
                "The file arrived out of order. Send it again."},
           Case{"destination, finished", destination, 1,
                "The Mac could not save the file: ~/Downloads/Farview Quillane is not a folder"},
           Case{"temporary folder, finished", incoming, 1,
                "The Mac could not save the file: ~/Downloads/Farview Quillane/.incoming is not "
                "a folder"},
       }) {
    fs::remove_all(downloads);
    const FileTransferPlan plan(patterned(kPiece + 1), "m.bin", std::nullopt, "MOVED", false);
    ASSERT_EQ(send(*plan.chunk(0)).receivedChunks, 1) << c.what;
    // The real folder goes elsewhere and a link to it takes its place.
    TempDir elsewhere;
    const fs::path moved = elsewhere.path() / "moved";
    fs::rename(c.replaced, moved);
    fs::create_directory_symlink(moved, c.replaced);

    auto last = *plan.chunk(1);
    last.chunkIndex = c.index;
    const auto result = send(last);
    EXPECT_TRUE(result.failed) << c.what;
    EXPECT_EQ(result.notice, c.notice) << c.what;
    std::vector<std::string> pieces;
    for (const auto& entry : fs::recursive_directory_iterator(moved)) {
      if (entry.path().extension() == ".part") pieces.push_back(entry.path().string());
    }
    EXPECT_TRUE(pieces.empty()) << c.what << ": " << pieces.front();
  }
}

TEST_F(DownloadsFileReceiverTest, AFirstPieceSentAgainWhileItsTransferFinishesLeavesNoPiece) {
  const FileTransferPlan plan(patterned(kPiece + 1), "twice.jpg", "image/jpeg", "TWICE", true);
  ASSERT_EQ(send(*plan.chunk(0)).receivedChunks, 1);
  // The phone repeats its first piece while the last one is being saved: it opens a transfer
  // of its own under the same id.
  FileTransferResult repeated;
  duringClipboardCopy = [&] { repeated = send(*plan.chunk(0)); };
  const auto saved = send(*plan.chunk(1));
  ASSERT_TRUE(saved.completed) << saved.notice.value_or("");
  EXPECT_EQ(repeated.receivedChunks, 1);
  // Nothing can reach that one any more: it is gone with its file.
  EXPECT_TRUE(namesIn(incoming).empty());
  EXPECT_EQ(send(*plan.chunk(1)), saved);
}

TEST_F(DownloadsFileReceiverTest, AbandonedTransfersExpireOnTheAlarm) {
  const FileTransferPlan plan(patterned(kPiece + 1), "idle.bin", std::nullopt, "IDLE", false);
  ASSERT_EQ(send(*plan.chunk(0), kNow).receivedChunks, 1);
  ASSERT_TRUE(alarm->due);
  EXPECT_NEAR(*alarm->due - kNow, 120, 0.01);
  EXPECT_EQ(namesIn(incoming).size(), 1u);
  // Without any further piece the alarm drops the transfer and its file.
  ASSERT_TRUE(alarm->fire(kNow + 120.5));
  EXPECT_TRUE(namesIn(incoming).empty());
  EXPECT_EQ(send(*plan.chunk(1), kNow + 121).notice.value_or(""),
            "The Mac lost this transfer (it was idle too long or the Mac restarted). Send the "
            "file again.");
}

TEST_F(DownloadsFileReceiverTest, DroppingAPhonesTransfersLeavesTheOtherPhonesAlone) {
  const FileTransferPlan plan(patterned(kPiece + 1), "half.bin", std::nullopt, "HALF", false);
  ASSERT_EQ(send(*plan.chunk(0), kNow, "PHONE-A").receivedChunks, 1);
  ASSERT_EQ(send(*plan.chunk(0), kNow, "PHONE-B").receivedChunks, 1);
  ASSERT_EQ(namesIn(incoming).size(), 2u);

  receiver->dropTransfersOf("PHONE-A");
  EXPECT_EQ(namesIn(incoming).size(), 1u);
  EXPECT_EQ(send(*plan.chunk(1), kNow, "PHONE-A").receivedChunks, 0);
  EXPECT_TRUE(send(*plan.chunk(1), kNow, "PHONE-B").completed);
  EXPECT_TRUE(namesIn(incoming).empty());
}

TEST_F(DownloadsFileReceiverTest, APieceAfterTheIdleLimitFindsItsTransferGone) {
  const FileTransferPlan plan(patterned(kPiece + 1), "idle.bin", std::nullopt, "IDLE", false);
  ASSERT_EQ(send(*plan.chunk(0), kNow).receivedChunks, 1);
  // Exactly the limit still counts as alive.
  ASSERT_EQ(send(*plan.chunk(0), kNow + 120).receivedChunks, 1);
  EXPECT_EQ(send(*plan.chunk(1), kNow + 121).receivedChunks, 0);
  EXPECT_TRUE(namesIn(incoming).empty());
}

TEST_F(DownloadsFileReceiverTest, TheDownloadedMark) {
  // A file system without user attributes keeps the file unmarked and says so in the audit.
  mark->outcome = DownloadMark::Outcome::unsupported;
  EXPECT_TRUE(
      sendAll(FileTransferPlan(patterned(4), "u.bin", std::nullopt, "M-1", false)).completed);
  EXPECT_EQ(audit.recentEntries(1).at(0).sanitizedSummary,
            "Saved 4 bytes to ~/Downloads/Farview Quillane/u.bin (not marked as downloaded: its "
            "file system keeps no user attributes)");
  // Any other failure keeps nothing.
  mark->outcome = DownloadMark::Outcome::failed;
  EXPECT_EQ(sendAll(FileTransferPlan(patterned(4), "f.bin", std::nullopt, "M-2", false)).notice,
            "The Mac could not mark the file as downloaded, so it was not kept.");
  EXPECT_FALSE(fs::exists(destination / "f.bin"));
  EXPECT_TRUE(namesIn(incoming).empty());
}

TEST_F(DownloadsFileReceiverTest, TheClipboardIsAskedOnlyWhenThePhoneWantsIt) {
  auto result = sendAll(FileTransferPlan(patterned(4), "pic", "image/png", "C-1", true));
  EXPECT_EQ(result.copiedToClipboard, true);
  EXPECT_EQ(result.savedPath, "~/Downloads/Farview Quillane/pic.png");
  ASSERT_EQ(clipboardCalls.size(), 1u);
  EXPECT_EQ(clipboardCalls[0], std::make_pair(destination / "pic.png", true));
  EXPECT_EQ(audit.recentEntries(1).at(0).sanitizedSummary,
            "Saved 4 bytes to ~/Downloads/Farview Quillane/pic.png and copied it to the clipboard");

  // A failed copy leaves the file saved.
  clipboardAnswer = false;
  result = sendAll(FileTransferPlan(patterned(4), "doc.pdf", std::nullopt, "C-2", true));
  EXPECT_TRUE(result.completed);
  EXPECT_EQ(result.copiedToClipboard, false);
  EXPECT_EQ(clipboardCalls.at(1), std::make_pair(destination / "doc.pdf", false));

  result = sendAll(FileTransferPlan(patterned(4), "no.txt", std::nullopt, "C-3", false));
  EXPECT_EQ(result.copiedToClipboard, std::nullopt);
  EXPECT_EQ(clipboardCalls.size(), 2u);
}

TEST_F(DownloadsFileReceiverTest, SavedPathsOutsideTheHomeAreShownWhole) {
  TempDir other;
  receiver = DownloadsFileReceiver::make(
      {.downloadsDirectory = other.path() / "Downloads", .homeDirectory = home.path()});
  const auto result = sendAll(FileTransferPlan(patterned(4), "o.bin", std::nullopt, "O-1", true));
  EXPECT_EQ(result.savedPath, (other.path() / "Downloads/Farview Quillane/o.bin").string());
  // Without a clipboard writer nothing is copied.
  EXPECT_EQ(result.copiedToClipboard, false);
}

}  // namespace
}  // namespace quillane
