#pragma once

// What one cell of the phone's terminal screen holds: a character (one grapheme cluster), its
// display width and the pen it was written with (colours and attributes).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace quillane {

// A palette colour, a direct colour or the view's default colour.
class TerminalColor {
 public:
  enum class Kind : std::uint8_t { defaultColor, indexed, rgb };

  constexpr TerminalColor() = default;
  static constexpr TerminalColor defaultColor() { return {}; }
  // 0-7 normal, 8-15 bright, 16-255 the extended palette.
  static constexpr TerminalColor indexed(std::uint8_t index) {
    return TerminalColor(Kind::indexed, index, 0, 0);
  }
  static constexpr TerminalColor rgb(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    return TerminalColor(Kind::rgb, red, green, blue);
  }

  constexpr Kind kind() const { return kind_; }
  // The palette index of an indexed colour.
  constexpr std::uint8_t index() const { return first_; }
  constexpr std::uint8_t red() const { return first_; }
  constexpr std::uint8_t green() const { return second_; }
  constexpr std::uint8_t blue() const { return third_; }

  friend constexpr bool operator==(TerminalColor, TerminalColor) = default;

 private:
  constexpr TerminalColor(Kind kind, std::uint8_t first, std::uint8_t second, std::uint8_t third)
      : kind_(kind), first_(first), second_(second), third_(third) {}

  Kind kind_ = Kind::defaultColor;
  std::uint8_t first_ = 0;
  std::uint8_t second_ = 0;
  std::uint8_t third_ = 0;
};

// A set of cell attributes over one byte.
class TerminalCellAttributes {
 public:
  static const TerminalCellAttributes bold;
  static const TerminalCellAttributes dim;
  static const TerminalCellAttributes italic;
  static const TerminalCellAttributes underline;
  static const TerminalCellAttributes blink;
  static const TerminalCellAttributes inverse;
  static const TerminalCellAttributes invisible;
  static const TerminalCellAttributes strikethrough;

  constexpr TerminalCellAttributes() = default;
  constexpr explicit TerminalCellAttributes(std::uint8_t rawValue) : rawValue_(rawValue) {}

  constexpr std::uint8_t rawValue() const { return rawValue_; }
  constexpr bool isEmpty() const { return rawValue_ == 0; }
  constexpr bool contains(TerminalCellAttributes other) const {
    return (rawValue_ & other.rawValue_) == other.rawValue_;
  }
  constexpr void insert(TerminalCellAttributes other) { rawValue_ |= other.rawValue_; }
  constexpr void remove(TerminalCellAttributes other) {
    rawValue_ = static_cast<std::uint8_t>(rawValue_ & ~other.rawValue_);
  }
  friend constexpr TerminalCellAttributes operator|(TerminalCellAttributes a,
                                                    TerminalCellAttributes b) {
    return TerminalCellAttributes(static_cast<std::uint8_t>(a.rawValue_ | b.rawValue_));
  }
  friend constexpr bool operator==(TerminalCellAttributes, TerminalCellAttributes) = default;

 private:
  std::uint8_t rawValue_ = 0;
};

inline constexpr TerminalCellAttributes TerminalCellAttributes::bold{0x01};
inline constexpr TerminalCellAttributes TerminalCellAttributes::dim{0x02};
inline constexpr TerminalCellAttributes TerminalCellAttributes::italic{0x04};
inline constexpr TerminalCellAttributes TerminalCellAttributes::underline{0x08};
inline constexpr TerminalCellAttributes TerminalCellAttributes::blink{0x10};
inline constexpr TerminalCellAttributes TerminalCellAttributes::inverse{0x20};
inline constexpr TerminalCellAttributes TerminalCellAttributes::invisible{0x40};
inline constexpr TerminalCellAttributes TerminalCellAttributes::strikethrough{0x80};

// The colours and attributes of newly written cells; the default pen has both colours default
// and no attributes.
struct TerminalPen {
  TerminalColor foreground;
  TerminalColor background;
  TerminalCellAttributes attributes;

  friend constexpr bool operator==(const TerminalPen&, const TerminalPen&) = default;
};

// One user-perceived character (an extended grapheme cluster: a base character with any marks,
// joiners and selectors attached), kept as UTF-8 inside the cell so that cells are plain values.
// A cluster holds at most `capacity` bytes: marks beyond that are not attached, which keeps the
// screen's memory bounded whatever the host sends.
class TerminalCharacter {
 public:
  static constexpr std::size_t capacity = 31;

  // A space.
  constexpr TerminalCharacter() : bytes_{' '}, size_(1) {}
  // One scalar; a value outside Unicode or a surrogate becomes U+FFFD.
  explicit TerminalCharacter(char32_t scalar) : bytes_{}, size_(0) { append(scalar); }

  std::string_view text() const { return {bytes_, size_}; }
  // Appends one scalar when it fits; false (and unchanged) otherwise. Whether the result is
  // still one grapheme cluster is the caller's concern.
  bool append(char32_t scalar);

  friend bool operator==(const TerminalCharacter&, const TerminalCharacter&) = default;

 private:
  char bytes_[capacity];  // unused bytes stay zero, so that equal characters compare equal
  std::uint8_t size_;
};

inline bool TerminalCharacter::append(char32_t scalar) {
  if (scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) scalar = 0xFFFD;
  const std::size_t length = scalar < 0x80 ? 1 : scalar < 0x800 ? 2 : scalar < 0x10000 ? 3 : 4;
  if (size_ + length > capacity) return false;
  char* out = bytes_ + size_;
  if (length == 1) {
    out[0] = static_cast<char>(scalar);
  } else if (length == 2) {
    out[0] = static_cast<char>(0xC0 | (scalar >> 6));
    out[1] = static_cast<char>(0x80 | (scalar & 0x3F));
  } else if (length == 3) {
    out[0] = static_cast<char>(0xE0 | (scalar >> 12));
    out[1] = static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (scalar & 0x3F));
  } else {
    out[0] = static_cast<char>(0xF0 | (scalar >> 18));
    out[1] = static_cast<char>(0x80 | ((scalar >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (scalar & 0x3F));
  }
  size_ = static_cast<std::uint8_t>(size_ + length);
  return true;
}

// Width 1 is an ordinary cell, width 2 the first half of a wide character, width 0 the second
// half (a space) of the wide character to its left.
struct TerminalCell {
  TerminalCharacter character;
  std::uint8_t width = 1;
  TerminalPen pen;

  friend bool operator==(const TerminalCell&, const TerminalCell&) = default;
};

}  // namespace quillane

template <>
struct std::hash<quillane::TerminalColor> {
  std::size_t operator()(quillane::TerminalColor color) const noexcept {
    return std::hash<std::uint32_t>()(static_cast<std::uint32_t>(color.kind()) << 24 |
                                      static_cast<std::uint32_t>(color.red()) << 16 |
                                      static_cast<std::uint32_t>(color.green()) << 8 |
                                      color.blue());
  }
};

template <>
struct std::hash<quillane::TerminalPen> {
  std::size_t operator()(const quillane::TerminalPen& pen) const noexcept {
    const std::hash<quillane::TerminalColor> color;
    return (color(pen.foreground) * 31 + color(pen.background)) * 31 + pen.attributes.rawValue();
  }
};
