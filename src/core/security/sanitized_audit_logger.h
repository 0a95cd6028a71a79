#pragma once

// The one audit trail of the daemon. Every security-relevant decision is recorded here as a
// `SanitizedAuditLogEntry`: kept in a bounded in-memory list and, when the logger has a file,
// appended to it as one compact JSON line. The free-text summary is redacted first (pairing
// codes, secrets after secret-bearing options and keys, long base64 runs); the category,
// device id and outcome are stored as given. Senders choose some of these texts (a device id a
// pairing request claims, a token id it names), so each is bounded in bytes before it is kept,
// and the in-memory list is bounded in bytes as well as entries.
//
// Recording never fails and never throws: the entry always reaches the in-memory list. A line
// the file does not take (a full disk, a link in the file's place) is lost, but not silently:
// the first loss of a spell is said through `reportProblem`, and once writing works again a
// line in the file says how many were lost. A line is in the file whole or not at all.
//
// The file is bounded: past kRotateAtBytes it is moved aside to "audit.jsonl.1" (the one before
// to ".2", and so on), the newest kOlderFilesKept of those are kept and the oldest goes.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/records/policy_records.h"
#include "shared/storage/secure_file.h"
#include "shared/text/date.h"

namespace quillane {

class SanitizedAuditLogger {
 public:
  // How many of the most recent entries the in-memory list keeps.
  static constexpr std::size_t kDefaultEntryCapacity = 2000;
  // How many bytes of text the in-memory list keeps at most (the oldest entries go first).
  static constexpr std::size_t kDefaultByteCapacity = 4 * 1024 * 1024;
  // Category, device id and outcome longer than this are cut and marked; no real one comes
  // close.
  static constexpr std::size_t kMaxFieldBytes = 256;
  // Summaries are redacted from at most the first kMaxRedactedBytes bytes and kept to at most
  // kMaxSummaryBytes bytes after redaction; a cut summary ends with the cut mark.
  static constexpr std::size_t kMaxRedactedBytes = 64 * 1024;
  static constexpr std::size_t kMaxSummaryBytes = 8 * 1024;
  // The size at which the file is moved aside, and how many moved-aside files are kept: at
  // most about 12 MiB of audit lines on disk, the newest of them.
  static constexpr std::uint64_t kRotateAtBytes = 4 * 1024 * 1024;
  static constexpr std::size_t kOlderFilesKept = 2;
  // The category and outcome of the line that says how many lines were lost.
  static constexpr std::string_view kLossCategory = "AUDIT_LOG";
  static constexpr std::string_view kLossOutcome = "LINES_LOST";

  // Takes one line about lines that could not be written (standard error, in the daemon).
  using ProblemReport = std::function<void(const std::string&)>;
  struct FileOptions {
    LineFileRotation rotation{kRotateAtBytes, kOlderFilesKept};
    ProblemReport reportProblem;
  };

  // Nothing on disk is touched until the first record. Without a file, entries live in memory
  // only.
  explicit SanitizedAuditLogger(std::optional<std::filesystem::path> logFileURL = std::nullopt,
                                std::size_t entryCapacity = kDefaultEntryCapacity,
                                std::size_t byteCapacity = kDefaultByteCapacity);
  SanitizedAuditLogger(std::optional<std::filesystem::path> logFileURL, std::size_t entryCapacity,
                       std::size_t byteCapacity, FileOptions fileOptions);

  SanitizedAuditLogger(const SanitizedAuditLogger&) = delete;
  SanitizedAuditLogger& operator=(const SanitizedAuditLogger&) = delete;

  // Bounds every text, redacts `summary`, keeps the entry and appends its line to the file
  // (under a lock on the file, so concurrent threads and processes lose no line and never
  // interleave; a new file is 0600 and a new folder 0700). Callers pass upper-case category and
  // outcome words. Thread-safe.
  void record(std::string_view category, std::string_view deviceId, std::string_view outcome,
              std::string_view summary, Date now) noexcept;

  // The redaction rules, applied in order, each to the output of the one before.
  static std::string scrubSecrets(std::string_view text);

  // The last `limit` entries in recording order (all of them when fewer are held).
  std::vector<SanitizedAuditLogEntry> recentEntries(std::size_t limit) const;

  const std::optional<std::filesystem::path>& logFileURL() const { return logFileURL_; }

 private:
  void appendLine(const SanitizedAuditLogEntry& entry) noexcept;

  mutable std::mutex lock_;
  std::deque<SanitizedAuditLogEntry> entries_;
  // The text bytes of `entries_`.
  std::size_t heldBytes_ = 0;
  const std::size_t entryCapacity_;
  const std::size_t byteCapacity_;
  const std::optional<std::filesystem::path> logFileURL_;
  const FileOptions fileOptions_;
  // Lines not written since the file last took one, and whether that spell was said.
  std::uint64_t lostLines_ = 0;
  bool lossSaid_ = false;
};

}  // namespace quillane
