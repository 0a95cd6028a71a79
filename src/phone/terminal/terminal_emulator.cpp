// The screen model of the terminal emulator: creation, resizing, the scrollback, the screen
// text, display widths and the rule that keeps wide characters whole.

#include "phone/terminal/terminal_emulator.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <utility>

namespace quillane {
namespace {

struct ScalarRange {
  char32_t first;
  char32_t last;
};

// East Asian wide characters and emoji presented as pictures: two cells. Sorted, disjoint.
constexpr std::array kWideRanges{
    ScalarRange{0x1100, 0x115F},   ScalarRange{0x231A, 0x231B},   ScalarRange{0x2329, 0x232A},
    ScalarRange{0x23E9, 0x23EC},   ScalarRange{0x23F0, 0x23F0},   ScalarRange{0x23F3, 0x23F3},
    ScalarRange{0x25FD, 0x25FE},   ScalarRange{0x2614, 0x2615},   ScalarRange{0x2648, 0x2653},
    ScalarRange{0x267F, 0x267F},   ScalarRange{0x2693, 0x2693},   ScalarRange{0x26A1, 0x26A1},
    ScalarRange{0x26AA, 0x26AB},   ScalarRange{0x26BD, 0x26BE},   ScalarRange{0x26C4, 0x26C5},
    ScalarRange{0x26CE, 0x26CE},   ScalarRange{0x26D4, 0x26D4},   ScalarRange{0x26EA, 0x26EA},
    ScalarRange{0x26F2, 0x26F3},   ScalarRange{0x26F5, 0x26F5},   ScalarRange{0x26FA, 0x26FA},
    ScalarRange{0x26FD, 0x26FD},   ScalarRange{0x2705, 0x2705},   ScalarRange{0x270A, 0x270B},
    ScalarRange{0x2728, 0x2728},   ScalarRange{0x274C, 0x274C},   ScalarRange{0x274E, 0x274E},
    ScalarRange{0x2753, 0x2755},   ScalarRange{0x2757, 0x2757},   ScalarRange{0x2795, 0x2797},
    ScalarRange{0x27B0, 0x27B0},   ScalarRange{0x27BF, 0x27BF},   ScalarRange{0x2B1B, 0x2B1C},
    ScalarRange{0x2B50, 0x2B50},   ScalarRange{0x2B55, 0x2B55},   ScalarRange{0x2E80, 0x303E},
    ScalarRange{0x3041, 0x4DBF},   ScalarRange{0x4E00, 0xA4CF},   ScalarRange{0xA960, 0xA97F},
    ScalarRange{0xAC00, 0xD7A3},   ScalarRange{0xF900, 0xFAFF},   ScalarRange{0xFE10, 0xFE19},
    ScalarRange{0xFE30, 0xFE6F},   ScalarRange{0xFF00, 0xFF60},   ScalarRange{0xFFE0, 0xFFE6},
    ScalarRange{0x16FE0, 0x18CFF}, ScalarRange{0x1B000, 0x1B2FF}, ScalarRange{0x1F004, 0x1F004},
    ScalarRange{0x1F0CF, 0x1F0CF}, ScalarRange{0x1F18E, 0x1F18E}, ScalarRange{0x1F191, 0x1F19A},
    ScalarRange{0x1F200, 0x1F251}, ScalarRange{0x1F300, 0x1F320}, ScalarRange{0x1F32D, 0x1F335},
    ScalarRange{0x1F337, 0x1F37C}, ScalarRange{0x1F37E, 0x1F393}, ScalarRange{0x1F3A0, 0x1F3CA},
    ScalarRange{0x1F3CF, 0x1F3D3}, ScalarRange{0x1F3E0, 0x1F3F0}, ScalarRange{0x1F3F4, 0x1F3F4},
    ScalarRange{0x1F3F8, 0x1F43E}, ScalarRange{0x1F440, 0x1F440}, ScalarRange{0x1F442, 0x1F4FC},
    ScalarRange{0x1F4FF, 0x1F53D}, ScalarRange{0x1F54B, 0x1F54E}, ScalarRange{0x1F550, 0x1F567},
    ScalarRange{0x1F57A, 0x1F57A}, ScalarRange{0x1F595, 0x1F596}, ScalarRange{0x1F5A4, 0x1F5A4},
    ScalarRange{0x1F5FB, 0x1F64F}, ScalarRange{0x1F680, 0x1F6C5}, ScalarRange{0x1F6CC, 0x1F6CC},
    ScalarRange{0x1F6D0, 0x1F6D2}, ScalarRange{0x1F6D5, 0x1F6D7}, ScalarRange{0x1F6DC, 0x1F6DF},
    ScalarRange{0x1F6EB, 0x1F6EC}, ScalarRange{0x1F6F4, 0x1F6FC}, ScalarRange{0x1F7E0, 0x1F7EB},
    ScalarRange{0x1F7F0, 0x1F7F0}, ScalarRange{0x1F90C, 0x1F93A}, ScalarRange{0x1F93C, 0x1F945},
    ScalarRange{0x1F947, 0x1F9FF}, ScalarRange{0x1FA70, 0x1FAFF}, ScalarRange{0x20000, 0x2FFFD},
    ScalarRange{0x30000, 0x3FFFD},
};

bool isWide(char32_t scalar) {
  const auto* range =
      std::lower_bound(kWideRanges.begin(), kWideRanges.end(), scalar,
                       [](const ScalarRange& range, char32_t value) { return range.last < value; });
  return range != kWideRanges.end() && range->first <= scalar;
}

}  // namespace

TerminalEmulator::TerminalEmulator(int columns, int rows)
    : columns_(std::max(columns, 2)),
      rows_(std::max(rows, 2)),
      primaryGrid_(static_cast<std::size_t>(rows_), Row(static_cast<std::size_t>(columns_))),
      alternateGrid_(primaryGrid_),
      scrollBottom_(rows_ - 1),
      tabStops_(defaultTabStops()) {}

std::vector<bool> TerminalEmulator::defaultTabStops() const {
  std::vector<bool> stops(static_cast<std::size_t>(columns_), false);
  for (std::size_t x = 8; x < stops.size(); x += 8) stops[x] = true;
  return stops;
}

std::string TerminalEmulator::screenText() const {
  std::string text;
  const Grid& grid = activeGrid();
  for (std::size_t y = 0; y < grid.size(); ++y) {
    if (y > 0) text += '\n';
    const std::size_t rowStart = text.size();
    for (const TerminalCell& cell : grid[y]) {
      if (cell.width != 0) text += cell.character.text();
    }
    const std::size_t kept = text.find_last_not_of(' ');
    text.resize(kept == std::string::npos || kept < rowStart ? rowStart : kept + 1);
  }
  return text;
}

void TerminalEmulator::resize(int columns, int rows) {
  columns = std::max(columns, 2);
  rows = std::max(rows, 2);
  if (columns == columns_ && rows == rows_) return;

  const int primaryKeptRow = isAlternateScreen_ ? savedPrimary_.y : cursorY_;
  const int primaryShift = fit(primaryGrid_, columns, rows, primaryKeptRow, true);
  const int alternateShift =
      fit(alternateGrid_, columns, rows, isAlternateScreen_ ? cursorY_ : 0, false);
  if (isAlternateScreen_) {
    cursorY_ -= alternateShift;
    savedPrimary_.y = std::max(savedPrimary_.y - primaryShift, 0);
  } else {
    cursorY_ -= primaryShift;
  }

  columns_ = columns;
  rows_ = rows;
  scrollTop_ = 0;
  scrollBottom_ = rows_ - 1;
  tabStops_ = defaultTabStops();

  cursorX_ = std::min(cursorX_, columns_ - 1);
  cursorY_ = std::clamp(cursorY_, 0, rows_ - 1);
  for (SavedCursor* saved : {&savedPrimary_, &savedAlternate_}) {
    saved->x = std::min(saved->x, columns_ - 1);
    saved->y = std::min(saved->y, rows_ - 1);
  }
  pendingWrap_ = false;
  ++revision_;
}

int TerminalEmulator::fit(Grid& grid, int newColumns, int newRows, int keptRow, bool toScrollback) {
  int removed = 0;
  if (keptRow >= newRows) {
    removed = std::min(keptRow - newRows + 1, static_cast<int>(grid.size()));
    if (toScrollback) {
      for (int y = 0; y < removed; ++y)
        appendScrollback(std::move(grid[static_cast<std::size_t>(y)]));
    }
    grid.erase(grid.begin(), grid.begin() + removed);
  }
  grid.resize(static_cast<std::size_t>(newRows), Row(static_cast<std::size_t>(newColumns)));
  const auto width = static_cast<std::size_t>(newColumns);
  for (Row& row : grid) {
    if (row.size() > width) {
      row.resize(width);
      if (row.back().width == 2) row.back() = blankCell();
    } else {
      row.resize(width);
    }
  }
  return removed;
}

void TerminalEmulator::appendScrollback(Row&& row) {
  if (maxScrollbackLines_ <= 0) return;
  scrollback_.push_back(std::move(row));
  while (scrollback_.size() > static_cast<std::size_t>(maxScrollbackLines_)) {
    if (spareRows_.size() < static_cast<std::size_t>(rows_)) {
      spareRows_.push_back(std::move(scrollback_.front()));
    }
    scrollback_.pop_front();
  }
}

TerminalEmulator::Row TerminalEmulator::erasedRow() {
  if (spareRows_.empty()) return erasedCells();
  Row row = std::move(spareRows_.back());
  spareRows_.pop_back();
  eraseRow(row);
  return row;
}

const TerminalEmulator::Row& TerminalEmulator::erasedCells() {
  if (erasedCells_.size() != static_cast<std::size_t>(columns_) || erasedCells_.empty() ||
      erasedCells_.front() != erasedCell()) {
    erasedCells_.assign(static_cast<std::size_t>(columns_), erasedCell());
  }
  return erasedCells_;
}

void TerminalEmulator::breakWideCharacter(Row& row, int x) {
  const auto at = static_cast<std::size_t>(x);
  if (row[at].width == 2 && at + 1 < row.size()) {
    row[at + 1].character = TerminalCharacter();
    row[at + 1].width = 1;
  } else if (row[at].width == 0 && at > 0) {
    row[at - 1].character = TerminalCharacter();
    row[at - 1].width = 1;
  }
}

int TerminalEmulator::displayWidth(char32_t scalar) {
  if (scalar < 0x300) return 1;
  const auto category = u_charType(static_cast<UChar32>(scalar));
  if (category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK || category == U_FORMAT_CHAR) {
    return 0;
  }
  if (scalar == 0x200B || (scalar >= 0xFE00 && scalar <= 0xFE0F) ||
      (scalar >= 0xE0100 && scalar <= 0xE01EF)) {
    return 0;
  }
  return isWide(scalar) ? 2 : 1;
}

}  // namespace quillane
