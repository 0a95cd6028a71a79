#include "cli/terminal_qr_code.h"

#include <qrencode.h>

#include <cstddef>
#include <memory>

namespace quillane {

namespace {

std::optional<QRecLevel> correctionLevelOf(std::string_view letter) {
  if (letter == "L") return QR_ECLEVEL_L;
  if (letter == "M") return QR_ECLEVEL_M;
  if (letter == "Q") return QR_ECLEVEL_Q;
  if (letter == "H") return QR_ECLEVEL_H;
  return std::nullopt;
}

struct QRcodeDeleter {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

constexpr std::string_view kBlackOnWhite = "\x1b[30;47m";
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kFullBlock = "\u2588";
constexpr std::string_view kUpperHalf = "\u2580";
constexpr std::string_view kLowerHalf = "\u2584";

}  // namespace

std::optional<TerminalQRCode::ModuleGrid> TerminalQRCode::modules(std::string_view text,
                                                                  std::string_view correctionLevel,
                                                                  int quietZone) {
  const auto level = correctionLevelOf(correctionLevel);
  if (!level || quietZone < 0) return std::nullopt;
  // Byte mode over the exact UTF-8 bytes, smallest version that holds them.
  std::unique_ptr<QRcode, QRcodeDeleter> code(
      QRcode_encodeData(static_cast<int>(text.size()),
                        reinterpret_cast<const unsigned char*>(text.data()), 0, *level));
  if (!code || code->width < 1) return std::nullopt;

  const auto width = static_cast<std::size_t>(code->width);
  const auto border = static_cast<std::size_t>(quietZone);
  ModuleGrid grid(width + 2 * border, std::vector<bool>(width + 2 * border, false));
  for (std::size_t y = 0; y < width; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      // Bit 0 of each byte is the module's colour; the other bits describe its role.
      grid[border + y][border + x] = (code->data[y * width + x] & 1) != 0;
    }
  }
  return grid;
}

std::optional<std::string> TerminalQRCode::render(std::string_view text) {
  auto grid = modules(text, kRenderCorrectionLevel, kRenderQuietZoneModules);
  if (!grid) return std::nullopt;
  return draw(*grid);
}

std::string TerminalQRCode::draw(const ModuleGrid& grid) {
  std::string out;
  for (std::size_t row = 0; row < grid.size(); row += 2) {
    const auto& top = grid[row];
    const std::vector<bool> lightRow(top.size(), false);
    const auto& bottom = row + 1 < grid.size() ? grid[row + 1] : lightRow;
    out += kBlackOnWhite;
    for (std::size_t column = 0; column < top.size(); ++column) {
      const bool lowerDark = column < bottom.size() && bottom[column];
      if (top[column] && lowerDark) {
        out += kFullBlock;
      } else if (top[column]) {
        out += kUpperHalf;
      } else if (lowerDark) {
        out += kLowerHalf;
      } else {
        out += ' ';
      }
    }
    out += kReset;
    out += '\n';
  }
  return out;
}

}  // namespace quillane
