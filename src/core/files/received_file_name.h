#pragma once
// How the name a phone offers for a file becomes the name the file is saved under: path parts,
// control and format characters and leading dots removed, length limits applied, and numbered
// variants for names already taken.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "shared/text/date.h"

namespace quillane {

class ReceivedFileName {
 public:
  ReceivedFileName() = delete;

  static constexpr std::size_t kMaxBaseCharacters = 120;
  static constexpr std::size_t kMaxExtensionCharacters = 16;
  // The last numbered variant tried: "name 500.ext".
  static constexpr int kMaxNumber = 500;
  // The longest name a Linux file system takes, in bytes.
  static constexpr std::size_t kMaxNameBytes = 255;

  // The name to save under. Names that leave nothing usable become "From phone " and the time
  // (`now`, ":" written as "-"). The base name is cut on a character boundary so that every
  // numbered variant, up to kMaxNumber, stays within kMaxNameBytes.
  static std::string safe(std::string_view offered, const std::optional<std::string>& mimeType,
                          Date now);

  // Not empty, not "." or "..", no leading ".", neither "/" nor ":".
  static bool isPlain(std::string_view name);

  // The candidate for attempt `number` (from 1): the name itself, then "base 2.ext", "base 3",
  // and so on.
  static std::string numbered(std::string_view name, int number);

  struct Parts {
    std::string base;
    std::string extension;  // without the dot; empty when there is none
  };
  // Splits at the last "." that is not the first character.
  static Parts split(std::string_view name);
};

}  // namespace quillane
