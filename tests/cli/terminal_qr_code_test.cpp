#include "cli/terminal_qr_code.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillane {
namespace {

constexpr std::string_view kColour = "\x1b[30;47m";
constexpr std::string_view kReset = "\x1b[0m";

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// A finder pattern (7 x 7: dark ring, light ring, dark 3 x 3 core) with its top-left module at
// row `top`, column `left`.
bool hasFinderAt(const TerminalQRCode::ModuleGrid& grid, std::size_t top, std::size_t left) {
  for (std::size_t y = 0; y < 7; ++y) {
    for (std::size_t x = 0; x < 7; ++x) {
      const bool ring = y == 0 || y == 6 || x == 0 || x == 6;
      const bool core = y >= 2 && y <= 4 && x >= 2 && x <= 4;
      if (grid[top + y][left + x] != (ring || core)) return false;
    }
  }
  return true;
}

TEST(TerminalQRCodeTest, ModulesAreTheSymbolInsideALightBorder) {
  // 16 bytes fit a version-1 symbol (21 modules) at level L but need version 2 (25) at M.
  const std::string text = "quillane-remote:";
  struct Case {
    std::string level;
    int quietZone;
    std::size_t symbolSize;
  };
  for (const auto& c : std::vector<Case>{{"L", 0, 21}, {"M", 2, 25}, {"H", 4, 29}}) {
    SCOPED_TRACE(c.level);
    const auto grid = TerminalQRCode::modules(text, c.level, c.quietZone);
    ASSERT_TRUE(grid);
    const std::size_t side = c.symbolSize + 2 * static_cast<std::size_t>(c.quietZone);
    ASSERT_EQ(grid->size(), side);
    for (const auto& row : *grid) ASSERT_EQ(row.size(), side);
    const std::size_t q = static_cast<std::size_t>(c.quietZone);
    for (std::size_t i = 0; i < side; ++i) {
      for (std::size_t band = 0; band < q; ++band) {
        EXPECT_FALSE((*grid)[band][i] || (*grid)[side - 1 - band][i] || (*grid)[i][band] ||
                     (*grid)[i][side - 1 - band]);
      }
    }
    const std::size_t far = q + c.symbolSize - 7;
    EXPECT_TRUE(hasFinderAt(*grid, q, q));
    EXPECT_TRUE(hasFinderAt(*grid, q, far));
    EXPECT_TRUE(hasFinderAt(*grid, far, q));
    EXPECT_FALSE(hasFinderAt(*grid, far, far));
  }
}

TEST(TerminalQRCodeTest, UnknownLevelsNegativeBordersAndOversizedTextsGiveNothing) {
  EXPECT_FALSE(TerminalQRCode::modules("x", "m", 2));
  EXPECT_FALSE(TerminalQRCode::modules("x", "", 2));
  EXPECT_FALSE(TerminalQRCode::modules("x", "M", -1));
  // Past the capacity of the largest symbol at level M.
  EXPECT_FALSE(TerminalQRCode::modules(std::string(3000, 'a'), "M", 2));
  EXPECT_FALSE(TerminalQRCode::render(std::string(3000, 'a')));
}

TEST(TerminalQRCodeTest, EachLinePairsTwoRowsInHalfBlocks) {
  // Rows: dark/dark, dark/light, light/dark, light/light per column; then an odd last row.
  const TerminalQRCode::ModuleGrid grid{
      {true, true, false, false},
      {true, false, true, false},
      {true, false, true, false},
  };
  const std::string drawing = TerminalQRCode::draw(grid);
  const auto lines = linesOf(drawing);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(kColour) + "\u2588\u2580\u2584 " + std::string(kReset));
  // The last row has no partner: its lower halves are light.
  EXPECT_EQ(lines[1], std::string(kColour) + "\u2580 \u2580 " + std::string(kReset));
  EXPECT_TRUE(drawing.ends_with("\n"));
  EXPECT_EQ(TerminalQRCode::draw({}), "");
}

TEST(TerminalQRCodeTest, ThePairingLinkDrawingIsLevelMWithATwoModuleBorder) {
  const std::string link =
      "quillane-remote://pair?v=1&relay=wss%3A%2F%2Frelay.example%2Fv1%2Frelay&ch=qlc-"
      "0123456789abcdef0123456789abcdef&sec=" +
      std::string(64, 'a') + "&tok=pair-1&code=ABCD-EFGH&fp=AB&exp=1800000000";
  const auto grid = TerminalQRCode::modules(link, "M", 2);
  ASSERT_TRUE(grid);
  const auto drawing = TerminalQRCode::render(link);
  ASSERT_TRUE(drawing);
  EXPECT_EQ(*drawing, TerminalQRCode::draw(*grid));
  const auto lines = linesOf(*drawing);
  EXPECT_EQ(lines.size(), (grid->size() + 1) / 2);
  // The top line holds only border rows: blank cells on the white background.
  EXPECT_EQ(lines.front(),
            std::string(kColour) + std::string(grid->size(), ' ') + std::string(kReset));
}

}  // namespace
}  // namespace quillane
