#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillane {

// A UUID. The canonical text form is upper-case 8-4-4-4-12 hexadecimal digits with hyphens;
// some ids use it lower-cased.
class Uuid {
 public:
  // A fresh version-4 UUID from the system random source.
  static Uuid random();
  // Reads the 36-character text form, digits of either case.
  static std::optional<Uuid> parse(std::string_view text);

  std::string upperText() const;
  std::string lowerText() const;
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

  bool operator==(const Uuid&) const = default;

 private:
  explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace quillane
