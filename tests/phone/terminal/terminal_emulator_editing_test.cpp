// The editing operations behind the control sequences: scrolling and the scroll region,
// erasing, inserting and deleting characters and lines, tab stops, cursor save and restore, and
// the resets.

#include <gtest/gtest.h>

#include <string>

#include "phone/terminal/terminal_emulator.h"
#include "phone/terminal/terminal_test_text.h"

namespace quillane {
namespace {

// A 6 x 4 screen holding four known rows, the cursor placed by `position` (CSI row;col H),
// then `sequence`.
struct EditCase {
  const char* name;
  std::string position;
  std::string sequence;
  std::string text;
};

TEST(TerminalEmulatorEditing, EditsTheScreenShown) {
  const EditCase cases[] = {
      {"erase to the end of the line", "2;3", csi("K"), "abcdef\ngh\nmnopqr\nstuvwx"},
      {"erase to the start of the line", "2;3", csi("1K"), "abcdef\n   jkl\nmnopqr\nstuvwx"},
      {"erase the line", "2;3", csi("2K"), "abcdef\n\nmnopqr\nstuvwx"},
      {"erase the line, unknown mode", "2;3", csi("7K"), "abcdef\n\nmnopqr\nstuvwx"},
      {"erase below", "2;3", csi("J"), "abcdef\ngh\n\n"},
      {"erase above", "2;3", csi("1J"), "\n   jkl\nmnopqr\nstuvwx"},
      {"erase all", "2;3", csi("2J"), "\n\n\n"},
      {"erase the scrollback only", "2;3", csi("3J"), "abcdef\nghijkl\nmnopqr\nstuvwx"},
      {"erase, unknown mode", "2;3", csi("4J"), "abcdef\nghijkl\nmnopqr\nstuvwx"},
      {"erase characters", "2;3", csi("2X"), "abcdef\ngh  kl\nmnopqr\nstuvwx"},
      {"erase characters past the end", "2;3", csi("99X"), "abcdef\ngh\nmnopqr\nstuvwx"},
      {"insert characters", "2;3", csi("2@"), "abcdef\ngh  ij\nmnopqr\nstuvwx"},
      {"delete characters", "2;3", csi("2P"), "abcdef\nghkl\nmnopqr\nstuvwx"},
      {"delete characters past the end", "2;3", csi("9P"), "abcdef\ngh\nmnopqr\nstuvwx"},
      {"insert lines", "2;3", csi("L"), "abcdef\n\nghijkl\nmnopqr"},
      {"delete lines", "2;3", csi("2M"), "abcdef\nstuvwx\n\n"},
      {"insert lines past the bottom", "2;3", csi("9L"), "abcdef\n\n\n"},
      {"scroll up", "2;3", csi("S"), "ghijkl\nmnopqr\nstuvwx\n"},
      {"scroll down", "2;3", csi("2T"), "\n\nabcdef\nghijkl"},
      {"scroll up the region", "2;3", csi("2;3r") + csi("S"), "abcdef\nmnopqr\n\nstuvwx"},
      {"scroll down the region", "2;3", csi("2;3r") + csi("T"), "abcdef\n\nghijkl\nstuvwx"},
      {"insert lines in the region", "2;3", csi("2;3r") + csi("2;1H") + csi("L"),
       "abcdef\n\nghijkl\nstuvwx"},
      {"insert lines below the region", "4;3", csi("1;2r") + csi("4;3H") + csi("L") + "Z",
       "abcdef\nghijkl\nmnopqr\nstZvwx"},
      {"delete lines above the region", "1;3", csi("3;4r") + csi("1;3H") + csi("M") + "Z",
       "abZdef\nghijkl\nmnopqr\nstuvwx"},
      {"line feed at the region's bottom", "3;3", csi("2;3r") + csi("3;3H") + "\n",
       "abcdef\nmnopqr\n\nstuvwx"},
      {"reverse index at the region's top", "2;3", csi("2;3r") + csi("2;3H") + esc("M"),
       "abcdef\n\nghijkl\nstuvwx"},
      {"reverse index below the top", "3;3", esc("M") + "Z", "abcdef\nghZjkl\nmnopqr\nstuvwx"},
  };
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalEmulator terminal(6, 4);
    fillLines(terminal, {"abcdef", "ghijkl", "mnopqr", "stuvwx"});
    terminal.feed(csi(c.position + "H") + c.sequence);
    EXPECT_EQ(terminal.screenText(), c.text);
  }
}

TEST(TerminalEmulatorEditing, ErasedCellsCarryTheCurrentBackgroundOnly) {
  TerminalEmulator terminal(6, 3);
  terminal.feed("abc" + csi("1;4;31;41m") + csi("H") + csi("K"));
  const TerminalCell erased = terminal.cell(0, 0);
  EXPECT_EQ(erased.character.text(), " ");
  EXPECT_EQ(erased.width, 1);
  EXPECT_EQ(erased.pen, (TerminalPen{.background = TerminalColor::indexed(1)}));
  // Scrolling and inserting fill the same way.
  terminal.feed(csi("3;1H") + "\n" + csi("@"));
  EXPECT_EQ(terminal.cell(5, 2), erased);
  EXPECT_EQ(terminal.cell(0, 2), erased);
}

// Each case: a 9-column row "ab中文" (中 in columns 2-3, 文 in 4-5), the cursor
// placed, one edit.
TEST(TerminalEmulatorEditing, EditsKeepWideCharactersWhole) {
  const struct {
    const char* name;
    std::string sequence;
    std::string text;
  } cases[] = {
      // A wide character at the cursor moves right whole when blanks are inserted before it.
      {"insert before a wide character", csi("1;3H") + csi("@"), "ab 中文"},
      {"insert inside a wide character", csi("1;4H") + csi("@"), "ab   文"},
      {"insert pushes a wide character off the end", csi("1;3H") + csi("4@"), "ab    中"},
      {"delete the first half", csi("1;3H") + csi("P"), "ab 文"},
      {"delete the continuation", csi("1;4H") + csi("P"), "ab 文"},
      {"delete up to a first half", csi("1;2H") + csi("2P"), "a 文"},
      {"erase the continuation", csi("1;4H") + csi("X"), "ab  文"},
      {"erase up to a continuation", csi("1;2H") + csi("3X"), "a   文"},
      {"erase up to a first half", csi("1;2H") + csi("4X"), "a"},
      {"erase the line from a continuation", csi("1;4H") + csi("K"), "ab"},
      {"erase the line up to a continuation", csi("1;4H") + csi("1K"), "    文"},
      {"erase the line up to a first half", csi("1;5H") + csi("1K"), ""},
      {"overwrite a continuation in insert mode", csi("1;4H") + csi("4h") + "x", "ab x 文"},
      {"wide character over two wide characters", csi("1;4H") + "字", "ab 字"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalEmulator terminal(9, 2);  // "ab中文" leaves two free columns at the end
    terminal.feed("ab中文");
    terminal.feed(c.sequence);
    EXPECT_EQ(terminal.screenText(), c.text + "\n");
    for (int x = 0; x < terminal.columns(); ++x) {
      const int width = terminal.cell(x, 0).width;
      if (width == 2) {
        EXPECT_EQ(terminal.cell(x + 1, 0).width, 0) << x;
      } else if (width == 0) {
        EXPECT_EQ(terminal.cell(x - 1, 0).width, 2) << x;
      }
    }
  }
}

TEST(TerminalEmulatorEditing, TheIndexStepScrollsOnlyAtTheRegionsBottom) {
  TerminalEmulator terminal(10, 24);
  numberRows(terminal);
  terminal.feed(csi("6;11r") + csi("11;1H") + "\n");
  EXPECT_TRUE(terminal.scrollback().empty());  // the region does not start at row 0
  EXPECT_EQ(terminal.cursorY(), 10);
  const std::string text = terminal.screenText();
  EXPECT_EQ(text.substr(0, text.find("\n11")), "0\n1\n2\n3\n4\n6\n7\n8\n9\n10\n");

  // Below the region the cursor moves down to the last row and nothing scrolls.
  terminal.feed(csi("21;1H") + "\n");
  EXPECT_EQ(terminal.cursorY(), 21);
  terminal.feed(csi("24;1H") + "\n\n");
  EXPECT_EQ(terminal.cursorY(), 23);
  EXPECT_EQ(terminal.row(23)[0].character.text(), "2");
}

TEST(TerminalEmulatorEditing, ScrollingARegionAtTheTopFeedsTheScrollbackOfThePrimaryScreenOnly) {
  TerminalEmulator terminal(10, 6);
  numberRows(terminal);
  terminal.feed(csi("1;3r") + csi("2S"));
  ASSERT_EQ(terminal.scrollback().size(), 2u);
  EXPECT_EQ(terminal.scrollback()[1][0].character.text(), "1");
  EXPECT_EQ(terminal.screenText(), "2\n\n\n3\n4\n5");

  terminal.feed(csi("?1049h") + csi("1;3r") + "x" + csi("3;1H") + "\n\n");
  EXPECT_EQ(terminal.scrollback().size(), 2u);
  EXPECT_EQ(terminal.screenText(), "\n\n\n\n\n");
}

TEST(TerminalEmulatorEditing, VerticalMovementStopsAtTheRegionFromInsideOnly) {
  const struct {
    int from;
    std::string sequence;
    int to;
  } cases[] = {
      {7, csi("5A"), 5},  {2, csi("5A"), 0}, {7, csi("9B"), 10}, {12, csi("99B"), 23},
      {12, csi("9A"), 3}, {7, csi("9F"), 5}, {7, csi("9E"), 10}, {7, csi("9e"), 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sequence.substr(1) + " from " + std::to_string(c.from));
    TerminalEmulator terminal(10, 24);
    terminal.feed(csi("6;11r") + csi(std::to_string(c.from + 1) + ";4H") + c.sequence);
    EXPECT_EQ(terminal.cursorY(), c.to);
  }
}

TEST(TerminalEmulatorEditing, EraseInDisplayThreeEmptiesTheScrollbackAndClearsThePendingWrap) {
  TerminalEmulator terminal(4, 2);
  terminal.feed("a\r\nb\r\nc\r\nwxyz");
  ASSERT_EQ(terminal.scrollback().size(), 2u);
  terminal.feed(csi("3J"));
  EXPECT_TRUE(terminal.scrollback().empty());
  EXPECT_EQ(terminal.screenText(), "c\nwxyz");
  terminal.feed(csi("4J") + "!");  // the pending wrap is gone: "!" replaces "z"
  EXPECT_EQ(terminal.screenText(), "c\nwxy!");
}

TEST(TerminalEmulatorEditing, LineEditsOutsideTheRegionDoNotEvenMoveTheCursor) {
  TerminalEmulator terminal(10, 10);
  terminal.feed(csi("3;5r") + csi("8;4H") + csi("L") + csi("M"));
  EXPECT_EQ(terminal.cursorX(), 3);
  terminal.feed(csi("4;4H") + csi("L"));
  EXPECT_EQ(terminal.cursorX(), 0);
}

TEST(TerminalEmulatorEditing, TabStops) {
  const struct {
    int from;
    std::string sequence;
    int to;
  } cases[] = {
      {75, "\t", 79},
      {79, "\t", 79},
      {9, csi("Z"), 8},
      {8, csi("Z"), 0},
      {1, csi("Z"), 0},
      {0, csi("Z"), 0},
      {3, csi("3I"), 24},
      {30, csi("2Z"), 16},
      {5, csi("g") + "\t", 8},
      {8, csi("g") + "\t", 16},
      {3, csi("3g") + "\t", 79},
      {20, csi("3g") + csi("Z"), 0},
      {4, esc("H") + csi("G") + "\t", 4},
      {8, esc("H") + csi("3g") + csi("1G") + "\t", 79},
      {2, csi("2G") + esc("H") + csi("5G") + csi("Z"), 1},
      {5, csi("5g") + "\t", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " " + c.sequence);
    TerminalEmulator terminal(80, 2);
    terminal.feed(csi("1;" + std::to_string(c.from + 1) + "H") + c.sequence);
    EXPECT_EQ(terminal.cursorX(), c.to);
  }
}

TEST(TerminalEmulatorEditing, SavingAndRestoringTheCursor) {
  TerminalEmulator terminal(10, 4);
  // Restoring without a save goes home with the default pen and autowrap.
  terminal.feed(csi("3;3H") + csi("1;31m") + csi("?7l") + esc("8") + "x");
  EXPECT_EQ(terminal.cell(0, 0).pen, TerminalPen{});
  terminal.feed(csi("1;10H") + "ab");
  EXPECT_EQ(terminal.cursorY(), 1);  // autowrap is on again

  terminal.feed(csi("3;4H") + csi("32m") + esc("(0") + esc("7"));
  terminal.feed(csi("H") + csi("m") + esc("(B") + esc("8") + "q");
  EXPECT_EQ(terminal.cell(3, 2).character.text(), "─");
  EXPECT_EQ(terminal.cell(3, 2).pen.foreground, TerminalColor::indexed(2));

  // CSI s and u, and mode 1048, use the same slot; the alternate screen has its own.
  terminal.feed(csi("2;2H") + csi("s") + csi("?1049h") + csi("4;4H") + csi("s") + csi("H") +
                csi("u"));
  EXPECT_EQ(terminal.cursorY(), 3);
  terminal.feed(csi("?1049l"));
  EXPECT_EQ(terminal.cursorY(), 1);
  terminal.feed(csi("4;1H") + csi("?1048l"));
  EXPECT_EQ(terminal.cursorY(), 1);
}

TEST(TerminalEmulatorEditing, SoftResetKeepsTheScreenFullResetStartsOver) {
  TerminalEmulator terminal(10, 3);
  terminal.feed(osc("0;t\x07") + "a\r\nb\r\nc\r\nd" + csi("2;3r") + csi("?6h") + csi("?1;2004h") +
                csi("?25l") + csi("4h") + csi("3g") + csi("7m") + csi("2;2H") + esc(")0") + "\x0E");
  terminal.feed(csi("!p"));
  EXPECT_EQ(terminal.title(), "t");
  EXPECT_EQ(terminal.scrollback().size(), 1u);
  EXPECT_EQ(terminal.cursorX(), 1);
  EXPECT_EQ(terminal.cursorY(), 2);
  EXPECT_TRUE(terminal.cursorVisible());
  EXPECT_FALSE(terminal.applicationCursorKeys());
  EXPECT_TRUE(terminal.bracketedPasteMode());
  terminal.feed("q" + csi("H") + "\t");
  EXPECT_EQ(terminal.cell(1, 2).character.text(), "q");  // no line drawing, plain pen
  EXPECT_EQ(terminal.cell(1, 2).pen, TerminalPen{});
  EXPECT_EQ(terminal.cursorX(), 9);  // tab stops stay cleared
  EXPECT_EQ(terminal.screenText(), "b\nc\ndq");

  terminal.feed(csi("?1049h") + "alt" + esc("c"));
  EXPECT_EQ(terminal.title(), "");
  EXPECT_TRUE(terminal.scrollback().empty());
  EXPECT_FALSE(terminal.isAlternateScreen());
  EXPECT_FALSE(terminal.bracketedPasteMode());
  EXPECT_EQ(terminal.screenText(), "\n\n");
  EXPECT_EQ(terminal.cursorX(), 0);
  EXPECT_EQ(terminal.cursorY(), 0);
  terminal.feed("\t");
  EXPECT_EQ(terminal.cursorX(), 8);
  terminal.feed(csi("?47h"));
  EXPECT_EQ(terminal.screenText(), "\n\n");  // the alternate grid is blank too
}

}  // namespace
}  // namespace quillane
