#pragma once
// The refusal of an input event whose text has characters the desktop cannot type (a desktop
// that types only the characters of its keyboard layout): nothing of the event is applied, and
// its sentence names the characters, each with its code point.
#include <cstddef>
#include <stdexcept>
#include <string>

namespace quillane {

class UntypableTextError : public std::runtime_error {
 public:
  // `characters`: each untypable character once, in the order the text has them.
  explicit UntypableTextError(const std::u32string& characters);

  // The most characters the sentence names; it counts the rest.
  static constexpr std::size_t kNamedCharacters = 10;
};

}  // namespace quillane
