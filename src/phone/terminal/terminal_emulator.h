#pragma once

// The phone's terminal screen: the app feeds it the output bytes of a live terminal (a tmux
// client running under "xterm-256color") and draws the screen that it keeps: cells, colours,
// scrollback, the alternate screen, wide and combining characters. It answers the host's
// queries through `onResponse`. No platform service, clock, lock or thread: the app calls it
// from one thread at a time, and the callbacks run inside `feed`.
//
// The model (cells, grids, resizing, scrollback, widths) is in terminal_emulator.cpp, the byte
// interpreter in terminal_emulator_interpreter.cpp and the editing operations that the
// interpreter invokes in terminal_emulator_editing.cpp.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "phone/terminal/terminal_cell.h"
#include "shared/text/bytes.h"

namespace quillane {

class TerminalEmulator {
 public:
  using Row = std::vector<TerminalCell>;
  using Grid = std::vector<Row>;

  static constexpr int kDefaultMaxScrollbackLines = 1000;

  // Each dimension is raised to at least 2.
  TerminalEmulator(int columns, int rows);
  TerminalEmulator(const TerminalEmulator&) = delete;
  TerminalEmulator& operator=(const TerminalEmulator&) = delete;

  int columns() const { return columns_; }
  int rows() const { return rows_; }
  // 0 ... columns - 1 and 0 ... rows - 1.
  int cursorX() const { return cursorX_; }
  int cursorY() const { return cursorY_; }
  bool cursorVisible() const { return cursorVisible_; }
  // The app passes it to the key encoder.
  bool applicationCursorKeys() const { return applicationCursorKeys_; }
  // Tells the app to wrap pasted text.
  bool bracketedPasteMode() const { return bracketedPasteMode_; }
  bool isAlternateScreen() const { return isAlternateScreen_; }
  const std::string& title() const { return title_; }
  // Grows by one after every `feed` and every `resize` that changes the size: the app redraws
  // when it changes.
  std::uint64_t revision() const { return revision_; }
  // Rows that left the top of the primary screen, oldest first, each at the width it had.
  const std::deque<Row>& scrollback() const { return scrollback_; }

  int maxScrollbackLines() const { return maxScrollbackLines_; }
  // Takes effect at the next row that goes to the scrollback; 0 or less keeps nothing more.
  void setMaxScrollbackLines(int lines) { maxScrollbackLines_ = lines; }

  // Replies the host expects (device attributes, status and cursor reports): the app sends them
  // to the terminal's input.
  std::function<void(ByteView)> onResponse;
  // Called once per BEL.
  std::function<void()> onBell;

  // A row or cell of the screen shown; the caller keeps the indices inside the grid.
  const Row& row(int y) const { return activeGrid()[static_cast<std::size_t>(y)]; }
  const TerminalCell& cell(int x, int y) const {
    return activeGrid()[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)];
  }

  // The characters of the screen shown, rows joined with "\n", each without its trailing spaces;
  // a wide character appears once.
  std::string screenText() const;

  // Each dimension raised to at least 2. Rows that leave the top of the primary screen go to
  // the scrollback; the scroll region becomes the whole screen and the tab stops the default
  // ones.
  void resize(int columns, int rows);

  // 0 (marks, format characters, selectors), 1 or 2 (East Asian wide and emoji) cells.
  static int displayWidth(char32_t scalar);

  // Interprets the host's output; a sequence or UTF-8 character split over two calls goes on
  // where it stopped.
  void feed(ByteView bytes);
  void feed(std::string_view text) { feed(asBytes(text)); }

 private:
  enum class ParserState : std::uint8_t {
    ground,
    escape,
    escapeIntermediate,
    csi,
    osc,
    oscEscape,
    ignoreString,
    ignoreStringEscape,
  };

  struct SavedCursor {
    int x = 0;
    int y = 0;
    TerminalPen pen;
    bool originMode = false;
    bool autoWrap = true;
    bool g0IsLineDrawing = false;
    bool g1IsLineDrawing = false;
    bool shiftedOut = false;
  };

  // The parameters of one control sequence: a list of parameters, each a list of optional
  // sub-parameters (";" and ":" separated); never empty.
  struct CSIParameters;

  Grid& activeGrid() { return isAlternateScreen_ ? alternateGrid_ : primaryGrid_; }
  const Grid& activeGrid() const { return isAlternateScreen_ ? alternateGrid_ : primaryGrid_; }
  Row& cursorRow() { return activeGrid()[static_cast<std::size_t>(cursorY_)]; }

  // Model (terminal_emulator.cpp).
  TerminalCell blankCell() const { return TerminalCell{}; }
  TerminalCell erasedCell() const { return TerminalCell{.pen = {.background = pen_.background}}; }
  // A row of erased cells for the current background, rebuilt when the width or the background
  // changes: erasing is then one block copy, which matters with a screen scrolling every line.
  const Row& erasedCells();
  void fillErased(Row& row, int from, int to) {
    const Row& erased = erasedCells();
    std::copy(erased.begin() + from, erased.begin() + to, row.begin() + from);
  }
  void eraseRow(Row& row) {
    const Row& erased = erasedCells();
    row.assign(erased.begin(), erased.end());
  }
  // A new row of erased cells, made from a row that left the scrollback when there is one.
  Row erasedRow();
  std::vector<bool> defaultTabStops() const;
  int fit(Grid& grid, int newColumns, int newRows, int keptRow, bool toScrollback);
  void appendScrollback(Row&& row);
  static void breakWideCharacter(Row& row, int x);

  // Interpreter (terminal_emulator_interpreter.cpp).
  void process(std::uint8_t byte);
  void processGround(std::uint8_t byte);
  void processEscape(std::uint8_t byte);
  void processEscapeIntermediate(std::uint8_t byte);
  void processCSI(std::uint8_t byte);
  void processOSC(std::uint8_t byte);
  void processOSCEscape(std::uint8_t byte);
  void executeControl(std::uint8_t byte);
  void flushUTF8();
  void dispatchCSI(std::uint8_t final);
  void dispatchOSC();
  void setPrivateModes(const CSIParameters& parameters, bool set);
  void selectGraphicRendition(const CSIParameters& parameters);
  void reportCursorPosition(bool privateForm);
  void respond(std::string_view reply);
  void showScreen(bool alternate);
  void printScalar(char32_t scalar);
  void attachCombining(char32_t scalar);

  // Editing operations (terminal_emulator_editing.cpp).
  void setCursor(int x, int y, bool clampToRegion);
  void moveCursorVertically(int delta);
  void indexStep();
  void reverseIndex();
  void scrollUp(int count);
  void scrollDown(int count);
  void eraseInDisplay(int mode);
  void eraseInLine(int mode);
  void eraseRange(Row& row, int from, int to);
  void eraseChars(int count);
  void insertBlanks(int count);
  void deleteChars(int count);
  void insertLines(int count);
  void deleteLines(int count);
  // Lines from the cursor row to the region's bottom move down (insert) or up (delete) by
  // `count`; nothing happens with the cursor outside the region.
  void shiftLinesInRegion(int count, bool down);
  void tabForward(int count);
  void tabBackward(int count);
  void setTabStop();
  void clearTabStops(int mode);
  SavedCursor& savedCursorOfActiveScreen() {
    return isAlternateScreen_ ? savedAlternate_ : savedPrimary_;
  }
  void saveCursor();
  void restoreCursor();
  void alignmentFill();
  void softReset();
  void fullReset();

  int columns_;
  int rows_;
  int cursorX_ = 0;
  int cursorY_ = 0;
  bool cursorVisible_ = true;
  bool applicationCursorKeys_ = false;
  bool bracketedPasteMode_ = false;
  bool isAlternateScreen_ = false;
  std::string title_;
  std::uint64_t revision_ = 0;
  std::deque<Row> scrollback_;
  int maxScrollbackLines_ = kDefaultMaxScrollbackLines;
  std::vector<Row> spareRows_;  // rows dropped from the scrollback, kept for reuse
  Row erasedCells_;

  Grid primaryGrid_;
  Grid alternateGrid_;
  TerminalPen pen_;
  bool pendingWrap_ = false;
  bool autoWrap_ = true;
  bool originMode_ = false;
  bool insertMode_ = false;
  int scrollTop_ = 0;
  int scrollBottom_;
  std::vector<bool> tabStops_;
  bool g0IsLineDrawing_ = false;
  bool g1IsLineDrawing_ = false;
  bool shiftedOut_ = false;
  std::optional<char32_t> lastPrinted_;
  SavedCursor savedPrimary_;
  SavedCursor savedAlternate_;

  ParserState state_ = ParserState::ground;
  std::string escIntermediates_;
  std::string csiParams_;
  std::string csiIntermediates_;
  std::string oscBuffer_;
  std::string utf8Buffer_;
  int utf8Needed_ = 0;
};

}  // namespace quillane
