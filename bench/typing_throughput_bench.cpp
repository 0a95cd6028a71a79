// How fast typed text reaches a window on each desktop backend, through the injector the daemon
// picks for that session: X11 (XTEST on Xvfb), GNOME (mutter's remote desktop session on a
// headless mutter) and wlroots (the virtual keyboard on a headless sway), each typing the same
// 5,000 mixed characters (letters, digits, punctuation, accented Latin, €, Greek, Cyrillic,
// Chinese, Japanese, Korean, new lines) into the tests' recording client, which has the keyboard.
//
// Figures: characters a second from the call that types the text (the injector already
// connected) to the window holding its last character ("x11_chars_per_second",
// "gnome_chars_per_second", "wlroots_chars_per_second"), and the share of the text the window got
// ("…_arrived", 1 when every character did). A character counts once the window reports it: X11,
// a key press other than a modifier; Wayland, the text a toolkit's text field would insert (GNOME
// types a character its layout lacks as a Unicode entry of several keys) or a Return.
// "load_average" says how busy the machine was. A backend whose stack cannot run here is left
// out, and the label says why.
//
// Two more X11 rows type text that is all outside the keyboard map, each character one the
// window has not had yet (CJK ideographs), so that every one lends a spare keycode: into the
// recording client, which answers pings and so tells when it has read a key
// ("x11_outside_keymap_…"), and into one that takes no pings, for which a lent keycode waits
// seconds before it is lent again ("x11_outside_keymap_no_ping_…", a short text). X11 rows also
// give the share of characters that arrived as themselves, in their place ("…_right").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop_backend.h"
#include "test_support/gnome_wayland_stack.h"
#include "test_support/mixed_typing_text.h"
#include "test_support/spawned_process.h"
#include "test_support/sway_wayland_stack.h"
#include "test_support/x11_recorded_text.h"
#include "test_support/xvfb_display.h"
#include "thread_cpu.h"

namespace quillane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kCharacters = 5000;
// Longer than the slowest backend takes (GNOME, a few hundred characters a second).
constexpr auto kPatience = 120s;

// How many characters a window reported in `lines` from index `from` on.
using CharacterCount = std::function<std::size_t(const std::vector<std::string>&, std::size_t)>;

std::size_t x11Characters(const std::vector<std::string>& lines, std::size_t from) {
  std::size_t count = 0;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (!lines[i].starts_with("key_press ")) continue;
    // Shift, Control, Alt, Super and the like (0xffe1 to 0xffee) type nothing.
    const unsigned long keysym = std::stoul(lines[i].substr(10), nullptr, 16);
    if (keysym < 0xffe1 || keysym > 0xffee) ++count;
  }
  return count;
}

std::size_t waylandCharacters(const std::vector<std::string>& lines, std::size_t from) {
  std::size_t count = 0;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (lines[i].starts_with("text ") || lines[i].starts_with("key_press 0xff0d ")) ++count;
  }
  return count;
}

// The share of `text` that `typed` has as itself, in its place.
double rightShare(std::u32string text, const std::u32string& typed) {
  if (text.empty()) return 0;
  std::replace(text.begin(), text.end(), U'\n', U'\r');
  std::size_t right = 0;
  for (std::size_t i = 0; i < std::min(text.size(), typed.size()); ++i)
    right += text[i] == typed[i];
  return static_cast<double>(right) / static_cast<double>(text.size());
}

struct TypingMeasure {
  double charactersPerSecond = 0;
  double arrived = 0;
  std::optional<double> right;
};

// `count` characters of text all outside an X11 keyboard map, none twice.
std::u32string outsideKeymapText(std::size_t count) {
  std::u32string text;
  for (char32_t point = 0x4e00; text.size() < count; ++point) text.push_back(point);
  return text;
}

// Types `text` into `window` and times it until the window has the last character, or until
// it gets no more for a few seconds after the typing ended. `windowGot` (X11) gives what the
// window got, for the share that is right.
TypingMeasure measureTyping(
    InputInjector& injector, SpawnedProcess& window, const CharacterCount& count,
    const std::u32string& text = mixedTypingCodePoints(kCharacters),
    const std::function<std::u32string(const std::vector<std::string>&, std::size_t)>& windowGot =
        nullptr) {
  // Connected (and, where it has one, its keyboard warmed up) before the clock starts.
  injector.available();
  const std::size_t from = window.lines().size();
  const Clock::time_point start = Clock::now();
  std::atomic<bool> typed{false};
  std::thread typing([&] {
    injector.typeText(text);
    typed = true;
  });
  std::size_t got = 0;
  Clock::time_point last = start;
  while (got < text.size() && Clock::now() - start < kPatience) {
    std::this_thread::sleep_for(5ms);
    const std::size_t now = count(window.lines(), from);
    if (now != got) last = Clock::now();
    got = now;
    if (typed && Clock::now() - last > 5s) break;
  }
  typing.join();
  const double seconds = std::chrono::duration<double>(last - start).count();
  TypingMeasure measure{.charactersPerSecond = seconds > 0 ? static_cast<double>(got) / seconds : 0,
                        .arrived = static_cast<double>(got) / static_cast<double>(text.size())};
  if (windowGot) measure.right = rightShare(text, windowGot(window.lines(), from));
  return measure;
}

void BM_TypingThroughput(benchmark::State& state) {
  std::vector<std::string> leftOut;
  const auto record = [&](const std::string& name, const TypingMeasure& measure) {
    state.counters[name + "_chars_per_second"] = measure.charactersPerSecond;
    state.counters[name + "_arrived"] = measure.arrived;
    if (measure.right) state.counters[name + "_right"] = *measure.right;
  };
  for (auto _ : state) {
    state.counters["load_average"] = loadAverage();
    {
      XvfbDisplay display;
      auto window = display.ready() ? display.startRecorder() : nullptr;
      if (window) {
        auto injector =
            makeDesktopBackend(DesktopBackendKind::x11, {.x11Display = display.name()}).injector;
        record("x11", measureTyping(*injector, *window, x11Characters,
                                    mixedTypingCodePoints(kCharacters), x11RecordedText));
        record("x11_outside_keymap", measureTyping(*injector, *window, x11Characters,
                                                   outsideKeymapText(1000), x11RecordedText));
      } else {
        leftOut.push_back("X11: " +
                          (display.ready() ? "the window did not show" : display.whyNotReady()));
      }
    }
    {
      XvfbDisplay display;
      auto window = display.ready() ? display.startRecorder({"--no-ping"}) : nullptr;
      if (window) {
        auto injector =
            makeDesktopBackend(DesktopBackendKind::x11, {.x11Display = display.name()}).injector;
        record("x11_outside_keymap_no_ping", measureTyping(*injector, *window, x11Characters,
                                                           outsideKeymapText(60), x11RecordedText));
      }
    }
    {
      GnomeWaylandStack stack;
      auto window = stack.ready() ? stack.startRecorder() : nullptr;
      if (window) {
        auto injector =
            makeDesktopBackend(
                DesktopBackendKind::gnomeWayland,
                {.sessionBusAddress = stack.busAddress(),
                 .pipeWireSocket = (stack.runtimeFolder() / "pipewire-0").string(),
                 .waylandDisplay = (stack.runtimeFolder() / stack.waylandDisplay()).string()})
                .injector;
        record("gnome", measureTyping(*injector, *window, waylandCharacters));
      } else {
        leftOut.push_back("GNOME: " +
                          (stack.ready() ? "the window did not show" : stack.whyNotReady()));
      }
    }
    {
      SwayWaylandStack stack;
      auto window = stack.ready() ? stack.startRecorder() : nullptr;
      if (window) {
        auto injector =
            makeDesktopBackend(DesktopBackendKind::wlroots, {.waylandDisplay = stack.socket()})
                .injector;
        record("wlroots", measureTyping(*injector, *window, waylandCharacters));
      } else {
        leftOut.push_back("wlroots: " +
                          (stack.ready() ? "the window did not show" : stack.whyNotReady()));
      }
    }
  }
  std::string label;
  for (const std::string& why : leftOut) label += (label.empty() ? "left out: " : "; ") + why;
  state.SetLabel(label);
}
BENCHMARK(BM_TypingThroughput)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace quillane
