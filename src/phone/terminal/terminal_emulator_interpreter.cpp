// The byte interpreter of the terminal emulator: a VT100/xterm state machine with fixed caps on
// every buffer, UTF-8 assembly with replacement characters, the DEC line-drawing set, wide and
// combining characters, graphic renditions, modes and replies.

#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>

#include "phone/terminal/terminal_emulator.h"
#include "shared/text/unicode_text.h"

namespace quillane {
namespace {

constexpr std::uint8_t kBEL = 0x07;
constexpr std::uint8_t kBS = 0x08;
constexpr std::uint8_t kHT = 0x09;
constexpr std::uint8_t kLF = 0x0A;
constexpr std::uint8_t kVT = 0x0B;
constexpr std::uint8_t kFF = 0x0C;
constexpr std::uint8_t kCR = 0x0D;
constexpr std::uint8_t kSO = 0x0E;
constexpr std::uint8_t kSI = 0x0F;
constexpr std::uint8_t kCAN = 0x18;
constexpr std::uint8_t kSUB = 0x1A;
constexpr std::uint8_t kESC = 0x1B;
constexpr std::uint8_t kDEL = 0x7F;

constexpr std::size_t kMaxEscIntermediates = 4;
constexpr std::size_t kMaxCSIParams = 256;
constexpr std::size_t kMaxCSIIntermediates = 4;
constexpr std::size_t kMaxOSCBytes = 8192;
constexpr std::size_t kMaxTitleCharacters = 256;
constexpr int kMaxParameterValue = 65535;
constexpr char32_t kReplacementCharacter = 0xFFFD;

// The DEC special graphics set: the characters of U+0060 to U+007E.
constexpr std::array<char32_t, 31> kLineDrawing{
    0x25C6, 0x2592, 0x2409, 0x240C, 0x240D, 0x240A, 0x00B0, 0x00B1, 0x2424, 0x240B, 0x2518,
    0x2510, 0x250C, 0x2514, 0x253C, 0x23BA, 0x23BB, 0x2500, 0x23BC, 0x23BD, 0x251C, 0x2524,
    0x2534, 0x252C, 0x2502, 0x2264, 0x2265, 0x03C0, 0x2260, 0x00A3, 0x00B7,
};

bool isControl(std::uint8_t byte) { return byte < 0x20 || byte == kDEL; }

}  // namespace

struct TerminalEmulator::CSIParameters {
  static constexpr int kAbsent = -1;
  static constexpr std::size_t kMaxValues = kMaxCSIParams + 1;

  std::optional<char> marker;
  int parameterCount = 0;
  // Sub-parameters of all parameters in order; parameter i has those from starts[i] up to
  // starts[i + 1].
  std::array<int, kMaxValues> values;
  std::array<int, kMaxValues + 1> starts;

  static CSIParameters parse(std::string_view bytes) {
    CSIParameters parameters;
    if (!bytes.empty() && std::strchr("<=>?", bytes.front()) != nullptr) {
      parameters.marker = bytes.front();
      bytes.remove_prefix(1);
    }
    int valueCount = 0;
    int current = kAbsent;
    parameters.starts[0] = 0;
    for (char byte : bytes) {
      if (byte >= '0' && byte <= '9') {
        current =
            std::min((current == kAbsent ? 0 : current) * 10 + (byte - '0'), kMaxParameterValue);
      } else if (byte == ':') {
        parameters.values[static_cast<std::size_t>(valueCount++)] = current;
        current = kAbsent;
      } else if (byte == ';') {
        parameters.values[static_cast<std::size_t>(valueCount++)] = current;
        current = kAbsent;
        parameters.starts[static_cast<std::size_t>(++parameters.parameterCount)] = valueCount;
      }
    }
    parameters.values[static_cast<std::size_t>(valueCount++)] = current;
    parameters.starts[static_cast<std::size_t>(++parameters.parameterCount)] = valueCount;
    return parameters;
  }

  int subCount(int i) const {
    return starts[static_cast<std::size_t>(i) + 1] - starts[static_cast<std::size_t>(i)];
  }
  // Sub-parameter j of parameter i; absent when empty or missing.
  std::optional<int> sub(int i, int j) const {
    if (i >= parameterCount || j >= subCount(i)) return std::nullopt;
    const int value = values[static_cast<std::size_t>(starts[static_cast<std::size_t>(i)] + j)];
    return value == kAbsent ? std::nullopt : std::optional<int>(value);
  }
  std::optional<int> first(int i) const { return sub(i, 0); }
  // The first sub-parameter of parameter i as a count: 1 when absent, 0 or missing.
  int count(int i) const {
    const auto value = first(i);
    return value && *value != 0 ? *value : 1;
  }
};

void TerminalEmulator::feed(ByteView bytes) {
  for (std::uint8_t byte : bytes) process(byte);
  ++revision_;
}

void TerminalEmulator::process(std::uint8_t byte) {
  switch (state_) {
    case ParserState::ground:
      processGround(byte);
      break;
    case ParserState::escape:
      processEscape(byte);
      break;
    case ParserState::escapeIntermediate:
      processEscapeIntermediate(byte);
      break;
    case ParserState::csi:
      processCSI(byte);
      break;
    case ParserState::osc:
      processOSC(byte);
      break;
    case ParserState::oscEscape:
      processOSCEscape(byte);
      break;
    case ParserState::ignoreString:
      if (byte == kBEL || byte == kCAN || byte == kSUB) {
        state_ = ParserState::ground;
      } else if (byte == kESC) {
        state_ = ParserState::ignoreStringEscape;
      }
      break;
    case ParserState::ignoreStringEscape:
      state_ = byte == '\\' ? ParserState::ground : ParserState::ignoreString;
      break;
  }
}

void TerminalEmulator::processGround(std::uint8_t byte) {
  if (utf8Needed_ > 0) {
    if (byte >= 0x80 && byte <= 0xBF) {
      utf8Buffer_ += static_cast<char>(byte);
      if (--utf8Needed_ == 0) flushUTF8();
      return;
    }
    utf8Buffer_.clear();
    utf8Needed_ = 0;
    printScalar(kReplacementCharacter);
  }
  if (byte == kESC) {
    escIntermediates_.clear();
    state_ = ParserState::escape;
  } else if (isControl(byte)) {
    executeControl(byte);
  } else if (byte < 0x80) {
    printScalar(byte);
  } else if (byte >= 0xC2 && byte <= 0xF4) {
    utf8Buffer_.assign(1, static_cast<char>(byte));
    utf8Needed_ = byte <= 0xDF ? 1 : byte <= 0xEF ? 2 : 3;
  } else {
    printScalar(kReplacementCharacter);
  }
}

void TerminalEmulator::flushUTF8() {
  const auto* data = reinterpret_cast<const std::uint8_t*>(utf8Buffer_.data());
  const auto length = static_cast<std::int32_t>(utf8Buffer_.size());
  std::array<char32_t, 4> scalars;
  std::size_t count = 0;
  for (std::int32_t offset = 0; offset < length;) {
    UChar32 c;
    U8_NEXT_OR_FFFD(data, offset, length, c);
    scalars[count++] = static_cast<char32_t>(c);
  }
  utf8Buffer_.clear();
  for (std::size_t i = 0; i < count; ++i) printScalar(scalars[i]);
}

void TerminalEmulator::processEscape(std::uint8_t byte) {
  state_ = ParserState::ground;
  switch (byte) {
    case 'P':
    case 'X':
    case '^':
    case '_':
      state_ = ParserState::ignoreString;
      return;
    case '[':
      csiParams_.clear();
      csiIntermediates_.clear();
      state_ = ParserState::csi;
      return;
    case ']':
      oscBuffer_.clear();
      state_ = ParserState::osc;
      return;
    case kCAN:
    case kSUB:
      return;
    case kESC:
      escIntermediates_.clear();
      state_ = ParserState::escape;
      return;
    case '7':
      saveCursor();
      return;
    case '8':
      restoreCursor();
      return;
    case 'D':
      indexStep();
      pendingWrap_ = false;
      return;
    case 'E':
      cursorX_ = 0;
      indexStep();
      pendingWrap_ = false;
      return;
    case 'H':
      setTabStop();
      return;
    case 'M':
      reverseIndex();
      return;
    case 'c':
      fullReset();
      return;
    default:
      break;
  }
  if (byte >= 0x20 && byte <= 0x2F) {
    escIntermediates_.assign(1, static_cast<char>(byte));
    state_ = ParserState::escapeIntermediate;
  } else if (byte < 0x20) {
    executeControl(byte);
    state_ = ParserState::escape;
  }
}

void TerminalEmulator::processEscapeIntermediate(std::uint8_t byte) {
  if (byte >= 0x20 && byte <= 0x2F) {
    if (escIntermediates_.size() < kMaxEscIntermediates)
      escIntermediates_ += static_cast<char>(byte);
    return;
  }
  state_ = ParserState::ground;
  switch (escIntermediates_.front()) {
    case '#':
      if (byte == '8') alignmentFill();
      break;
    case '(':
      g0IsLineDrawing_ = byte == '0';
      break;
    case ')':
      g1IsLineDrawing_ = byte == '0';
      break;
    default:
      break;
  }
}

void TerminalEmulator::processCSI(std::uint8_t byte) {
  if (byte == kESC) {
    escIntermediates_.clear();
    state_ = ParserState::escape;
  } else if (byte >= 0x20 && byte <= 0x2F) {
    if (csiIntermediates_.size() < kMaxCSIIntermediates)
      csiIntermediates_ += static_cast<char>(byte);
  } else if (byte >= 0x30 && byte <= 0x3F) {
    if (csiParams_.size() < kMaxCSIParams) csiParams_ += static_cast<char>(byte);
  } else if (byte >= 0x40 && byte <= 0x7E) {
    state_ = ParserState::ground;
    dispatchCSI(byte);
  } else if (byte == kCAN || byte == kSUB || byte >= 0x80) {
    state_ = ParserState::ground;
  } else {
    executeControl(byte);
  }
}

void TerminalEmulator::processOSC(std::uint8_t byte) {
  if (byte == kBEL) {
    state_ = ParserState::ground;
    dispatchOSC();
  } else if (byte == kCAN || byte == kSUB) {
    oscBuffer_.clear();
    state_ = ParserState::ground;
  } else if (byte == kESC) {
    state_ = ParserState::oscEscape;
  } else if (oscBuffer_.size() < kMaxOSCBytes) {
    oscBuffer_ += static_cast<char>(byte);
  }
}

void TerminalEmulator::processOSCEscape(std::uint8_t byte) {
  if (byte == '\\') {
    state_ = ParserState::ground;
    dispatchOSC();
    return;
  }
  oscBuffer_.clear();
  escIntermediates_.clear();
  state_ = ParserState::escape;
  processEscape(byte);
}

void TerminalEmulator::executeControl(std::uint8_t byte) {
  switch (byte) {
    case kBEL:
      if (onBell) onBell();
      break;
    case kBS:
      if (pendingWrap_) {
        pendingWrap_ = false;
      } else if (cursorX_ > 0) {
        --cursorX_;
      }
      break;
    case kHT:
      tabForward(1);
      break;
    case kLF:
    case kVT:
    case kFF:
      indexStep();
      pendingWrap_ = false;
      break;
    case kCR:
      cursorX_ = 0;
      pendingWrap_ = false;
      break;
    case kSO:
      shiftedOut_ = true;
      break;
    case kSI:
      shiftedOut_ = false;
      break;
    default:
      break;
  }
}

void TerminalEmulator::dispatchCSI(std::uint8_t final) {
  if (!csiIntermediates_.empty()) {
    if (csiIntermediates_.front() == '!' && final == 'p') softReset();
    return;
  }
  const CSIParameters parameters = CSIParameters::parse(csiParams_);
  if (parameters.marker) {
    if (*parameters.marker == '>' && final == 'c') {
      respond("\x1b[>0;10;1c");
    } else if (*parameters.marker == '?' && (final == 'h' || final == 'l')) {
      setPrivateModes(parameters, final == 'h');
    } else if (*parameters.marker == '?' && final == 'n' && parameters.first(0) == 6) {
      reportCursorPosition(true);
    }
    return;
  }
  const int n1 = parameters.count(0);
  const auto regionRow = [&](int row) {
    return originMode_ ? std::clamp(row + scrollTop_, scrollTop_, scrollBottom_) : row;
  };
  switch (final) {
    case '@':
      insertBlanks(n1);
      break;
    case 'A':
      moveCursorVertically(-n1);
      break;
    case 'B':
    case 'e':
      moveCursorVertically(n1);
      break;
    case 'C':
    case 'a':
      setCursor(cursorX_ + n1, cursorY_, false);
      break;
    case 'D':
      setCursor(cursorX_ - n1, cursorY_, false);
      break;
    case 'E':
      moveCursorVertically(n1);
      cursorX_ = 0;
      break;
    case 'F':
      moveCursorVertically(-n1);
      cursorX_ = 0;
      break;
    case 'G':
    case '`':
      setCursor(n1 - 1, cursorY_, false);
      break;
    case 'H':
    case 'f':
      setCursor(parameters.count(1) - 1, regionRow(n1 - 1), false);
      break;
    case 'I':
      tabForward(n1);
      break;
    case 'J':
      eraseInDisplay(parameters.first(0).value_or(0));
      break;
    case 'K':
      eraseInLine(parameters.first(0).value_or(0));
      break;
    case 'L':
      insertLines(n1);
      break;
    case 'M':
      deleteLines(n1);
      break;
    case 'P':
      deleteChars(n1);
      break;
    case 'S':
      scrollUp(n1);
      break;
    case 'T':
      scrollDown(n1);
      break;
    case 'X':
      eraseChars(n1);
      break;
    case 'Z':
      tabBackward(n1);
      break;
    case 'b':
      if (lastPrinted_) {
        const char32_t repeated = *lastPrinted_;
        for (int i = std::min(n1, columns_ * rows_); i > 0; --i) printScalar(repeated);
      }
      break;
    case 'c':
      if (parameters.first(0).value_or(0) == 0) respond("\x1b[?62;22c");
      break;
    case 'd':
      setCursor(cursorX_, regionRow(n1 - 1), false);
      break;
    case 'g':
      clearTabStops(parameters.first(0).value_or(0));
      break;
    case 'h':
    case 'l':
      if (parameters.first(0) == 4) {
        insertMode_ = final == 'h';
      }
      break;
    case 'm':
      selectGraphicRendition(parameters);
      break;
    case 'n':
      if (parameters.first(0) == 5) {
        respond("\x1b[0n");
      } else if (parameters.first(0) == 6) {
        reportCursorPosition(false);
      }
      break;
    case 'r': {
      const int top = n1;
      const auto second = parameters.first(1);
      const int bottom = second && *second != 0 ? *second : rows_;
      if (top < bottom && bottom <= rows_) {
        scrollTop_ = top - 1;
        scrollBottom_ = bottom - 1;
        setCursor(0, originMode_ ? scrollTop_ : 0, false);
      }
      break;
    }
    case 's':
      saveCursor();
      break;
    case 'u':
      restoreCursor();
      break;
    default:
      break;
  }
}

void TerminalEmulator::reportCursorPosition(bool privateForm) {
  const int row = originMode_ ? cursorY_ - scrollTop_ + 1 : cursorY_ + 1;
  respond(std::string(privateForm ? "\x1b[?" : "\x1b[") + std::to_string(row) + ";" +
          std::to_string(cursorX_ + 1) + "R");
}

void TerminalEmulator::respond(std::string_view reply) {
  if (onResponse) onResponse(asBytes(reply));
}

void TerminalEmulator::showScreen(bool alternate) {
  if (isAlternateScreen_ == alternate) return;
  isAlternateScreen_ = alternate;
  pendingWrap_ = false;
}

void TerminalEmulator::setPrivateModes(const CSIParameters& parameters, bool set) {
  const auto clearAlternateGrid = [this] {
    for (Row& row : alternateGrid_) eraseRow(row);
  };
  for (int i = 0; i < parameters.parameterCount; ++i) {
    const auto mode = parameters.first(i);
    if (!mode) continue;
    switch (*mode) {
      case 1:
        applicationCursorKeys_ = set;
        break;
      case 6:
        originMode_ = set;
        cursorX_ = 0;
        cursorY_ = set ? scrollTop_ : 0;
        pendingWrap_ = false;
        break;
      case 7:
        autoWrap_ = set;
        break;
      case 25:
        cursorVisible_ = set;
        break;
      case 47:
        showScreen(set);
        break;
      case 1047:
        if (!set && isAlternateScreen_) clearAlternateGrid();
        showScreen(set);
        break;
      case 1048:
        set ? saveCursor() : restoreCursor();
        break;
      case 1049:
        if (set) {
          saveCursor();
          showScreen(true);
          clearAlternateGrid();
        } else {
          showScreen(false);
          restoreCursor();
        }
        break;
      case 2004:
        bracketedPasteMode_ = set;
        break;
      default:
        break;
    }
  }
}

void TerminalEmulator::selectGraphicRendition(const CSIParameters& parameters) {
  // An extended colour for the parameter at i: the colour, if any, and the parameters used.
  const auto extendedColor = [&](int i) -> std::pair<std::optional<TerminalColor>, int> {
    const auto component = [](std::optional<int> value) {
      return static_cast<std::uint8_t>(std::clamp(value.value_or(0), 0, 255));
    };
    if (parameters.subCount(i) >= 2) {
      const auto selector = parameters.sub(i, 1);
      const int further = parameters.subCount(i) - 2;
      if (selector == 2 && further >= 3) {
        const int start = further == 3 ? 2 : 3;
        return {TerminalColor::rgb(component(parameters.sub(i, start)),
                                   component(parameters.sub(i, start + 1)),
                                   component(parameters.sub(i, start + 2))),
                1};
      }
      if (selector == 5 && further >= 1) {
        return {TerminalColor::indexed(component(parameters.sub(i, 2))), 1};
      }
      return {std::nullopt, 1};
    }
    if (i + 1 >= parameters.parameterCount) return {std::nullopt, 1};
    const auto selector = parameters.first(i + 1);
    if (selector == 5 && i + 2 < parameters.parameterCount) {
      return {TerminalColor::indexed(component(parameters.first(i + 2))), 3};
    }
    if (selector == 2 && i + 4 < parameters.parameterCount) {
      return {
          TerminalColor::rgb(component(parameters.first(i + 2)), component(parameters.first(i + 3)),
                             component(parameters.first(i + 4))),
          5};
    }
    return {std::nullopt, 2};
  };

  // An absent parameter (also the only one, of CSI m) resets the pen like 0.
  for (int i = 0; i < parameters.parameterCount;) {
    const auto value = parameters.first(i);
    if (!value) {
      pen_ = TerminalPen{};
      ++i;
      continue;
    }
    if (*value == 38 || *value == 48 || *value == 58) {
      const auto [color, used] = extendedColor(i);
      if (color && *value == 38) pen_.foreground = *color;
      if (color && *value == 48) pen_.background = *color;
      i += used;
      continue;
    }
    TerminalCellAttributes& attributes = pen_.attributes;
    switch (*value) {
      case 0:
        pen_ = TerminalPen{};
        break;
      case 1:
        attributes.insert(TerminalCellAttributes::bold);
        break;
      case 2:
        attributes.insert(TerminalCellAttributes::dim);
        break;
      case 3:
        attributes.insert(TerminalCellAttributes::italic);
        break;
      case 4:
        if (parameters.subCount(i) >= 2 && parameters.sub(i, 1) == 0) {
          attributes.remove(TerminalCellAttributes::underline);
        } else {
          attributes.insert(TerminalCellAttributes::underline);
        }
        break;
      case 5:
      case 6:
        attributes.insert(TerminalCellAttributes::blink);
        break;
      case 7:
        attributes.insert(TerminalCellAttributes::inverse);
        break;
      case 8:
        attributes.insert(TerminalCellAttributes::invisible);
        break;
      case 9:
        attributes.insert(TerminalCellAttributes::strikethrough);
        break;
      case 21:
        attributes.insert(TerminalCellAttributes::underline);
        break;
      case 22:
        attributes.remove(TerminalCellAttributes::bold | TerminalCellAttributes::dim);
        break;
      case 23:
        attributes.remove(TerminalCellAttributes::italic);
        break;
      case 24:
        attributes.remove(TerminalCellAttributes::underline);
        break;
      case 25:
        attributes.remove(TerminalCellAttributes::blink);
        break;
      case 27:
        attributes.remove(TerminalCellAttributes::inverse);
        break;
      case 28:
        attributes.remove(TerminalCellAttributes::invisible);
        break;
      case 29:
        attributes.remove(TerminalCellAttributes::strikethrough);
        break;
      case 39:
        pen_.foreground = TerminalColor::defaultColor();
        break;
      case 49:
        pen_.background = TerminalColor::defaultColor();
        break;
      default:
        if (*value >= 30 && *value <= 37) {
          pen_.foreground = TerminalColor::indexed(static_cast<std::uint8_t>(*value - 30));
        } else if (*value >= 40 && *value <= 47) {
          pen_.background = TerminalColor::indexed(static_cast<std::uint8_t>(*value - 40));
        } else if (*value >= 90 && *value <= 97) {
          pen_.foreground = TerminalColor::indexed(static_cast<std::uint8_t>(*value - 90 + 8));
        } else if (*value >= 100 && *value <= 107) {
          pen_.background = TerminalColor::indexed(static_cast<std::uint8_t>(*value - 100 + 8));
        }
        break;
    }
    ++i;
  }
}

void TerminalEmulator::dispatchOSC() {
  std::string body;
  body.swap(oscBuffer_);
  if (!isWellFormedUTF8(body)) return;
  const std::size_t separator = body.find(';');
  if (separator == std::string::npos || separator == 0) return;
  int command = 0;
  for (char digit : std::string_view(body.data(), separator)) {
    if (digit < '0' || digit > '9') return;
    command = std::min(command * 10 + (digit - '0'), kMaxParameterValue);
  }
  if (command != 0 && command != 2) return;
  title_ = firstGraphemeClusters(std::string_view(body).substr(separator + 1), kMaxTitleCharacters);
}

void TerminalEmulator::printScalar(char32_t scalar) {
  const int width = displayWidth(scalar);
  if (width == 0) {
    attachCombining(scalar);
    return;
  }
  char32_t character = scalar;
  if ((shiftedOut_ ? g1IsLineDrawing_ : g0IsLineDrawing_) && scalar >= 0x60 && scalar <= 0x7E) {
    character = kLineDrawing[scalar - 0x60];
  }
  if (pendingWrap_ && autoWrap_) {
    cursorX_ = 0;
    indexStep();
  }
  pendingWrap_ = false;
  if (width == 2 && cursorX_ == columns_ - 1) {
    if (!autoWrap_) return;
    Row& row = cursorRow();
    breakWideCharacter(row, cursorX_);
    row[static_cast<std::size_t>(cursorX_)] = erasedCell();
    cursorX_ = 0;
    indexStep();
    pendingWrap_ = false;
  }
  if (insertMode_) insertBlanks(width);

  Row& row = cursorRow();
  const auto x = static_cast<std::size_t>(cursorX_);
  breakWideCharacter(row, cursorX_);
  if (width == 2) breakWideCharacter(row, cursorX_ + 1);
  row[x] = TerminalCell{TerminalCharacter(character), static_cast<std::uint8_t>(width), pen_};
  if (width == 2) row[x + 1] = TerminalCell{TerminalCharacter(), 0, pen_};
  lastPrinted_ = character;

  if (cursorX_ + width < columns_) {
    cursorX_ += width;
  } else {
    cursorX_ = columns_ - 1;
    pendingWrap_ = autoWrap_;
  }
}

void TerminalEmulator::attachCombining(char32_t scalar) {
  int target = pendingWrap_ ? cursorX_ : cursorX_ - 1;
  if (target < 0) return;
  Row& row = cursorRow();
  if (row[static_cast<std::size_t>(target)].width == 0 && target > 0) --target;
  TerminalCell& cell = row[static_cast<std::size_t>(target)];
  TerminalCharacter combined = cell.character;
  if (combined.append(scalar) && isSingleGraphemeCluster(combined.text())) {
    cell.character = combined;
  }
}

}  // namespace quillane
