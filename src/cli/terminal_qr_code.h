#pragma once
// QR codes drawn with block characters, so the owner can scan a pairing link with the phone
// straight from the console. Each text line carries two module rows: the upper and lower half
// of a character cell, dark on a forced white background.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillane {

class TerminalQRCode {
 public:
  // Rows of modules, each row as long as the others; true is dark. Row 0 is the top row.
  using ModuleGrid = std::vector<std::vector<bool>>;

  // The error-correction level and the light border of `render`.
  static constexpr std::string_view kRenderCorrectionLevel = "M";
  static constexpr int kRenderQuietZoneModules = 2;

  TerminalQRCode() = delete;

  // The symbol for the text's UTF-8 bytes at the correction level "L", "M", "Q" or "H",
  // surrounded by a light border of `quietZone` modules on every side. Absent for another
  // level, a negative border, or a text too long for any symbol.
  static std::optional<ModuleGrid> modules(std::string_view text, std::string_view correctionLevel,
                                           int quietZone);

  // The whole drawing at level "M" with a two-module border, every line starting with the
  // black-on-white colour sequence and ending with the reset sequence and a newline. Absent
  // when no symbol can be made.
  static std::optional<std::string> render(std::string_view text);

  // The drawing of a grid as `render` draws it; an odd last row is paired with a light one.
  static std::string draw(const ModuleGrid& grid);
};

}  // namespace quillane
