#include "core/desktop/untypable_text_error.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace quillane {
namespace {

// "€ (U+20AC)".
std::string named(char32_t character) {
  std::string text(U8_MAX_LENGTH, '\0');
  std::int32_t length = 0;
  UBool failed = false;
  U8_APPEND(reinterpret_cast<std::uint8_t*>(text.data()), length, U8_MAX_LENGTH,
            static_cast<UChar32>(character), failed);
  text.resize(failed ? 0 : static_cast<std::size_t>(length));
  char code[16];
  std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(character));
  return (text.empty() ? "" : text + " (") + code + (text.empty() ? "" : ")");
}

std::string sentence(const std::u32string& characters) {
  std::string names;
  const std::size_t shown = std::min(characters.size(), UntypableTextError::kNamedCharacters);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) names += (i + 1 == shown && shown == characters.size()) ? " or " : ", ";
    names += named(characters[i]);
  }
  if (shown < characters.size()) {
    names += " or " + std::to_string(characters.size() - shown) + " other characters";
  }
  return "Not typed: the desktop types only the characters of its keyboard layout, which has "
         "no " +
         names + ". Nothing of this input was applied.";
}

}  // namespace

UntypableTextError::UntypableTextError(const std::u32string& characters)
    : std::runtime_error(sentence(characters)) {}

}  // namespace quillane
