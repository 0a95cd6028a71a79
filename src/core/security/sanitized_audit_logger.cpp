#include "core/security/sanitized_audit_logger.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "shared/json/json_coding.h"
#include "shared/storage/secure_file.h"
#include "shared/text/unicode_text.h"
#include "shared/text/uuid.h"

namespace quillane {
namespace {

struct RedactionRuleText {
  const char* pattern;
  const char* replacement;
  // Matches lying wholly inside a match of this pattern stay as they are.
  const char* unlessInside = nullptr;
};

// Upper- or lower-case UUIDs: device, approval and entry ids that summaries name. Two of their
// inner groups often look like a pairing code, and an id cut in half is no use in an audit log.
constexpr const char* kUuidPattern = R"(\b[0-9A-Fa-f]{8}(?:-[0-9A-Fa-f]{4}){3}-[0-9A-Fa-f]{12}\b)";

// ICU regular expressions, compiled without options; "$1" in a replacement is the first group.
constexpr std::array<RedactionRuleText, 5> kRedactionRules{{
    // Pairing codes: two groups of four from the code alphabet (2-9, A-Z without I and O).
    {R"(\b[2-9A-HJ-NP-Z]{4}-[2-9A-HJ-NP-Z]{4}\b)", "[REDACTED_PAIRING_CODE]", kUuidPattern},
    // The word after a secret-bearing option.
    {R"((?i)(--pair-code|--secret|--token)\s+\S+)", "$1 [REDACTED]"},
    // The credential after an HTTP authorization scheme ("Authorization: Bearer TOKEN"): the
    // key rule below stops at the scheme word and would leave the token itself in the log.
    {R"((?i)\b(bearer|authorization\s*[:=]\s*basic)\s+[^\s"']+)", "$1 [REDACTED]"},
    // The value after a secret-bearing key; the separator always becomes "=".
    {R"((?i)(password|passwd|secret|private_key|privatekey|token|bearer|authorization|api_key|apikey|onetimecode|pairingkeyhex|relaychannelsecrethex)\s*[:=]\s*[^\s"']+)",
     "$1=[REDACTED]"},
    // Long base64 runs: key material, signatures, secrets.
    {R"(\b[A-Za-z0-9+/]{40,}={0,2}\b)", "[REDACTED_KEY_MATERIAL]"},
}};

std::unique_ptr<icu::RegexPattern> compile(const char* pattern) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError{};
  std::unique_ptr<icu::RegexPattern> compiled(
      icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, parseError, status));
  if (U_FAILURE(status)) return nullptr;
  return compiled;
}

struct CompiledRule {
  std::unique_ptr<icu::RegexPattern> pattern;
  icu::UnicodeString replacement;
  std::unique_ptr<icu::RegexPattern> unlessInside;
};

// Compiled once; a RegexPattern is immutable and may hand out matchers to any thread.
// Never destroyed: a thread still recording while the process exits finds the rules intact.
const std::vector<CompiledRule>& compiledRules() {
  static const auto* rules = new std::vector<CompiledRule>([] {
    std::vector<CompiledRule> out;
    for (const auto& rule : kRedactionRules) {
      auto pattern = compile(rule.pattern);
      if (!pattern) continue;  // a rule that does not compile is skipped
      out.push_back({std::move(pattern), icu::UnicodeString::fromUTF8(rule.replacement),
                     rule.unlessInside ? compile(rule.unlessInside) : nullptr});
    }
    return out;
  }());
  return *rules;
}

// Start and end of every match of `pattern` in `text`.
std::vector<std::pair<int32_t, int32_t>> spansOf(const icu::RegexPattern& pattern,
                                                 const icu::UnicodeString& text) {
  std::vector<std::pair<int32_t, int32_t>> spans;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(text, status));
  if (U_FAILURE(status)) return spans;
  while (matcher->find()) {
    spans.emplace_back(matcher->start(status), matcher->end(status));
  }
  return spans;
}

// Every non-overlapping match replaced; absent when nothing matched (or ICU failed).
std::optional<icu::UnicodeString> applied(const CompiledRule& rule,
                                          const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(rule.pattern->matcher(text, status));
  if (U_FAILURE(status) || !matcher->find()) return std::nullopt;
  matcher->reset();
  if (!rule.unlessInside) {
    icu::UnicodeString out = matcher->replaceAll(rule.replacement, status);
    if (U_FAILURE(status)) return std::nullopt;
    return out;
  }
  // Both the kept spans and the matches come in text order without overlaps, so one pass over
  // each decides: a span ending before a match ends cannot hold it nor any later match, and
  // the first span that ends at or after the match holds it exactly when it starts no later.
  const auto kept = spansOf(*rule.unlessInside, text);
  auto span = kept.begin();
  icu::UnicodeString out;
  while (matcher->find()) {
    const int32_t start = matcher->start(status);
    const int32_t end = matcher->end(status);
    while (span != kept.end() && span->second < end) ++span;
    const bool inside = span != kept.end() && span->first <= start;
    // A skipped match is copied with the text before the next replacement.
    if (!inside) matcher->appendReplacement(out, rule.replacement, status);
  }
  matcher->appendTail(out);
  if (U_FAILURE(status)) return std::nullopt;
  return out;
}

// What an entry holds beyond its fixed size.
std::size_t textBytes(const SanitizedAuditLogEntry& entry) {
  return sizeof(SanitizedAuditLogEntry) + entry.id.size() + entry.eventCategory.size() +
         entry.deviceId.size() + entry.outcome.size() + entry.sanitizedSummary.size();
}

}  // namespace

SanitizedAuditLogger::SanitizedAuditLogger(std::optional<std::filesystem::path> logFileURL,
                                           std::size_t entryCapacity, std::size_t byteCapacity)
    : SanitizedAuditLogger(std::move(logFileURL), entryCapacity, byteCapacity, FileOptions{}) {}

SanitizedAuditLogger::SanitizedAuditLogger(std::optional<std::filesystem::path> logFileURL,
                                           std::size_t entryCapacity, std::size_t byteCapacity,
                                           FileOptions fileOptions)
    : entryCapacity_(std::max<std::size_t>(entryCapacity, 1)),
      byteCapacity_(byteCapacity),
      logFileURL_(std::move(logFileURL)),
      fileOptions_(std::move(fileOptions)) {}

std::string SanitizedAuditLogger::scrubSecrets(std::string_view text) {
  icu::UnicodeString current = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  bool changed = false;
  for (const auto& rule : compiledRules()) {
    if (auto replaced = applied(rule, current)) {
      current = std::move(*replaced);
      changed = true;
    }
  }
  // A text that no rule touches comes back byte for byte.
  if (!changed) return std::string(text);
  std::string out;
  current.toUTF8String(out);
  return out;
}

void SanitizedAuditLogger::record(std::string_view category, std::string_view deviceId,
                                  std::string_view outcome, std::string_view summary,
                                  Date now) noexcept {
  try {
    // Only the head of a very long summary is redacted (redaction is linear, but there is no
    // use in scanning megabytes that are cut away below); the cut is made after redaction so
    // that no secret is kept half.
    const std::string redacted = scrubSecrets(boundedSenderText(summary, kMaxRedactedBytes));
    SanitizedAuditLogEntry entry{
        .id = Uuid::random().upperText(),
        .timestamp = now,
        .eventCategory = boundedSenderText(category, kMaxFieldBytes),
        .deviceId = boundedSenderText(deviceId, kMaxFieldBytes),
        .outcome = boundedSenderText(outcome, kMaxFieldBytes),
        .sanitizedSummary = boundedSenderText(redacted, kMaxSummaryBytes),
    };
    std::lock_guard guard(lock_);
    heldBytes_ += textBytes(entry);
    entries_.push_back(entry);
    while (entries_.size() > 1 &&
           (entries_.size() > entryCapacity_ || heldBytes_ > byteCapacity_)) {
      heldBytes_ -= textBytes(entries_.front());
      entries_.pop_front();
    }
    // Writing under the lock keeps this process's lines in recording order.
    if (logFileURL_) appendLine(entry);
  } catch (...) {
    // Recording never reaches the caller with a problem (memory, the random source).
  }
}

void SanitizedAuditLogger::appendLine(const SanitizedAuditLogEntry& entry) noexcept {
  const auto& path = *logFileURL_;
  try {
    if (path.has_parent_path()) ensureDirectory(path.parent_path(), 0700);
  } catch (...) {
    // The folder may exist already or be out of reach; the write below tells.
  }
  try {
    if (lostLines_ > 0) {
      const SanitizedAuditLogEntry loss{
          .id = Uuid::random().upperText(),
          .timestamp = entry.timestamp,
          .eventCategory = std::string(kLossCategory),
          .outcome = std::string(kLossOutcome),
          .sanitizedSummary = std::to_string(lostLines_) +
                              " audit lines before this one could not be written and are lost",
      };
      appendToFile(path, encodeJsonText(loss, DateForm::iso8601) + "\n", fileOptions_.rotation);
      lostLines_ = 0;
    }
    appendToFile(path, encodeJsonText(entry, DateForm::iso8601) + "\n", fileOptions_.rotation);
    // Writing works: the next loss starts a new spell and is said again.
    lossSaid_ = false;
  } catch (...) {
    ++lostLines_;
    if (lossSaid_ || !fileOptions_.reportProblem) return;
    lossSaid_ = true;
    try {
      std::string reason = "unknown error";
      try {
        throw;
      } catch (const std::exception& error) {
        reason = error.what();
      }
      fileOptions_.reportProblem("Audit lines are being lost: " + reason +
                                 ". A line in the log will say how many once it can be written.");
    } catch (...) {
    }
  }
}

std::vector<SanitizedAuditLogEntry> SanitizedAuditLogger::recentEntries(std::size_t limit) const {
  std::lock_guard guard(lock_);
  const std::size_t count = std::min(limit, entries_.size());
  return {entries_.end() - static_cast<std::ptrdiff_t>(count), entries_.end()};
}

}  // namespace quillane
