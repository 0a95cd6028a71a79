// The screen model: creation, screen text, resizing, scrollback, display widths and wide
// characters.

#include "phone/terminal/terminal_emulator.h"

#include <gtest/gtest.h>

#include <string>

#include "phone/terminal/terminal_test_text.h"

namespace quillane {
namespace {

std::string rowText(const TerminalEmulator::Row& row) {
  std::string text;
  for (const TerminalCell& cell : row) {
    if (cell.width != 0) text += cell.character.text();
  }
  return text.substr(0, text.find_last_not_of(' ') + 1);
}

TEST(TerminalEmulator, SizesBelowTwoBecomeTwo) {
  for (auto [columns, rows] : {std::pair{0, 0}, {1, 1}, {-5, 3}, {3, -1}}) {
    TerminalEmulator terminal(columns, rows);
    EXPECT_EQ(terminal.columns(), std::max(columns, 2));
    EXPECT_EQ(terminal.rows(), std::max(rows, 2));
    EXPECT_EQ(terminal.screenText(),
              std::string(static_cast<std::size_t>(terminal.rows() - 1), '\n'));
  }
}

TEST(TerminalEmulator, StartsBlankWithTheDocumentedState) {
  TerminalEmulator terminal(80, 24);
  EXPECT_EQ(terminal.cursorX(), 0);
  EXPECT_EQ(terminal.cursorY(), 0);
  EXPECT_TRUE(terminal.cursorVisible());
  EXPECT_FALSE(terminal.applicationCursorKeys());
  EXPECT_FALSE(terminal.bracketedPasteMode());
  EXPECT_FALSE(terminal.isAlternateScreen());
  EXPECT_EQ(terminal.title(), "");
  EXPECT_EQ(terminal.revision(), 0u);
  EXPECT_TRUE(terminal.scrollback().empty());
  EXPECT_EQ(terminal.maxScrollbackLines(), 1000);
  EXPECT_EQ(terminal.cell(79, 23), TerminalCell{});
  EXPECT_EQ(terminal.cell(0, 0).character.text(), " ");
}

TEST(TerminalEmulator, DefaultTabStopsAreEveryEighthColumnButNotColumnZero) {
  TerminalEmulator terminal(80, 2);
  std::vector<int> stops;
  for (int i = 0; i < 11; ++i) {
    terminal.feed("\t");
    stops.push_back(terminal.cursorX());
  }
  EXPECT_EQ(stops, (std::vector<int>{8, 16, 24, 32, 40, 48, 56, 64, 72, 79, 79}));
}

TEST(TerminalEmulator, ScreenTextDropsTrailingSpacesOnlyAndKeepsEmptyRows) {
  TerminalEmulator terminal(10, 3);
  EXPECT_EQ(terminal.screenText(), "\n\n");
  terminal.feed("ab   \r\n\u00A0 \u00A0  ");
  EXPECT_EQ(terminal.screenText(), "ab\n\u00A0 \u00A0\n");
}

TEST(TerminalEmulator, AWideCharacterTakesTwoCellsAndAppearsOnce) {
  TerminalEmulator terminal(10, 2);
  terminal.feed("abc中d");
  EXPECT_EQ(terminal.screenText(), "abc中d\n");
  EXPECT_EQ(terminal.cell(3, 0).width, 2);
  EXPECT_EQ(terminal.cell(3, 0).character.text(), "中");
  EXPECT_EQ(terminal.cell(4, 0).width, 0);
  EXPECT_EQ(terminal.cell(4, 0).character.text(), " ");
  EXPECT_EQ(terminal.cursorX(), 6);
}

TEST(TerminalEmulator, OverwritingEitherHalfOfAWideCharacterBlanksTheOtherHalf) {
  TerminalEmulator terminal(10, 2);
  terminal.feed("中文" + csi("1;2H") + "x");  // over the continuation of 中
  EXPECT_EQ(terminal.screenText(), " x文\n");
  EXPECT_EQ(terminal.cell(0, 0).width, 1);
  terminal.feed(csi("1;3H") + "y");  // over the first half of 文
  EXPECT_EQ(terminal.screenText(), " xy\n");
  EXPECT_EQ(terminal.cell(3, 0).width, 1);
}

TEST(TerminalEmulator, RevisionCountsFeedsAndSizeChanges) {
  TerminalEmulator terminal(10, 4);
  terminal.feed("");
  terminal.feed("abc");
  EXPECT_EQ(terminal.revision(), 2u);
  terminal.resize(10, 4);
  terminal.resize(1, 4);  // raised to 2
  terminal.resize(2, 4);  // the same size after raising
  EXPECT_EQ(terminal.revision(), 3u);
  EXPECT_EQ(terminal.columns(), 2);
}

TEST(TerminalEmulator, ShrinkingKeepsTheCursorRowAndSendsTheRowsAboveToTheScrollback) {
  TerminalEmulator terminal(20, 24);
  numberRows(terminal);  // cursor on row 23
  terminal.resize(20, 10);
  EXPECT_EQ(terminal.cursorY(), 9);
  ASSERT_EQ(terminal.scrollback().size(), 14u);
  EXPECT_EQ(rowText(terminal.scrollback().front()), "0");
  EXPECT_EQ(rowText(terminal.scrollback().back()), "13");
  EXPECT_EQ(rowText(terminal.row(0)), "14");
  EXPECT_EQ(rowText(terminal.row(9)), "23");
}

TEST(TerminalEmulator, ShrinkingBelowTheCursorCutsTheBottomRows) {
  TerminalEmulator terminal(20, 24);
  numberRows(terminal);
  terminal.feed(csi("3;5H"));
  terminal.resize(20, 10);
  EXPECT_EQ(terminal.cursorY(), 2);
  EXPECT_EQ(terminal.cursorX(), 4);
  EXPECT_TRUE(terminal.scrollback().empty());
  EXPECT_EQ(rowText(terminal.row(9)), "9");
  // Growing adds blank rows at the bottom; nothing comes back.
  terminal.resize(20, 12);
  EXPECT_EQ(rowText(terminal.row(10)), "");
  EXPECT_EQ(rowText(terminal.row(0)), "0");
}

TEST(TerminalEmulator, NarrowingNeverLeavesHalfAWideCharacter) {
  TerminalEmulator terminal(10, 2);
  terminal.feed("abc中");
  terminal.resize(4, 2);  // the new last column holds the first half of 中
  EXPECT_EQ(terminal.cell(3, 0), TerminalCell{});
  EXPECT_EQ(terminal.screenText(), "abc\n");
  EXPECT_EQ(terminal.cursorX(), 3);
}

TEST(TerminalEmulator, ResizingResetsTheScrollRegionAndTabStopsAndClampsTheCursor) {
  TerminalEmulator terminal(40, 10);
  terminal.feed(csi("2;5r") + csi("3g") + csi("10;40H"));
  terminal.resize(20, 8);
  EXPECT_EQ(terminal.cursorX(), 19);
  EXPECT_EQ(terminal.cursorY(), 7);
  EXPECT_EQ(terminal.scrollback().size(), 2u);
  terminal.feed(csi("H") + "\t");
  EXPECT_EQ(terminal.cursorX(), 8);   // the default stops are back
  terminal.feed(csi("8;1H") + "\n");  // the region is the whole screen: the last row scrolls
  EXPECT_EQ(terminal.scrollback().size(), 3u);
}

TEST(TerminalEmulator, ResizingTheAlternateScreenMovesTheParkedPrimaryCursor) {
  TerminalEmulator terminal(20, 24);
  numberRows(terminal);                                 // primary cursor on row 23
  terminal.feed(csi("?1049h") + csi("21;1H") + "alt");  // alternate cursor on row 20
  terminal.resize(20, 10);
  // The alternate grid keeps its cursor row: rows 0-10 left its top and are gone.
  EXPECT_EQ(terminal.cursorY(), 9);
  EXPECT_EQ(rowText(terminal.row(9)), "alt");
  EXPECT_EQ(terminal.scrollback().size(), 14u);  // only rows of the primary grid
  terminal.feed(csi("?1049l"));
  EXPECT_EQ(terminal.cursorY(), 9);  // 23 moved up by the 14 rows pushed out
  EXPECT_EQ(rowText(terminal.row(9)), "23");
}

TEST(TerminalEmulator, TheScrollbackKeepsTheLatestRowsUpToItsLimit) {
  TerminalEmulator terminal(10, 2);
  std::string lines;
  for (int i = 0; i < 1002; ++i) lines += std::to_string(i) + "\r\n";
  terminal.feed(lines);  // 1002 line feeds from row 0: 1001 rows leave the screen
  ASSERT_EQ(terminal.scrollback().size(), 1000u);
  EXPECT_EQ(rowText(terminal.scrollback().front()), "1");
  EXPECT_EQ(rowText(terminal.scrollback().back()), "1000");

  terminal.setMaxScrollbackLines(0);
  terminal.feed("x\r\ny\r\n");
  EXPECT_EQ(terminal.scrollback().size(), 1000u);  // kept rows stay, nothing is added
  terminal.setMaxScrollbackLines(3);
  terminal.feed("z\r\n");
  ASSERT_EQ(terminal.scrollback().size(), 3u);
  EXPECT_EQ(rowText(terminal.scrollback().back()), "y");
}

TEST(TerminalEmulator, ScrollbackRowsKeepTheWidthTheyHad) {
  TerminalEmulator terminal(6, 2);
  terminal.feed("abcdef\r\n\n");
  terminal.resize(3, 2);
  terminal.feed("\n\n");
  ASSERT_EQ(terminal.scrollback().size(), 3u);
  EXPECT_EQ(terminal.scrollback()[0].size(), 6u);
  EXPECT_EQ(terminal.scrollback()[2].size(), 3u);
}

TEST(TerminalEmulator, DisplayWidths) {
  const struct {
    char32_t scalar;
    int width;
  } cases[] = {
      {U'a', 1},    {0x00E9, 1}, {0x0301, 0},  {0x200D, 0},  {0x200B, 0}, {0xFE0F, 0},
      {0xE0100, 0}, {0x4E2D, 2}, {0x1F600, 2}, {0x1F44D, 2}, {0x2600, 1}, {0x302A, 0},
      {0xAC00, 2},  {0xFF01, 2}, {0x20000, 2}, {0x1F1E6, 1}, {0x0488, 0}, {0x00AD, 1},
      {0x2060, 0},  {0x3000, 2}, {0x231A, 2},  {0x231C, 1},  {0xFFFD, 1}, {0x0000, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TerminalEmulator::displayWidth(c.scalar), c.width)
        << std::hex << static_cast<std::uint32_t>(c.scalar);
  }
}

}  // namespace
}  // namespace quillane
