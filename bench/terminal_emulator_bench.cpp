// The phone's terminal emulator over 10 MB of real program output, beside libvterm fed the same
// bytes at the same size in the same run.
//
// The recording is made once at start-up: programs run in a session of a private tmux server
// (coloured recursive listings, coloured search results, wide and combining text, vi paging
// through a header file), and a tmux client on a pseudo-terminal of 120 x 40 cells draws them;
// what the client prints is what a phone receives from a live terminal. The recording is
// repeated up to 10 MB. Both emulators are fed it in 4 KiB pieces (about one terminal frame's
// data), keep a screen with the alternate screen and 1000 rows of scrollback, and start fresh in
// every iteration.

#include <benchmark/benchmark.h>
#include <vterm.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "phone/terminal/terminal_emulator.h"
#include "test_support/tmux_client_on_pty.h"

namespace quillane {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr int kColumns = 120;
constexpr int kRows = 40;
constexpr std::size_t kRecordingBytes = 10 * 1024 * 1024;
constexpr std::size_t kPieceBytes = 4096;
constexpr std::size_t kScrollbackRows = 1000;

// What is typed into the shell, one command line or key at a time. A step with a marker waits
// until the client has drawn it (a marker is "REC-" and a sum that the shell works out, so the
// typed line does not contain it); a step without one waits until the client has drawn
// something and then been quiet for a moment.
struct Step {
  std::string keys;
  std::string marker;
};

std::vector<Step> recordingSteps() {
  std::vector<Step> steps{
      {"ls --color=always -laR /usr/share/doc | head -c 3000000; echo REC-$((0+1))\r", "REC-1"},
      {"grep --color=always -rn struct /usr/include/linux | head -c 3000000; "
       "echo REC-$((0+2))\r",
       "REC-2"},
      {"for i in $(seq 1 3000); do printf '\\344\\270\\255\\346\\226\\207 line %s "
       "e\\314\\201 \\033[1;3%sm\\360\\237\\230\\200\\033[m\\n' $i $((i%7+1)); done; "
       "echo REC-$((0+3))\r",
       "REC-3"},
      {"vi -u NONE -N -n /usr/include/unistd.h\r", ""},
  };
  // Page by page (vi draws nothing while keys are waiting), then leave.
  for (int i = 0; i < 30; ++i) steps.push_back({"\x06", ""});
  steps.push_back({":q!\r", ""});
  steps.push_back({"echo REC-$((0+4))\r", "REC-4"});
  return steps;
}

// Runs the steps in tmux and returns what the client printed, repeated up to 10 MB; empty when
// tmux is missing or fails.
std::string makeRecording() {
  if (!TmuxClientOnPTY::tmuxAvailable()) return {};
  std::string recorded;
  try {
    TmuxClientOnPTY tmux(kColumns, kRows);
    // The client's queries get a terminal's answers, as on the phone.
    TerminalEmulator answering(kColumns, kRows);
    answering.onResponse = [&](ByteView reply) { tmux.write(toString(reply)); };
    const auto take = [&](std::chrono::milliseconds wait) {
      const std::string output = tmux.read(wait);
      answering.feed(output);
      recorded += output;
      return !output.empty();
    };
    take(1s);  // the client's first drawing
    while (take(100ms)) {
    }
    for (const Step& step : recordingSteps()) {
      const std::size_t start = recorded.size();
      tmux.write(step.keys);
      const auto deadline = SteadyClock::now() + 60s;
      if (step.marker.empty()) {
        take(5s);
      } else {
        while (recorded.find(step.marker, start) == std::string::npos &&
               SteadyClock::now() < deadline) {
          take(100ms);
        }
      }
      while (take(step.marker.empty() ? 30ms : 200ms)) {
      }
    }
  } catch (const std::exception&) {
    return {};
  }
  if (recorded.empty()) return {};
  std::fprintf(stderr, "terminal recording: %zu bytes from tmux\n", recorded.size());
  std::string recording;
  recording.reserve(kRecordingBytes);
  while (recording.size() < kRecordingBytes) {
    recording.append(recorded, 0, kRecordingBytes - recording.size());
  }
  return recording;
}

const std::string& recording() {
  static const std::string bytes = [] {
    const auto started = SteadyClock::now();
    std::string made = makeRecording();
    std::fprintf(stderr, "terminal recording: %zu bytes in %.1f s\n", made.size(),
                 std::chrono::duration<double>(SteadyClock::now() - started).count());
    return made;
  }();
  return bytes;
}

// Hands the recording to `feed` in pieces.
template <class Feed>
void feedRecording(Feed&& feed) {
  const std::string& bytes = recording();
  for (std::size_t at = 0; at < bytes.size(); at += kPieceBytes) {
    feed(bytes.data() + at, std::min(kPieceBytes, bytes.size() - at));
  }
}

void BM_TerminalEmulatorFeed(benchmark::State& state) {
  if (recording().empty()) {
    state.SkipWithError("no recording: tmux is missing or failed");
    return;
  }
  for (auto _ : state) {
    TerminalEmulator terminal(kColumns, kRows);
    feedRecording([&](const char* data, std::size_t size) {
      terminal.feed(ByteView(reinterpret_cast<const std::uint8_t*>(data), size));
    });
    benchmark::DoNotOptimize(terminal.revision());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * recording().size()));
}
BENCHMARK(BM_TerminalEmulatorFeed)->Unit(benchmark::kMillisecond);

// libvterm's screen layer with the alternate screen on and the rows that scroll off kept, like
// the emulator's scrollback.
class LibvtermScreen {
 public:
  LibvtermScreen() : terminal_(vterm_new(kRows, kColumns)) {
    if (!terminal_) throw std::runtime_error("vterm_new failed");
    vterm_set_utf8(terminal_, 1);
    vterm_output_set_callback(
        terminal_, [](const char*, std::size_t, void*) {}, nullptr);
    VTermScreen* screen = vterm_obtain_screen(terminal_);
    vterm_screen_enable_altscreen(screen, 1);
    callbacks_.sb_pushline = &LibvtermScreen::pushLine;
    vterm_screen_set_callbacks(screen, &callbacks_, this);
    vterm_screen_reset(screen, 1);
  }
  ~LibvtermScreen() { vterm_free(terminal_); }
  LibvtermScreen(const LibvtermScreen&) = delete;
  LibvtermScreen& operator=(const LibvtermScreen&) = delete;

  void feed(const char* data, std::size_t size) { vterm_input_write(terminal_, data, size); }
  std::size_t scrollbackRows() const { return scrollback_.size(); }

 private:
  static int pushLine(int columns, const VTermScreenCell* cells, void* user) {
    auto* self = static_cast<LibvtermScreen*>(user);
    std::vector<VTermScreenCell> row;
    if (self->scrollback_.size() == kScrollbackRows) {
      row = std::move(self->scrollback_.front());
      self->scrollback_.pop_front();
    }
    row.assign(cells, cells + columns);
    self->scrollback_.push_back(std::move(row));
    return 1;
  }

  VTerm* terminal_;
  VTermScreenCallbacks callbacks_{};
  std::deque<std::vector<VTermScreenCell>> scrollback_;
};

void BM_LibvtermFeed(benchmark::State& state) {
  if (recording().empty()) {
    state.SkipWithError("no recording: tmux is missing or failed");
    return;
  }
  for (auto _ : state) {
    LibvtermScreen terminal;
    feedRecording([&](const char* data, std::size_t size) { terminal.feed(data, size); });
    benchmark::DoNotOptimize(terminal.scrollbackRows());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * recording().size()));
}
BENCHMARK(BM_LibvtermFeed)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillane
