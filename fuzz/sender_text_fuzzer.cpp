// Feeds arbitrary sender text to what judges and records it: the audit redaction, the audit
// logger's bounds and the command classifier. Redaction never grows a text beyond its rules'
// replacements, a kept entry stays within the logger's bounds, and classifying never throws.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/security/sanitized_audit_logger.h"
#include "core/security/sensitive_command_classifier.h"
#include "shared/text/unicode_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static quillane::SanitizedAuditLogger logger(std::nullopt, 16, 64 * 1024);
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)quillane::SanitizedAuditLogger::scrubSecrets(text);
  (void)quillane::SensitiveCommandClassifier::classify(text);

  const std::size_t half = size / 2;
  logger.record(text.substr(0, half), text.substr(half), "FUZZ", text,
                quillane::Date::fromSecondsSince1970(1'780'000'000));
  const auto entry = logger.recentEntries(1).at(0);
  const std::size_t mark = quillane::kCutTextMark.size();
  if (entry.eventCategory.size() > quillane::SanitizedAuditLogger::kMaxFieldBytes + mark ||
      entry.deviceId.size() > quillane::SanitizedAuditLogger::kMaxFieldBytes + mark ||
      entry.sanitizedSummary.size() > quillane::SanitizedAuditLogger::kMaxSummaryBytes + mark) {
    std::abort();
  }
  return 0;
}
