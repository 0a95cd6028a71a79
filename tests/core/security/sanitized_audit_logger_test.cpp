#include "core/security/sanitized_audit_logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "shared/json/json_coding.h"
#include "shared/storage/secure_file.h"
#include "shared/text/unicode_text.h"
#include "shared/text/uuid.h"
#include "test_support/private_tmpfs.h"
#include "test_support/temp_dir.h"

namespace quillane {
namespace {

unsigned modeOf(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

std::vector<std::string> linesOf(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  const auto text = readFileIfExists(path).value_or("");
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    if (end == std::string::npos) {
      ADD_FAILURE() << "last line has no line feed";
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

const Date kWhen = Date::fromSecondsSince1970(1'766'000'000.75);

// A logger over `file` whose problem reports the test reads.
struct ReportingLogger {
  explicit ReportingLogger(const std::filesystem::path& file,
                           LineFileRotation rotation = {SanitizedAuditLogger::kRotateAtBytes,
                                                        SanitizedAuditLogger::kOlderFilesKept})
      : logger(file, SanitizedAuditLogger::kDefaultEntryCapacity,
               SanitizedAuditLogger::kDefaultByteCapacity,
               {.rotation = rotation,
                .reportProblem = [this](const std::string& line) { reports.push_back(line); }}) {}

  std::vector<std::string> reports;
  SanitizedAuditLogger logger;
};

TEST(SanitizedAuditLoggerRedaction, RulesApplyInOrderToTheWholeText) {
  const std::string base64Run40(40, 'A');
  struct Row {
    std::string input;
    std::string expected;
  } rows[] = {
      // Pairing codes: upper-case alphabet only, as a whole word.
      {"code ABCD-EF23 sent", "code [REDACTED_PAIRING_CODE] sent"},
      {"codes ABCD-EF23,WXYZ-2345.", "codes [REDACTED_PAIRING_CODE],[REDACTED_PAIRING_CODE]."},
      {"code abcd-ef23 sent", "code abcd-ef23 sent"},
      {"no I or O: ABCO-EF23 ABCI-EF23", "no I or O: ABCO-EF23 ABCI-EF23"},
      {"no 0 or 1: AB10-EF23", "no 0 or 1: AB10-EF23"},
      {"longer word ABCD-EF234", "longer word ABCD-EF234"},
      // Ids keep their code-shaped inner groups; a code beside an id is still redacted.
      {"Approval 11A8529D-4A9B-49BE-946C-D9A380DCF797 marked",
       "Approval 11A8529D-4A9B-49BE-946C-D9A380DCF797 marked"},
      {"id 399636D1-1CD4-493D-B4D9-4080DDD079D5 code ABCD-EF23",
       "id 399636D1-1CD4-493D-B4D9-4080DDD079D5 code [REDACTED_PAIRING_CODE]"},
      {"not an id: 11A8529D-4A9B-49BE-946C", "not an id: 11A8529D-[REDACTED_PAIRING_CODE]-946C"},
      // Secret-bearing options keep their spelling; the code is redacted first.
      {"run --pair-code ABCD-EF23 now", "run --pair-code [REDACTED] now"},
      {"run --TOKEN \t abc123 now", "run --TOKEN [REDACTED] now"},
      {"--secret s1 --token t2", "--secret [REDACTED] --token [REDACTED]"},
      // Secret-bearing keys: the separator becomes "=", quoted values are left alone.
      {"Token: abc123 rest", "Token=[REDACTED] rest"},
      {"password=hunter2", "password=[REDACTED]"},
      {"relayChannelSecretHex = 00ff00ff", "relayChannelSecretHex=[REDACTED]"},
      {"Authorization: Bearer xyz", "Authorization=[REDACTED] [REDACTED]"},
      {"curl -H 'authorization: basic dXNlcjpwYXNz' x",
       "curl -H 'authorization=[REDACTED] [REDACTED]' x"},
      {"a basic check", "a basic check"},
      {"token: \"abc\"", "token: \"abc\""},
      {"api_key='abc'", "api_key='abc'"},
      {"--secret=abc", "--secret=[REDACTED]"},
      {"secretive words", "secretive words"},
      // Long base64 runs between word boundaries.
      {"key " + std::string(39, 'x') + " end", "key " + std::string(39, 'x') + " end"},
      {"key " + base64Run40 + " end", "key [REDACTED_KEY_MATERIAL] end"},
      {"sig " + base64Run40 + "+/9z== end", "sig [REDACTED_KEY_MATERIAL]== end"},
      // Nothing to redact.
      {"", ""},
      {"git status in ~/projets/café", "git status in ~/projets/café"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(SanitizedAuditLogger::scrubSecrets(row.input), row.expected) << row.input;
  }
}

TEST(SanitizedAuditLoggerRedaction, IsSafeFromManyThreads) {
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&results, i] {
      for (int n = 0; n < 200; ++n) results[i] = SanitizedAuditLogger::scrubSecrets("x ABCD-EF23");
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) EXPECT_EQ(result, "x [REDACTED_PAIRING_CODE]");
}

TEST(SanitizedAuditLogger, RedactsOnlyTheSummary) {
  SanitizedAuditLogger logger;
  logger.record("TOKEN=abc", "ABCD-EF23", "--secret x", "paired with ABCD-EF23", kWhen);
  const auto entries = logger.recentEntries(10);
  ASSERT_EQ(entries.size(), 1u);
  const auto& entry = entries[0];
  EXPECT_EQ(entry.eventCategory, "TOKEN=abc");
  EXPECT_EQ(entry.deviceId, "ABCD-EF23");
  EXPECT_EQ(entry.outcome, "--secret x");
  EXPECT_EQ(entry.sanitizedSummary, "paired with [REDACTED_PAIRING_CODE]");
  EXPECT_EQ(entry.timestamp, kWhen);
  ASSERT_TRUE(Uuid::parse(entry.id));
  EXPECT_EQ(Uuid::parse(entry.id)->upperText(), entry.id);
}

TEST(SanitizedAuditLogger, FirstRecordCreatesPrivateFolderAndFileThenAppends) {
  TempDir dir;
  const auto folder = dir.path() / "config" / "nested";
  const auto file = folder / "audit.jsonl";
  SanitizedAuditLogger logger(file);
  EXPECT_FALSE(std::filesystem::exists(folder));  // nothing is touched before the first record

  logger.record("PAIRING", "phone-1", "PAIRED", "token=abc", kWhen);
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(file), 0600u);
  auto lines = linesOf(file);
  ASSERT_EQ(lines.size(), 1u);
  const auto json = parseJsonText(lines[0]);
  EXPECT_EQ(json.size(), 6u);
  EXPECT_EQ(json.at("timestamp"), "2025-12-17T19:33:20Z");
  EXPECT_EQ(json.at("eventCategory"), "PAIRING");
  EXPECT_EQ(json.at("deviceId"), "phone-1");
  EXPECT_EQ(json.at("outcome"), "PAIRED");
  EXPECT_EQ(json.at("sanitizedSummary"), "token=[REDACTED]");
  EXPECT_EQ(json.at("id"), logger.recentEntries(1)[0].id);

  ::chmod(file.c_str(), 0640);  // an existing file keeps its owner's mode
  logger.record("DEVICE_REVOCATION", "phone-1", "REVOKED", "second", kWhen + 1);
  lines = linesOf(file);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(decodeJsonText<SanitizedAuditLogEntry>(lines[1], DateForm::iso8601).sanitizedSummary,
            "second");
  EXPECT_EQ(modeOf(file), 0640u);
}

TEST(SanitizedAuditLogger, UnwritableLocationStillKeepsTheEntry) {
  TempDir dir;
  writeFileAtomically(dir.path() / "plain-file", "x");
  // A folder cannot be made under a regular file, whoever runs the test.
  SanitizedAuditLogger logger(dir.path() / "plain-file" / "logs" / "audit.jsonl");
  logger.record("PAIRING", "phone-1", "FAILED", "kept in memory", kWhen);
  const auto entries = logger.recentEntries(5);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].sanitizedSummary, "kept in memory");
}

TEST(SanitizedAuditLogger, MemoryKeepsTheMostRecentEntriesAndTheFileKeepsAll) {
  TempDir dir;
  const auto file = dir.path() / "audit.jsonl";
  SanitizedAuditLogger logger(file, 3);
  for (int i = 0; i < 5; ++i) {
    logger.record("C", "d", "O", "entry " + std::to_string(i), kWhen + i);
  }
  auto summaries = [&](std::size_t limit) {
    std::vector<std::string> out;
    for (const auto& entry : logger.recentEntries(limit)) out.push_back(entry.sanitizedSummary);
    return out;
  };
  EXPECT_EQ(summaries(100), (std::vector<std::string>{"entry 2", "entry 3", "entry 4"}));
  EXPECT_EQ(summaries(2), (std::vector<std::string>{"entry 3", "entry 4"}));
  EXPECT_TRUE(summaries(0).empty());
  EXPECT_EQ(linesOf(file).size(), 5u);
}

TEST(SanitizedAuditLogger, SenderChosenTextIsCutAndMarkedBeforeItIsKept) {
  TempDir dir;
  const auto file = dir.path() / "audit.jsonl";
  SanitizedAuditLogger logger(file);
  const std::string huge(4 * 1024 * 1024, 'x');
  // A multi-byte character across the cut is dropped whole.
  const std::string accented = std::string(255, 'e') + "\xC3\xA9" + std::string(10, 'e');
  const std::string hugeToken = "pair-" + std::string(4 * 1024 * 1024, '-');
  logger.record(huge, accented, huge, "Pairing rejected: unknown tokenId " + hugeToken, kWhen);

  const auto entry = logger.recentEntries(1).at(0);
  const std::string mark(kCutTextMark);
  EXPECT_EQ(entry.eventCategory, std::string(256, 'x') + mark);
  EXPECT_EQ(entry.outcome, std::string(256, 'x') + mark);
  EXPECT_EQ(entry.deviceId, std::string(255, 'e') + mark);
  EXPECT_EQ(entry.sanitizedSummary.size(), 8 * 1024 + mark.size());
  EXPECT_TRUE(entry.sanitizedSummary.starts_with("Pairing rejected: unknown tokenId pair---"));
  EXPECT_TRUE(entry.sanitizedSummary.ends_with(mark));

  const auto lines = linesOf(file);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_LT(lines[0].size(), 10u * 1024);
  const auto written = decodeJsonText<SanitizedAuditLogEntry>(lines[0], DateForm::iso8601);
  EXPECT_EQ(written.deviceId, entry.deviceId);
  EXPECT_EQ(written.sanitizedSummary, entry.sanitizedSummary);

  // Text within the bounds is kept as it came.
  logger.record("PAIRING", std::string(256, 'd'), "OK", std::string(8 * 1024, '-'), kWhen);
  EXPECT_EQ(logger.recentEntries(1).at(0).deviceId, std::string(256, 'd'));
  EXPECT_EQ(logger.recentEntries(1).at(0).sanitizedSummary, std::string(8 * 1024, '-'));
}

TEST(SanitizedAuditLogger, SecretsAreRedactedBeforeALongSummaryIsCut) {
  SanitizedAuditLogger logger;
  const std::string key(100, 'K');
  logger.record("C", "d", "O", std::string(8 * 1024 - 10, ' ') + key, kWhen);
  const std::string summary = logger.recentEntries(1).at(0).sanitizedSummary;
  EXPECT_EQ(summary.find('K'), std::string::npos);
  EXPECT_TRUE(summary.ends_with(kCutTextMark));
}

TEST(SanitizedAuditLogger, MemoryIsBoundedInBytesAsWellAsEntries) {
  SanitizedAuditLogger logger(std::nullopt, 1000, 64 * 1024);
  for (int i = 0; i < 100; ++i) {
    logger.record("C", "d", "O", std::to_string(i) + std::string(8000, ' '), kWhen);
  }
  const auto entries = logger.recentEntries(1000);
  ASSERT_GE(entries.size(), 5u);
  EXPECT_LE(entries.size(), 8u);
  EXPECT_TRUE(entries.back().sanitizedSummary.starts_with("99 "));
  // The newest entry is kept even when it alone is larger than the bound.
  SanitizedAuditLogger tiny(std::nullopt, 10, 16);
  tiny.record("C", "d", "O", "larger than sixteen bytes", kWhen);
  EXPECT_EQ(tiny.recentEntries(10).size(), 1u);
}

// Pairing-code-shaped groups inside ids are kept: each match is decided against the id spans in
// one pass, so even a megabyte of ids is redacted quickly (the time is measured in the
// benchmarks).
TEST(SanitizedAuditLoggerRedaction, ManyIdsWithCodeShapedGroupsAreKeptWhole) {
  const std::string id = "11A8529D-4A9B-49BE-946C-D9A380DCF797";
  std::string text;
  while (text.size() < 1024 * 1024) text += id + " ABCD-EF23 ";
  const std::string scrubbed = SanitizedAuditLogger::scrubSecrets(text);
  EXPECT_EQ(scrubbed.find("ABCD-EF23"), std::string::npos);
  std::size_t ids = 0;
  for (auto at = scrubbed.find(id); at != std::string::npos; at = scrubbed.find(id, at + 1)) ++ids;
  EXPECT_EQ(ids, text.size() / (id.size() + 11));
}

// Loggers that share nothing but the path stand for separate processes: no line may be lost,
// not even when several of them find no file and create it at the same moment.
TEST(SanitizedAuditLogger, ConcurrentWritersOnOneFileLoseNoLine) {
  TempDir dir;
  const auto file = dir.path() / "fresh" / "audit.jsonl";
  constexpr int kWriters = 6;
  constexpr int kLinesEach = 150;
  SanitizedAuditLogger shared(file);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      SanitizedAuditLogger own(file);
      auto& logger = w % 2 == 0 ? own : shared;
      for (int i = 0; i < kLinesEach; ++i) {
        logger.record("LOAD", "writer-" + std::to_string(w), "OK", std::to_string(i), kWhen);
      }
    });
  }
  for (auto& thread : threads) thread.join();

  const auto lines = linesOf(file);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kWriters * kLinesEach));
  std::vector<int> perWriter(kWriters, 0);
  for (const auto& line : lines) {
    const auto entry = decodeJsonText<SanitizedAuditLogEntry>(line, DateForm::iso8601);
    ++perWriter.at(std::stoi(entry.deviceId.substr(7)));
  }
  for (int count : perWriter) EXPECT_EQ(count, kLinesEach);
  EXPECT_EQ(modeOf(file), 0600u);
}

// A disk that fills up: the lines it cannot take are lost whole, never as a piece that the
// next line would be joined to; the loss is said once, and counted in the file once it takes
// lines again.
TEST(SanitizedAuditLogger, OnAFullDiskLinesAreWholeAndTheLossIsSaidOnceThenCounted) {
  PrivateTmpfs disk(16 * 1024);
  if (!disk.why().empty()) GTEST_SKIP() << disk.why();
  // All but the last page of the disk: the log gets one page, and a line crosses its end.
  const auto filler = disk.path() / "filler";
  writeFileAtomically(filler, std::string(12 * 1024, 'f'));
  const auto file = disk.path() / "audit.jsonl";
  ReportingLogger audit(file);

  constexpr int kRecords = 50;
  for (int i = 0; i < kRecords; ++i) {
    audit.logger.record("PAIRING", "phone-1", "REJECTED", "attempt " + std::to_string(i), kWhen);
  }
  auto lines = linesOf(file);
  const auto written = lines.size();
  ASSERT_GT(written, 0u);
  ASSERT_LT(written, static_cast<std::size_t>(kRecords));
  for (std::size_t i = 0; i < written; ++i) {
    EXPECT_EQ(decodeJsonText<SanitizedAuditLogEntry>(lines[i], DateForm::iso8601).sanitizedSummary,
              "attempt " + std::to_string(i));
  }
  ASSERT_EQ(audit.reports.size(), 1u);
  EXPECT_NE(audit.reports[0].find(file.string() + ": No space left on device"), std::string::npos)
      << audit.reports[0];
  EXPECT_EQ(audit.logger.recentEntries(100).size(), static_cast<std::size_t>(kRecords));

  std::filesystem::remove(filler);
  audit.logger.record("PAIRING", "phone-1", "PAIRED", "after", kWhen + 1);
  lines = linesOf(file);
  ASSERT_EQ(lines.size(), written + 2);
  const auto loss = decodeJsonText<SanitizedAuditLogEntry>(lines[written], DateForm::iso8601);
  EXPECT_EQ(loss.eventCategory, SanitizedAuditLogger::kLossCategory);
  EXPECT_EQ(loss.outcome, SanitizedAuditLogger::kLossOutcome);
  EXPECT_TRUE(
      loss.sanitizedSummary.starts_with(std::to_string(kRecords - written) + " audit lines"))
      << loss.sanitizedSummary;
  const auto after = decodeJsonText<SanitizedAuditLogEntry>(lines.back(), DateForm::iso8601);
  EXPECT_EQ(after.sanitizedSummary, "after");
  EXPECT_EQ(loss.timestamp, after.timestamp);
  EXPECT_EQ(audit.reports.size(), 1u);
}

// A link planted in place of the log, to a file elsewhere or to nothing, is never written
// through: the line is lost and the owner is told why.
TEST(SanitizedAuditLogger, ALinkInPlaceOfTheLogIsNotFollowed) {
  for (const bool targetExists : {true, false}) {
    SCOPED_TRACE(targetExists ? "link to a file" : "dangling link");
    TempDir dir;
    const auto elsewhere = dir.path() / "elsewhere";
    if (targetExists) writeFileAtomically(elsewhere, "owner's file\n");
    const auto file = dir.path() / "audit.jsonl";
    std::filesystem::create_symlink(elsewhere, file);
    ReportingLogger audit(file);

    audit.logger.record("PAIRING", "phone-1", "PAIRED", "kept in memory", kWhen);
    EXPECT_EQ(readFileIfExists(elsewhere),
              targetExists ? std::optional<std::string>("owner's file\n") : std::nullopt);
    EXPECT_TRUE(std::filesystem::is_symlink(file));
    ASSERT_EQ(audit.reports.size(), 1u);
    EXPECT_NE(audit.reports[0].find(file.string() + " (a symbolic link stands in its place"),
              std::string::npos)
        << audit.reports[0];
    EXPECT_EQ(audit.logger.recentEntries(1).size(), 1u);
  }
}

TEST(SanitizedAuditLogger, TheFileIsMovedAsideAtItsBoundKeepingTheNewest) {
  TempDir dir;
  const auto file = dir.path() / "audit.jsonl";
  constexpr std::uint64_t kBound = 2000;
  ReportingLogger audit(file, {.rotateAtBytes = kBound, .olderFilesKept = 2});
  constexpr int kRecords = 60;
  for (int i = 0; i < kRecords; ++i) {
    audit.logger.record("C", "d", "O", "entry " + std::to_string(i), kWhen);
  }
  const auto older = [&](int number) {
    auto path = file;
    path += "." + std::to_string(number);
    return path;
  };
  EXPECT_FALSE(std::filesystem::exists(older(3)));
  std::vector<std::string> kept;
  for (const auto& path : {older(2), older(1), file}) {
    EXPECT_LE(std::filesystem::file_size(path), kBound) << path;
    EXPECT_EQ(modeOf(path), 0600u) << path;
    for (const auto& line : linesOf(path)) {
      kept.push_back(
          decodeJsonText<SanitizedAuditLogEntry>(line, DateForm::iso8601).sanitizedSummary);
    }
  }
  // The newest lines, in order, with none missing between them.
  ASSERT_GT(kept.size(), 10u);
  ASSERT_LT(kept.size(), static_cast<std::size_t>(kRecords));
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i], "entry " + std::to_string(kRecords - kept.size() + i));
  }
  EXPECT_TRUE(audit.reports.empty());
}

}  // namespace
}  // namespace quillane
