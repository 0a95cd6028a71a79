// Feeds arbitrary bytes to the phone's terminal emulator in pieces, with screen resizes mixed
// in. Whatever arrives, the emulator must not crash, the cursor must stay on the screen, every
// row of both screens must hold exactly `columns` cells, no wide character may lose a half, and
// the scrollback must stay within its limit.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "phone/terminal/terminal_emulator.h"

namespace {

using quillane::TerminalCharacter;
using quillane::TerminalEmulator;

void require(bool condition) {
  if (!condition) std::abort();
}

void checkScreen(const TerminalEmulator& terminal, int scrollbackLimit) {
  const int columns = terminal.columns();
  require(columns >= 2 && terminal.rows() >= 2);
  require(terminal.cursorX() >= 0 && terminal.cursorX() < columns);
  require(terminal.cursorY() >= 0 && terminal.cursorY() < terminal.rows());
  require(terminal.scrollback().size() <= static_cast<std::size_t>(std::max(scrollbackLimit, 0)));
  for (int y = 0; y < terminal.rows(); ++y) {
    const TerminalEmulator::Row& row = terminal.row(y);
    require(row.size() == static_cast<std::size_t>(columns));
    for (int x = 0; x < columns; ++x) {
      const auto& cell = row[static_cast<std::size_t>(x)];
      require(!cell.character.text().empty() &&
              cell.character.text().size() <= TerminalCharacter::capacity);
      require(cell.width <= 2);
      if (cell.width == 2)
        require(x + 1 < columns && row[static_cast<std::size_t>(x) + 1].width == 0);
      if (cell.width == 0) require(x > 0 && row[static_cast<std::size_t>(x) - 1].width == 2);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  TerminalEmulator terminal(input.ConsumeIntegralInRange<int>(-2, 160),
                            input.ConsumeIntegralInRange<int>(-2, 60));
  const int scrollbackLimit = input.ConsumeIntegralInRange<int>(-1, 40);
  terminal.setMaxScrollbackLines(scrollbackLimit);
  std::size_t replies = 0;
  terminal.onResponse = [&](quillane::ByteView reply) { replies += reply.size(); };
  terminal.onBell = [&] { ++replies; };

  while (input.remaining_bytes() > 0) {
    if (input.ConsumeIntegralInRange<int>(0, 15) == 0) {
      terminal.resize(input.ConsumeIntegralInRange<int>(-2, 160),
                      input.ConsumeIntegralInRange<int>(-2, 60));
    } else {
      const std::vector<std::uint8_t> piece =
          input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(1, 512));
      terminal.feed(quillane::ByteView(piece));
    }
    (void)terminal.screenText();
    checkScreen(terminal, scrollbackLimit);
  }

  // Both screens: cancel whatever sequence is open (twice, for an escape inside an ignored
  // string), then show the other screen without clearing it, and back.
  const bool alternate = terminal.isAlternateScreen();
  terminal.feed(std::string_view("\x18\x18"));
  terminal.feed(std::string_view(alternate ? "\x1b[?47l" : "\x1b[?47h"));
  checkScreen(terminal, scrollbackLimit);
  terminal.feed(std::string_view(alternate ? "\x1b[?47h" : "\x1b[?47l"));
  checkScreen(terminal, scrollbackLimit);
  return 0;
}
