#include "core/security/sanitized_audit_logger.h"

#include <sys/stat.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <memory>
#include <system_error>

#include "core/storage/secure_file.h"
#include "shared/json/json_coding.h"
#include "shared/text/uuid.h"

namespace quillane {
namespace {

struct RedactionRuleText {
  const char* pattern;
  const char* replacement;
};

// ICU regular expressions, compiled without options; "$1" in a replacement is the first group.
constexpr std::array<RedactionRuleText, 4> kRedactionRules{{
    // Pairing codes: two groups of four from the code alphabet (2-9, A-Z without I and O).
    {R"(\b[2-9A-HJ-NP-Z]{4}-[2-9A-HJ-NP-Z]{4}\b)", "[REDACTED_PAIRING_CODE]"},
    // The word after a secret-bearing option.
    {R"((?i)(--pair-code|--secret|--token)\s+\S+)", "$1 [REDACTED]"},
    // The value after a secret-bearing key; the separator always becomes "=".
    {R"((?i)(password|passwd|secret|private_key|privatekey|token|bearer|authorization|api_key|apikey|onetimecode|pairingkeyhex|relaychannelsecrethex)\s*[:=]\s*[^\s"']+)",
     "$1=[REDACTED]"},
    // Long base64 runs: key material, signatures, secrets.
    {R"(\b[A-Za-z0-9+/]{40,}={0,2}\b)", "[REDACTED_KEY_MATERIAL]"},
}};

struct CompiledRule {
  std::unique_ptr<icu::RegexPattern> pattern;
  icu::UnicodeString replacement;
};

// Compiled once; a RegexPattern is immutable and may hand out matchers to any thread.
const std::vector<CompiledRule>& compiledRules() {
  static const std::vector<CompiledRule> rules = [] {
    std::vector<CompiledRule> out;
    for (const auto& rule : kRedactionRules) {
      UErrorCode status = U_ZERO_ERROR;
      UParseError parseError{};
      std::unique_ptr<icu::RegexPattern> pattern(icu::RegexPattern::compile(
          icu::UnicodeString::fromUTF8(rule.pattern), 0, parseError, status));
      if (U_FAILURE(status) || !pattern) continue;  // a rule that does not compile is skipped
      out.push_back({std::move(pattern), icu::UnicodeString::fromUTF8(rule.replacement)});
    }
    return out;
  }();
  return rules;
}

}  // namespace

SanitizedAuditLogger::SanitizedAuditLogger(std::optional<std::filesystem::path> logFileURL,
                                           std::size_t entryCapacity)
    : entryCapacity_(std::max<std::size_t>(entryCapacity, 1)), logFileURL_(std::move(logFileURL)) {}

std::string SanitizedAuditLogger::scrubSecrets(std::string_view text) {
  icu::UnicodeString current = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  bool changed = false;
  for (const auto& rule : compiledRules()) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(rule.pattern->matcher(current, status));
    if (U_FAILURE(status)) continue;
    if (!matcher->find()) continue;
    matcher->reset();
    icu::UnicodeString replaced = matcher->replaceAll(rule.replacement, status);
    if (U_FAILURE(status)) continue;
    matcher.reset();  // it refers to `current`
    current = std::move(replaced);
    changed = true;
  }
  if (!changed) return std::string(text);
  std::string out;
  current.toUTF8String(out);
  return out;
}

void SanitizedAuditLogger::record(std::string_view category, std::string_view deviceId,
                                  std::string_view outcome, std::string_view summary,
                                  Date now) noexcept {
  try {
    SanitizedAuditLogEntry entry{
        .id = Uuid::random().upperText(),
        .timestamp = now,
        .eventCategory = std::string(category),
        .deviceId = std::string(deviceId),
        .outcome = std::string(outcome),
        .sanitizedSummary = scrubSecrets(summary),
    };
    std::lock_guard guard(lock_);
    entries_.push_back(entry);
    while (entries_.size() > entryCapacity_) entries_.pop_front();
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
  std::string line;
  try {
    line = encodeJsonText(entry, DateForm::iso8601);
    line.push_back('\n');
  } catch (...) {
    return;
  }
  std::error_code error;
  const bool existed = std::filesystem::exists(path, error);
  try {
    // One O_APPEND write per line: concurrent writers, in this process or another, each land
    // whole at the end, and a file that two of them create at once keeps both lines.
    appendToFile(path, line);
  } catch (...) {
  }
  // A file this call may have made is narrowed to 0600 whatever the umask did; an existing
  // file keeps the mode its owner gave it.
  if (!existed) ::chmod(path.c_str(), 0600);
}

std::vector<SanitizedAuditLogEntry> SanitizedAuditLogger::recentEntries(std::size_t limit) const {
  std::lock_guard guard(lock_);
  const std::size_t count = std::min(limit, entries_.size());
  return {entries_.end() - static_cast<std::ptrdiff_t>(count), entries_.end()};
}

}  // namespace quillane
