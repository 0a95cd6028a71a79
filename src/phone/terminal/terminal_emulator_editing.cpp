// The screen editing operations of the terminal emulator that the interpreter invokes: cursor
// movement, the index step, scrolling, erasing, inserting and deleting, tab stops, saving and
// restoring the cursor, the alignment fill and the resets. They work on the screen shown, keep
// every row at `columns` cells, fill with erased cells and keep wide characters whole.

#include <algorithm>
#include <iterator>

#include "phone/terminal/terminal_emulator.h"

namespace quillane {

void TerminalEmulator::setCursor(int x, int y, bool clampToRegion) {
  cursorX_ = std::clamp(x, 0, columns_ - 1);
  cursorY_ = clampToRegion ? std::clamp(y, scrollTop_, scrollBottom_) : std::clamp(y, 0, rows_ - 1);
  pendingWrap_ = false;
}

void TerminalEmulator::moveCursorVertically(int delta) {
  if (cursorY_ >= scrollTop_ && cursorY_ <= scrollBottom_) {
    cursorY_ = std::clamp(cursorY_ + delta, scrollTop_, scrollBottom_);
  } else {
    cursorY_ = std::clamp(cursorY_ + delta, 0, rows_ - 1);
  }
  pendingWrap_ = false;
}

void TerminalEmulator::indexStep() {
  if (cursorY_ == scrollBottom_) {
    scrollUp(1);
  } else if (cursorY_ < rows_ - 1) {
    ++cursorY_;
  }
}

void TerminalEmulator::reverseIndex() {
  if (cursorY_ == scrollTop_) {
    scrollDown(1);
  } else if (cursorY_ > 0) {
    --cursorY_;
  }
  pendingWrap_ = false;
}

void TerminalEmulator::scrollUp(int count) {
  const int n = std::min(count, scrollBottom_ - scrollTop_ + 1);
  if (n <= 0) return;
  Grid& grid = activeGrid();
  const auto top = grid.begin() + scrollTop_;
  const auto bottom = grid.begin() + scrollBottom_ + 1;
  // The leaving rows move to the end of the region, where they are replaced by erased rows.
  std::rotate(top, top + n, bottom);
  const bool keep = !isAlternateScreen_ && scrollTop_ == 0;
  for (auto row = bottom - n; row != bottom; ++row) {
    if (keep) {
      appendScrollback(std::move(*row));
      *row = erasedRow();
    } else {
      eraseRow(*row);
    }
  }
}

void TerminalEmulator::scrollDown(int count) {
  const int n = std::min(count, scrollBottom_ - scrollTop_ + 1);
  if (n <= 0) return;
  Grid& grid = activeGrid();
  const auto top = grid.begin() + scrollTop_;
  const auto bottom = grid.begin() + scrollBottom_ + 1;
  std::rotate(top, bottom - n, bottom);
  for (auto row = top; row != top + n; ++row) eraseRow(*row);
}

void TerminalEmulator::eraseRange(Row& row, int from, int to) {
  if (from >= to) return;
  if (from > 0) breakWideCharacter(row, from);
  if (to < columns_) breakWideCharacter(row, to - 1);
  fillErased(row, from, to);
}

void TerminalEmulator::eraseInDisplay(int mode) {
  Grid& grid = activeGrid();
  switch (mode) {
    case 0:
      eraseRange(cursorRow(), cursorX_, columns_);
      for (int y = cursorY_ + 1; y < rows_; ++y) eraseRow(grid[static_cast<std::size_t>(y)]);
      break;
    case 1:
      eraseRange(cursorRow(), 0, cursorX_ + 1);
      for (int y = 0; y < cursorY_; ++y) eraseRow(grid[static_cast<std::size_t>(y)]);
      break;
    case 2:
      for (Row& row : grid) eraseRow(row);
      break;
    case 3:
      scrollback_.clear();
      break;
    default:
      break;
  }
  pendingWrap_ = false;
}

void TerminalEmulator::eraseInLine(int mode) {
  switch (mode) {
    case 0:
      eraseRange(cursorRow(), cursorX_, columns_);
      break;
    case 1:
      eraseRange(cursorRow(), 0, cursorX_ + 1);
      break;
    default:
      eraseRange(cursorRow(), 0, columns_);
      break;
  }
  pendingWrap_ = false;
}

void TerminalEmulator::eraseChars(int count) {
  const int n = std::min(count, columns_ - cursorX_);
  if (n <= 0) return;
  Row& row = cursorRow();
  breakWideCharacter(row, cursorX_);
  breakWideCharacter(row, cursorX_ + n - 1);
  fillErased(row, cursorX_, cursorX_ + n);
  pendingWrap_ = false;
}

void TerminalEmulator::insertBlanks(int count) {
  const int n = std::min(count, columns_ - cursorX_);
  if (n <= 0) return;
  Row& row = cursorRow();
  // Only a wide character split by the insertion point loses its halves (both become spaces);
  // one that starts at the cursor moves right whole.
  TerminalCell& atCursor = row[static_cast<std::size_t>(cursorX_)];
  if (atCursor.width == 0) {
    breakWideCharacter(row, cursorX_);
    atCursor.character = TerminalCharacter();
    atCursor.width = 1;
  }
  std::move_backward(row.begin() + cursorX_, row.end() - n, row.end());
  fillErased(row, cursorX_, cursorX_ + n);
  if (row.back().width == 2) row.back() = erasedCell();
  pendingWrap_ = false;
}

void TerminalEmulator::deleteChars(int count) {
  const int n = std::min(count, columns_ - cursorX_);
  if (n <= 0) return;
  Row& row = cursorRow();
  breakWideCharacter(row, cursorX_);
  breakWideCharacter(row, cursorX_ + n - 1);
  std::move(row.begin() + cursorX_ + n, row.end(), row.begin() + cursorX_);
  fillErased(row, columns_ - n, columns_);
  pendingWrap_ = false;
}

void TerminalEmulator::insertLines(int count) { shiftLinesInRegion(count, true); }

void TerminalEmulator::deleteLines(int count) { shiftLinesInRegion(count, false); }

void TerminalEmulator::shiftLinesInRegion(int count, bool down) {
  if (cursorY_ < scrollTop_ || cursorY_ > scrollBottom_) return;
  const int n = std::min(count, scrollBottom_ - cursorY_ + 1);
  if (n > 0) {
    Grid& grid = activeGrid();
    const auto at = grid.begin() + cursorY_;
    const auto bottom = grid.begin() + scrollBottom_ + 1;
    // The rows that leave the region move to where the erased rows go.
    std::rotate(at, down ? bottom - n : at + n, bottom);
    const auto erased = down ? at : bottom - n;
    for (auto row = erased; row != erased + n; ++row) eraseRow(*row);
  }
  cursorX_ = 0;
  pendingWrap_ = false;
}

void TerminalEmulator::tabForward(int count) {
  int x = cursorX_;
  for (int step = 0; step < count && x < columns_ - 1; ++step) {
    if (x + 1 >= columns_ - 1) {
      x = x + 1;
      continue;
    }
    int next = x + 1;
    while (next < columns_ - 1 && !tabStops_[static_cast<std::size_t>(next)]) ++next;
    x = next;
  }
  cursorX_ = std::min(x, columns_ - 1);
  pendingWrap_ = false;
}

void TerminalEmulator::tabBackward(int count) {
  int x = cursorX_;
  for (int step = 0; step < count && x > 0; ++step) {
    if (x < 2) {
      x = x - 1;
      continue;
    }
    int previous = x - 1;
    while (previous > 1 && !tabStops_[static_cast<std::size_t>(previous)]) --previous;
    x = previous == 1 && !tabStops_[1] ? 0 : previous;
  }
  cursorX_ = std::max(x, 0);
  pendingWrap_ = false;
}

void TerminalEmulator::setTabStop() {
  if (cursorX_ < columns_) tabStops_[static_cast<std::size_t>(cursorX_)] = true;
}

void TerminalEmulator::clearTabStops(int mode) {
  if (mode == 0) {
    tabStops_[static_cast<std::size_t>(cursorX_)] = false;
  } else if (mode == 3) {
    std::fill(tabStops_.begin(), tabStops_.end(), false);
  }
}

void TerminalEmulator::saveCursor() {
  savedCursorOfActiveScreen() = SavedCursor{
      .x = cursorX_,
      .y = cursorY_,
      .pen = pen_,
      .originMode = originMode_,
      .autoWrap = autoWrap_,
      .g0IsLineDrawing = g0IsLineDrawing_,
      .g1IsLineDrawing = g1IsLineDrawing_,
      .shiftedOut = shiftedOut_,
  };
}

void TerminalEmulator::restoreCursor() {
  const SavedCursor& saved = savedCursorOfActiveScreen();
  cursorX_ = std::min(saved.x, columns_ - 1);
  cursorY_ = std::min(saved.y, rows_ - 1);
  pen_ = saved.pen;
  originMode_ = saved.originMode;
  autoWrap_ = saved.autoWrap;
  g0IsLineDrawing_ = saved.g0IsLineDrawing;
  g1IsLineDrawing_ = saved.g1IsLineDrawing;
  shiftedOut_ = saved.shiftedOut;
  pendingWrap_ = false;
}

void TerminalEmulator::alignmentFill() {
  TerminalCell letter{.character = TerminalCharacter(U'E')};
  for (Row& row : activeGrid()) std::fill(row.begin(), row.end(), letter);
}

void TerminalEmulator::softReset() {
  pen_ = TerminalPen{};
  cursorVisible_ = true;
  autoWrap_ = true;
  originMode_ = false;
  insertMode_ = false;
  applicationCursorKeys_ = false;
  scrollTop_ = 0;
  scrollBottom_ = rows_ - 1;
  g0IsLineDrawing_ = false;
  g1IsLineDrawing_ = false;
  shiftedOut_ = false;
  pendingWrap_ = false;
  savedPrimary_ = SavedCursor{};
  savedAlternate_ = SavedCursor{};
}

void TerminalEmulator::fullReset() {
  softReset();
  for (Grid* grid : {&primaryGrid_, &alternateGrid_}) {
    for (Row& row : *grid) row.assign(static_cast<std::size_t>(columns_), blankCell());
  }
  isAlternateScreen_ = false;
  bracketedPasteMode_ = false;
  tabStops_ = defaultTabStops();
  scrollback_.clear();
  cursorX_ = 0;
  cursorY_ = 0;
  title_.clear();
}

}  // namespace quillane
