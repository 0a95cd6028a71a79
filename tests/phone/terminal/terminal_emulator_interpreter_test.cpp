// The byte interpreter: UTF-8 assembly, the parser's states, character sets, combining and
// wrapping, graphic renditions, modes, the alternate screen, titles and replies.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "phone/terminal/terminal_emulator.h"
#include "phone/terminal/terminal_test_text.h"

namespace quillane {
namespace {

// A 10 x 3 terminal fed `input`, then read.
struct PrintCase {
  const char* name;
  std::string input;
  std::string text;
};

TEST(TerminalEmulatorInterpreter, PrintsWhatTheBytesMean) {
  const PrintCase cases[] = {
      {"repeat", "A" + csi("3b"), "AAAA"},
      {"repeat without a printed character", csi("3b") + "x", "x"},
      {"three-byte character", "\xE4\xB8\xAD", "中"},
      {"four-byte character", "\xF0\x9F\x98\x80", "😀"},
      {"truncated sequence then ASCII", "\xE4\x41", "\uFFFDA"},
      {"truncated sequence then ESC", "\xE4\xB8" + csi("C") + "x", "\uFFFD x"},
      {"lone continuation byte", "\x80", "\uFFFD"},
      {"invalid lead bytes", "\xC0\xC1\xF5\xFF", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"overlong form", "\xE0\x80\xAF", "\uFFFD\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"line drawing in G0", esc("(0") + "qxl`~", "─│┌◆·"},
      {"line drawing keeps other bytes", esc("(0") + "Aq1", "A─1"},
      {"ASCII again in G0", esc("(0") + esc("(B") + "q", "q"},
      {"shift out to G1", esc(")0") + "q\x0Eq\x0Fq", "q─q"},
      {"combining mark joins its cell", "e\u0301x", "e\u0301x"},
      {"combining mark after CR is dropped", "ab\r\u0301", "ab"},
      {"mark on a wide character", "中\u0301", "中\u0301"},
      {"emoji with a variation selector", "\u2764\uFE0F", "\u2764\uFE0F"},
      {"joiners extend the cell", "a\u200D\u200Db", "a\u200D\u200Db"},
      {"a format character that would start a cluster is dropped", "a\u200B\u0600b", "ab"},
      {"CAN cancels a control sequence", csi("3") + "\x18" + "x", "x"},
      {"SUB cancels an escape", "\x1b\x1ax", "x"},
      {"ESC restarts a control sequence", csi("3") + csi("2C") + "x", "  x"},
      {"controls inside a control sequence run", "ab" + csi("\r2C") + "x", "abx"},
      {"bytes above 0x7F abandon a control sequence", csi("2\x80") + "Cx", "Cx"},
      {"DCS string is ignored", esc("P1;2|junk") + esc("\\") + "x", "x"},
      {"APC ended by BEL", esc("_junk\x07") + "x", "x"},
      {"ESC inside an ignored string", esc("Xa") + esc("b") + "c" + esc("\\") + "x", "x"},
      {"OSC leaves nothing on screen", osc("0;title\x07") + "x", "x"},
      {"OSC cancelled by CAN", osc("0;title\x18") + "x", "x"},
      {"OSC interrupted by ESC then a sequence", osc("0;t") + csi("2C") + "x", "  x"},
      {"controls inside an escape run", "ab\x1b\r" + std::string("Dx"), "ab\nx"},
      {"unknown escape final is dropped", esc("=") + esc(">") + "x", "x"},
      {"alignment fill", "ab" + esc("#8"), "EEEEEEEEEE\nEEEEEEEEEE\nEEEEEEEEEE"},
      {"charset with two intermediates", esc("( 0") + "q", "─"},
      {"backspace", "ab\bc", "ac"},
      {"tab", "a\tb", "a       b"},
      {"line feed keeps the column", "ab\ncd", "ab\n  cd\n"},
      {"vertical tab and form feed",
       "a\x0B"
       "b\x0C"
       "c",
       "a\n b\n  c"},
      {"DEL and other controls are ignored",
       "a\x7F\x01\x05"
       "b",
       "ab"},
      {"index and next line", "ab" + esc("D") + "c" + esc("E") + "d", "ab\n  c\nd"},
      {"reverse index at the top scrolls down", "ab" + esc("M") + "c", "  c\nab\n"},
      {"cursor movement",
       csi("2;3H") + "x" + csi("A") + "y" + csi("2D") + "z" + csi("5G") + "w" + csi("3d") + "v",
       "  zyw\n  x\n     v"},
      {"next and previous line", "ab" + csi("E") + "c" + csi("F") + "d", "db\nc\n"},
      {"column absolute with a backquote", csi("4`") + "x", "   x"},
      {"line absolute in origin mode", csi("2;3r") + csi("?6h") + csi("9d") + "x", "\n\nx"},
      {"position clamped into the screen", csi("99;99H") + "x", "\n\n         x"},
      {"zero counts mean one", "abc" + csi("0D") + "x", "abx"},
      {"insert mode", "abc" + csi("4h") + csi("2G") + "xy" + csi("4l") + "z", "axyzc"},
      {"soft reset leaves insert mode", csi("4h") + "ab" + csi("!p") + csi("G") + "x", "xb"},
  };
  for (const PrintCase& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalEmulator terminal(10, 3);
    terminal.feed(c.input);
    std::string expected = c.text;
    while (std::count(expected.begin(), expected.end(), '\n') < 2) expected += '\n';
    EXPECT_EQ(terminal.screenText(), expected);
  }
}

TEST(TerminalEmulatorInterpreter, CombiningMarksExtendTheCellInPlace) {
  TerminalEmulator terminal(10, 2);
  terminal.feed("e\u0301");
  EXPECT_EQ(terminal.cell(0, 0).character.text(), "e\u0301");
  EXPECT_EQ(terminal.cell(0, 0).width, 1);
  EXPECT_EQ(terminal.cursorX(), 1);
  // At the end of the row the mark goes to the cell under the cursor (pending wrap).
  terminal.feed(csi("1;10H") + "o\u0308");
  EXPECT_EQ(terminal.cell(9, 0).character.text(), "o\u0308");
  // Marks beyond the capacity of a cell are not attached.
  std::string many = "a";
  for (int i = 0; i < 40; ++i) many += "\u0301";
  terminal.feed("\r\n" + many);
  EXPECT_LE(terminal.cell(0, 1).character.text().size(), TerminalCharacter::capacity);
  EXPECT_EQ(terminal.cell(0, 1).character.text().substr(0, 3), "a\u0301");
}

TEST(TerminalEmulatorInterpreter, SplitInputContinuesWhereItStopped) {
  TerminalEmulator terminal(10, 2);
  terminal.feed("\x1b[3");
  terminal.feed("1mx\xE4");
  terminal.feed("\xB8");
  terminal.feed("\xAD");
  EXPECT_EQ(terminal.revision(), 4u);
  EXPECT_EQ(terminal.cell(0, 0).pen.foreground, TerminalColor::indexed(1));
  EXPECT_EQ(terminal.screenText(), "x中\n");
}

TEST(TerminalEmulatorInterpreter, AutowrapAndThePendingWrap) {
  TerminalEmulator terminal(80, 3);
  terminal.feed(std::string(80, 'a'));
  EXPECT_EQ(terminal.cursorX(), 79);
  EXPECT_EQ(terminal.cursorY(), 0);
  terminal.feed("b");
  EXPECT_EQ(terminal.cursorY(), 1);
  EXPECT_EQ(terminal.cell(0, 1).character.text(), "b");

  // Backspace after the last column only clears the pending wrap.
  terminal.feed("\r\n" + std::string(80, 'c') + "\bd");
  EXPECT_EQ(terminal.cursorY(), 2);
  EXPECT_EQ(terminal.cell(79, 2).character.text(), "d");

  // Without autowrap the last column is overwritten.
  terminal.feed(csi("?7l") + csi("1;79H") + "xyz");
  EXPECT_EQ(terminal.cursorY(), 0);
  EXPECT_EQ(terminal.cell(78, 0).character.text(), "x");
  EXPECT_EQ(terminal.cell(79, 0).character.text(), "z");
}

TEST(TerminalEmulatorInterpreter, AWideCharacterInTheLastColumnWrapsOrIsDropped) {
  TerminalEmulator terminal(5, 3);
  terminal.feed(csi("41m") + "abcd中");
  EXPECT_EQ(terminal.screenText(), "abcd\n中\n");
  EXPECT_EQ(terminal.cell(4, 0).pen.background, TerminalColor::indexed(1));  // erased cell
  EXPECT_EQ(terminal.cell(4, 0).pen.attributes, TerminalCellAttributes());
  EXPECT_EQ(terminal.cursorX(), 2);
  EXPECT_EQ(terminal.cursorY(), 1);

  terminal.feed(csi("?7l") + csi("3;1H") + "wxyz中");
  EXPECT_EQ(terminal.screenText(), "abcd\n中\nwxyz");
  EXPECT_EQ(terminal.cursorX(), 4);
}

// The pen of the cell written after `sequence`.
TerminalPen penAfter(const std::string& sequence) {
  TerminalEmulator terminal(10, 2);
  terminal.feed(sequence + "x");
  return terminal.cell(0, 0).pen;
}

TEST(TerminalEmulatorInterpreter, GraphicRenditions) {
  using A = TerminalCellAttributes;
  const struct {
    std::string sequence;
    TerminalPen pen;
  } cases[] = {
      {csi("38;5;196m"), {.foreground = TerminalColor::indexed(196)}},
      {csi("48;5;300m"), {.background = TerminalColor::indexed(255)}},
      {csi("38:5:17m"), {.foreground = TerminalColor::indexed(17)}},
      {csi("38;2;255;128;0m"), {.foreground = TerminalColor::rgb(255, 128, 0)}},
      {csi("48:2::255:128:0m"), {.background = TerminalColor::rgb(255, 128, 0)}},
      {csi("38:2:1:2:3m"), {.foreground = TerminalColor::rgb(1, 2, 3)}},
      {csi("38:2:9:1:2:3:4m"), {.foreground = TerminalColor::rgb(1, 2, 3)}},
      {csi("38:2:1:2m"), {}},
      {csi("38;2;1m"), {.attributes = A::bold}},
      {csi("38;5m") + csi("1m"), {.attributes = A::bold}},
      {csi("38;7;4m"), {.attributes = A::underline}},
      {csi("58;2;1;2;3;1m"), {.attributes = A::bold}},
      {csi("58:5:3;3m"), {.attributes = A::italic}},
      {csi("1;;4m"), {.attributes = A::underline}},
      {csi("4m") + csi("4:0m"), {}},
      {csi("4:3m"), {.attributes = A::underline}},
      {csi("21m"), {.attributes = A::underline}},
      {csi("1;2;3;4;5;7;8;9m"), {.attributes = TerminalCellAttributes(0xFF)}},
      {csi("6m"), {.attributes = A::blink}},
      {csi("1;2;3;4;5;7;8;9m") + csi("22;23;24;25;27;28;29m"), {}},
      {csi("31;42m"),
       {.foreground = TerminalColor::indexed(1), .background = TerminalColor::indexed(2)}},
      {csi("97;100m"),
       {.foreground = TerminalColor::indexed(15), .background = TerminalColor::indexed(8)}},
      {csi("31;42m") + csi("39;49m"), {}},
      {csi("1;31m") + csi("m"), {}},
      {csi("1;31m") + csi("0m"), {}},
      {csi("1;31;53;73m"), {.foreground = TerminalColor::indexed(1), .attributes = A::bold}},
      {csi(">4;1m"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sequence.substr(1));
    EXPECT_EQ(penAfter(c.sequence), c.pen);
  }
}

// A terminal whose replies are collected.
struct Answering {
  TerminalEmulator terminal{10, 6};
  std::vector<std::string> replies;
  Answering() {
    terminal.onResponse = [this](ByteView bytes) { replies.push_back(toString(bytes)); };
  }
};

TEST(TerminalEmulatorInterpreter, RepliesToTheHostsQueries) {
  const struct {
    std::string request;
    std::vector<std::string> replies;
  } cases[] = {
      {csi("c"), {csi("?62;22c")}},
      {csi("0c"), {csi("?62;22c")}},
      {csi("1c"), {}},
      {csi(">c"), {csi(">0;10;1c")}},
      {csi(">1;2c"), {csi(">0;10;1c")}},
      {csi("5n"), {csi("0n")}},
      {csi("n") + csi("4n"), {}},
      {csi("3;7H") + csi("6n"), {csi("3;7R")}},
      {csi("3;7H") + csi("?6n"), {csi("?3;7R")}},
      {csi("?5n"), {}},
      {csi("2;5r") + csi("?6h") + csi("6n"), {csi("1;1R")}},
      {csi("2;5r") + csi("?6h") + csi("9;3H") + csi("6n"), {csi("4;3R")}},
      {csi("=c"), {}},
      {csi("!c"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(1));
    Answering answering;
    answering.terminal.feed(c.request);
    EXPECT_EQ(answering.replies, c.replies);
  }
  TerminalEmulator silent(10, 2);  // no callback: nothing to send to
  silent.feed(csi("c") + csi("6n"));
}

TEST(TerminalEmulatorInterpreter, BellCallsBackOncePerBEL) {
  TerminalEmulator terminal(10, 2);
  int bells = 0;
  terminal.onBell = [&] { ++bells; };
  terminal.feed(
      "a\x07"
      "b\x07" +
      osc("0;t\x07"));
  EXPECT_EQ(bells, 2);
  EXPECT_EQ(terminal.screenText(), "ab\n");
}

TEST(TerminalEmulatorInterpreter, TitlesFromOperatingSystemCommands) {
  const struct {
    std::string input;
    std::string title;
  } cases[] = {
      {osc("0;hello\x07"), "hello"},
      {osc("2;hello") + esc("\\"), "hello"},
      {osc("002;x;y\x07"), "x;y"},
      {osc("0;\x07"), ""},
      {osc("1;x\x07"), "before"},
      {osc("0\x07"), "before"},
      {osc(";x\x07"), "before"},
      {osc("0a;x\x07"), "before"},
      {osc("0;\xFF\x07"), "before"},
      {osc("2;h\xC3\xA9") + esc("\\"), "h\u00E9"},
      {osc("0;" + std::string(300, 'a') + "\x07"), std::string(256, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(1, 12));
    TerminalEmulator terminal(10, 2);
    terminal.feed(osc("0;before\x07"));
    terminal.feed(c.input);
    EXPECT_EQ(terminal.title(), c.title);
  }

  // 256 user-perceived characters, not bytes or scalars.
  std::string accented;
  for (int i = 0; i < 300; ++i) accented += "e\u0301";
  TerminalEmulator terminal(10, 2);
  terminal.feed(osc("0;" + accented + "\x07"));
  EXPECT_EQ(terminal.title().size(), 256u * 3);

  // The body keeps its first 8192 bytes: an invalid byte beyond them does not spoil it.
  const std::string body = "0;kept" + std::string(8192 - 6, ' ');
  terminal.feed(osc(body + "\xFF\x07"));
  EXPECT_EQ(terminal.title().substr(0, 4), "kept");
  terminal.feed(osc("0;other\x07") + osc(body.substr(0, 8191) + "\xFF\x07"));
  EXPECT_EQ(terminal.title(), "other");
}

TEST(TerminalEmulatorInterpreter, OverlongSequencesLoseTheirExcessBytes) {
  TerminalEmulator terminal(10, 2);
  // 259 parameter bytes: the first 256 count (the last parameter read is 11, which means
  // nothing, instead of 11;31); the final byte still acts.
  std::string parameters;
  for (int i = 0; i < 127; ++i) parameters += "1;";
  terminal.feed(csi(parameters + "11;31m") + "x");
  EXPECT_EQ(terminal.cell(0, 0).pen.attributes, TerminalCellAttributes::bold);
  EXPECT_EQ(terminal.cell(0, 0).pen.foreground, TerminalColor::defaultColor());
  // Counts stop at 65535; the repeat at one screenful.
  terminal.feed(csi("99999999999C") + "y" + csi("H") + csi("99999b"));
  EXPECT_EQ(terminal.cell(9, 0).character.text(), "y");
  EXPECT_EQ(terminal.screenText(), "yyyyyyyyyy\nyyyyyyyyyy");
  // More than four intermediates.
  terminal.feed(esc("((((((0") + csi("H") + "q");
  EXPECT_EQ(terminal.cell(0, 0).character.text(), "─");
}

TEST(TerminalEmulatorInterpreter, PrivateModesAndIgnoredSequences) {
  TerminalEmulator terminal(10, 4);
  terminal.feed(csi("?1;25l") + csi("?2004h"));
  EXPECT_FALSE(terminal.applicationCursorKeys());
  terminal.feed(csi("?1h"));
  EXPECT_TRUE(terminal.applicationCursorKeys());
  EXPECT_FALSE(terminal.cursorVisible());
  EXPECT_TRUE(terminal.bracketedPasteMode());
  terminal.feed(csi("?25;1;2004;9999h") + csi("?2004l"));
  EXPECT_TRUE(terminal.cursorVisible());
  EXPECT_FALSE(terminal.bracketedPasteMode());

  // With an intermediate or a marker the sequence means nothing here.
  terminal.feed(csi("?5$p") + csi("2 q") + csi(">4;1m") + csi("?4h") + "ab");
  EXPECT_EQ(terminal.cell(0, 0).pen, TerminalPen{});
  terminal.feed(csi("G") + "x");
  EXPECT_EQ(terminal.screenText(), "xb\n\n\n");  // not in insert mode
  // Mode 20 and the others are ignored.
  terminal.feed(csi("20h") + "\n");
  EXPECT_EQ(terminal.cursorX(), 1);
}

TEST(TerminalEmulatorInterpreter, ScrollRegionSequences) {
  const struct {
    std::string sequence;
    int top;
    int bottom;
  } cases[] = {
      {csi("2;5r"), 2, 5},  {csi("5;3r"), 1, 24}, {csi("1;30r"), 1, 24}, {csi("3;3r"), 1, 24},
      {csi("20r"), 20, 24}, {csi("0;0r"), 1, 24}, {csi("r"), 1, 24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sequence.substr(1));
    TerminalEmulator terminal(10, 24);
    terminal.feed(csi("5;5H") + c.sequence);
    // Origin mode puts the cursor on the region's top row; the cursor report counts from it.
    terminal.feed(csi("?6h") + csi("99;1H"));
    EXPECT_EQ(terminal.cursorY(), c.bottom - 1);
    terminal.feed(csi("?6h"));
    EXPECT_EQ(terminal.cursorY(), c.top - 1);
  }
  // An accepted region homes the cursor; an ignored one leaves it.
  TerminalEmulator terminal(10, 24);
  terminal.feed(csi("5;5H") + csi("5;3r"));
  EXPECT_EQ(terminal.cursorY(), 4);
  terminal.feed(csi("?6h") + csi("?6l") + csi("5;5H") + csi("2;4r"));
  EXPECT_EQ(terminal.cursorY(), 0);
  EXPECT_EQ(terminal.cursorX(), 0);
}

TEST(TerminalEmulatorInterpreter, Mode1049SavesTheCursorAndShowsAClearedAlternateScreen) {
  TerminalEmulator terminal(10, 4);
  terminal.feed("primary" + csi("2;3H") + csi("44m"));
  terminal.feed(csi("?1049h"));
  EXPECT_TRUE(terminal.isAlternateScreen());
  EXPECT_EQ(terminal.screenText(), "\n\n\n");
  EXPECT_EQ(terminal.cursorX(), 2);
  EXPECT_EQ(terminal.cursorY(), 1);
  EXPECT_EQ(terminal.cell(0, 0).pen.background, TerminalColor::indexed(4));  // erased cells
  terminal.feed(csi("m") + "alt" + csi("4;1H"));
  terminal.feed(csi("?1049l"));
  EXPECT_FALSE(terminal.isAlternateScreen());
  EXPECT_EQ(terminal.screenText(), "primary\n\n\n");
  EXPECT_EQ(terminal.cursorX(), 2);
  EXPECT_EQ(terminal.cursorY(), 1);
  terminal.feed("x");
  EXPECT_EQ(terminal.cell(2, 1).pen.background, TerminalColor::indexed(4));  // restored pen
  // Entering again clears what the alternate screen showed before.
  terminal.feed(csi("?1049h"));
  EXPECT_EQ(terminal.screenText(), "\n\n\n");
}

TEST(TerminalEmulatorInterpreter, Modes47And1047SwitchScreensWithoutSaving) {
  TerminalEmulator terminal(10, 3);
  terminal.feed("main" + csi("?47h") + "alt");
  EXPECT_EQ(terminal.screenText(), "    alt\n\n");
  terminal.feed(csi("?47l"));
  EXPECT_EQ(terminal.screenText(), "main\n\n");
  EXPECT_EQ(terminal.cursorX(), 7);  // the cursor stays where it was
  terminal.feed(csi("?47h"));
  EXPECT_EQ(terminal.screenText(), "    alt\n\n");  // the earlier alternate content

  // 1047 clears the alternate screen when it leaves it.
  terminal.feed(csi("?1047l") + csi("?1047h"));
  EXPECT_EQ(terminal.screenText(), "\n\n");
  // Leaving a screen that is not shown changes nothing.
  terminal.feed(csi("?47l") + csi("H") + "x" + csi("?1047l"));
  EXPECT_EQ(terminal.screenText(), "xain\n\n");
}

TEST(TerminalEmulatorInterpreter, ASequenceWithPrivateMarkerInALaterPlaceIsReadWithoutIt) {
  TerminalEmulator terminal(10, 4);
  terminal.feed(csi("2?;3H") + "x");
  EXPECT_EQ(terminal.cursorY(), 1);
  EXPECT_EQ(terminal.cell(2, 1).character.text(), "x");
}

}  // namespace
}  // namespace quillane
