#include "core/services/tmux_pty_controller.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>

#include "shared/text/unicode_text.h"

namespace quillane {

namespace {

constexpr std::size_t kMaxSessionNameCharacters = 32;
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
  std::string out;
  kept.toUTF8String(out);
  return firstGraphemeClusters(out, kMaxSessionNameCharacters);
}

}  // namespace quillane
