#include "core/services/tmux_pty_controller.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <memory>

namespace quillane {

namespace {

constexpr std::int32_t kMaxSessionNameCharacters = 32;
constexpr std::string_view kFallbackSessionName = "ql-main";

bool keepsCodePoint(UChar32 c) {
  if (c == '-' || c == '_') return true;
  return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

}  // namespace

std::string TmuxPTYController::sanitizeSessionName(std::string_view name) {
  icu::UnicodeString kept;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto length = static_cast<std::int32_t>(name.size());
  for (std::int32_t offset = 0; offset < length;) {
    UChar32 c;
    U8_NEXT(bytes, offset, length, c);
    if (c >= 0 && keepsCodePoint(c)) kept.append(c);
  }
  if (kept.isEmpty()) return std::string(kFallbackSessionName);

  // Cut after the first 32 user-perceived characters (grapheme clusters).
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_SUCCESS(status)) {
    characters->setText(kept);
    std::int32_t end = characters->first();
    for (std::int32_t count = 0; count < kMaxSessionNameCharacters; ++count) {
      const std::int32_t next = characters->next();
      if (next == icu::BreakIterator::DONE) break;
      end = next;
    }
    kept.truncate(end);
  } else {
    // Without the break rules fall back to code points.
    kept.truncate(kept.moveIndex32(0, kMaxSessionNameCharacters));
  }
  std::string out;
  kept.toUTF8String(out);
  return out;
}

}  // namespace quillane
