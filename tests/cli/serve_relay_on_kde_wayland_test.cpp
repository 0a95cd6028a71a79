// `serve-relay` on a headless KDE Plasma Wayland session of the test's own (KWin, PipeWire, the
// desktop portal with KDE's backend and a private session bus), with the tests' Wayland client
// full screen: the daemon serves the desktop through the portal, the phone's pointer, clicks,
// scrolling and keys arrive in the client, and the restore token the daemon keeps is passed to
// the portal again on the next start. Without a portal the phone gets the plain refusal.
//
// KWin's virtual outputs (Plasma 5.27) record no frame into a screen cast stream: the portal's
// stream runs but stays empty, so the snapshot here can only fail, and say so.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "core/desktop/wayland_session_error.h"
#include "platform/desktop_backend.h"
#include "shared/storage/secure_file.h"
#include "test_support/eventually.h"
#include "test_support/kwin_wayland_stack.h"
#include "test_support/mixed_typing_text.h"
#include "test_support/phone_on_desktop.h"
#include "test_support/relay_served_daemon.h"
#include "test_support/spawned_process.h"
#include "test_support/test_phone.h"
#include "test_support/wayland_recorder.h"
#include "test_support/wayland_stack_suite.h"

namespace quillane {
namespace {

using namespace std::chrono_literals;

// How long an idle sharing session may linger: the grace a use keeps it open for.
constexpr auto kSharingEnds = 30s;

// The messages dbus-monitor showed, one string each, runs of white space made one space.
std::vector<std::string> monitoredMessages(const std::vector<std::string>& lines) {
  std::vector<std::string> messages;
  for (const std::string& line : lines) {
    const bool header = line.starts_with("method call ") || line.starts_with("signal ") ||
                        line.starts_with("method return ") || line.starts_with("error ");
    if (header || messages.empty()) messages.emplace_back();
    const std::string words = std::regex_replace(line, std::regex(R"(^\s+|\s+$)"), "");
    messages.back() += " " + std::regex_replace(words, std::regex(R"(\s+)"), " ");
  }
  return messages;
}

// One compositor stack and one recording client for every test: starting KWin and the portal
// costs seconds.
class ServeRelayOnKdeWaylandTest : public WaylandStackSuite<KwinWaylandStack> {
 protected:
  void SetUp() override {
    if (!KwinWaylandStack::missingPrograms().empty()) {
      GTEST_SKIP() << KwinWaylandStack::missingPrograms();
    }
    ASSERT_TRUE(stack->ready()) << stack->whyNotReady();
    ASSERT_TRUE(recorder) << "the recording client showed no picture";
    // An earlier test's daemon is gone; so must its sharing session be.
    ASSERT_TRUE(eventually([] { return stack->portalSessions().empty(); }, kSharingEnds));
    firstLine = recorder->lines().size();
    daemon.emplace(stack->environment());
  }

  bool serve() {
    return daemon->serve({"--enable-desktop-input"}) && daemon->pairAndOpenSession(phone);
  }
  std::string daemonOutput() {
    return daemon && daemon->daemon ? daemon->daemon->out() + daemon->daemon->err() : "";
  }

  // The recorder's lines since the test began.
  std::vector<std::string> recorded() const {
    const auto lines = recorder->lines();
    return {lines.begin() + static_cast<long>(firstLine), lines.end()};
  }
  bool seen(const std::string& line) const {
    return recorder->waitForLine(line, 30s, firstLine) >= 0;
  }
  // The text the recorder got from its line `from` on, once it is as long as `expected`.
  std::string typedSince(std::size_t from, const std::string& expected) const {
    std::string typed;
    eventually(
        [&] {
          typed.clear();
          const auto all = recorder->lines();
          for (std::size_t i = from; i < all.size(); ++i) {
            if (all[i].starts_with("text ")) typed += all[i].substr(5);
          }
          return typed.size() >= expected.size();
        },
        30s);
    return typed;
  }

  std::size_t firstLine = 0;
  TestPhone phone{"PHONE-KDE", "KDE Phone"};
  std::optional<RelayServedDaemon> daemon;
  PhoneOnDesktop desktop() { return {*daemon, phone}; }
};

// The owner's reports name the portal, and say that this portal keeps no choice; the phone's
// display list is KWin's one output (its size from the portal, before any frame); the empty
// stream of KWin's virtual output makes the snapshot fail, with the daemon's sentence for a
// capture that got no picture.
TEST_F(ServeRelayOnKdeWaylandTest, TheReportsNameThePortalAndThePhoneSeesItsOneDisplay) {
  const auto status = daemon->run({"status"});
  ASSERT_EQ(status.exit.status, 0) << status.err;
  EXPECT_NE(status.out.find("Desktop Session:      desktop portal (Wayland), through the portal's "
                            "remote desktop and screen cast\n"),
            std::string::npos)
      << status.out;
  const auto permissions = daemon->run({"request-permissions"});
  ASSERT_EQ(permissions.exit.status, 0) << permissions.err;
  EXPECT_NE(permissions.out.find("Desktop Backend:          desktop portal (Wayland)"),
            std::string::npos)
      << permissions.out;
  // This portal gives no restore token for remote control: the owner is not told otherwise.
  EXPECT_NE(permissions.out.find("Desktop Permission:       granted in the desktop portal's "
                                 "dialog; this portal keeps no choice for remote control, so "
                                 "each new sharing session asks again\n"),
            std::string::npos)
      << permissions.out;

  ASSERT_TRUE(serve()) << daemonOutput();
  const auto displays = desktop().ask(ApplicationPayloadType::desktopDisplayListRequest);
  ASSERT_TRUE(displays.displayList && displays.tccSnapshot) << displays.errorMessage.value_or("");
  ASSERT_EQ(displays.displayList->size(), 1u);
  EXPECT_EQ(displays.displayList->front().widthPoints, 1920);
  EXPECT_EQ(displays.displayList->front().heightPoints, 1080);
  EXPECT_EQ(displays.displayList->front().pixelScale, 1.0);
  EXPECT_TRUE(displays.displayList->front().isMain);
  // The owner's report (its own portal session) and the phone's list (the daemon's) name the
  // display by one id, which the phone can ask for.
  EXPECT_NE(status.out.find("[id=" + std::to_string(displays.displayList->front().displayID) + "]"),
            std::string::npos)
      << status.out;
  EXPECT_EQ(*displays.tccSnapshot, (MacTCCPermissionSnapshot{.screenRecordingGranted = true,
                                                             .accessibilityGranted = true,
                                                             .sessionScreenLocked = false}));

  // The phone gets the daemon's plain error packet for a snapshot without a picture.
  RemoteApplicationPayload snapshot{.type = ApplicationPayloadType::desktopFrameRequest};
  snapshot.desktopFrameRequest =
      DesktopFrameRequestCommand{.qualityPreset = DesktopStreamQualityPreset::balancedWifi};
  const auto answer = daemon->exchange(
      {.kind = "envelope", .envelope = phone.seal(snapshot, daemon->channel, Date::now())});
  ASSERT_TRUE(answer) << daemonOutput();
  EXPECT_EQ(answer->kind, "error") << "KWin's virtual output drew into the stream";
  EXPECT_EQ(answer->errorMessage, "ScreenCaptureKit frame capture timed out.");
}

// A pointer move and click, a scroll, a shortcut and typed text arrive in the client as it
// would get them from a person; the sharing session ends once the phone stops.
TEST_F(ServeRelayOnKdeWaylandTest, PointerClickScrollKeysAndTextArriveInTheWindow) {
  ASSERT_TRUE(serve()) << daemonOutput();
  PhoneOnDesktop phoneDesktop = desktop();
  ASSERT_TRUE(phoneDesktop.input({.pointerAction = DesktopPointerAction::leftClick,
                                  .normalizedX = 0.75,
                                  .normalizedY = 0.25}));
  EXPECT_TRUE(seen("button_release 1"));
  EXPECT_EQ(pointerAtPress(recorder->lines(), 1, firstLine), "1440 270")
      << ::testing::PrintToString(recorded());

  // Scrolling down: a positive vertical distance.
  ASSERT_TRUE(phoneDesktop.input({.pointerAction = DesktopPointerAction::scroll,
                                  .normalizedX = 0.25,
                                  .normalizedY = 0.5,
                                  .scrollDeltaY = -40}));
  EXPECT_GE(recorder->waitForMatch(
                [](const std::string& line) {
                  return line.starts_with("axis vertical ") && std::atof(line.c_str() + 14) > 0;
                },
                30s, firstLine),
            0)
      << ::testing::PrintToString(recorded());

  // Key code 0 is the A key; with Control held.
  ASSERT_TRUE(phoneDesktop.input({.keyCode = 0, .modifiers = {"ctrl"}}));
  EXPECT_TRUE(seen("key_press 0x61 ")) << ::testing::PrintToString(recorded());
  EXPECT_TRUE(seen("key_release 0xffe3 "));

  const std::size_t before = recorder->lines().size();
  ASSERT_TRUE(phoneDesktop.input({.textInput = "Hi there, 42!"}));
  EXPECT_EQ(typedSince(before, "Hi there, 42!"), "Hi there, 42!")
      << ::testing::PrintToString(recorded());

  daemon.reset();
  EXPECT_TRUE(eventually([] { return stack->portalSessions().empty(); }, kSharingEnds))
      << "the portal session outlived the daemon";
}

// KDE's portal backend types only characters of the keyboard layout (US here, whose Euro key
// has EuroSign) and drops the rest: text with others is refused, naming each, and nothing of
// it arrives; the layout's text, € included, still does.
TEST_F(ServeRelayOnKdeWaylandTest, TextOutsideTheKeyboardLayoutIsRefusedNamingWhatWasNotTyped) {
  ASSERT_TRUE(serve()) << daemonOutput();
  const std::size_t before = recorder->lines().size();
  RemoteApplicationPayload text{.type = ApplicationPayloadType::desktopInputEvent};
  text.desktopInput = DesktopInputEventCommand{.textInput = "Kde typed 42 \u20ac \u00fc \u4e2d"};
  const auto answer = daemon->exchange(
      {.kind = "envelope", .envelope = phone.seal(text, daemon->channel, Date::now())});
  ASSERT_TRUE(answer) << daemonOutput();
  const std::string said = answer->errorMessage.value_or("acknowledged as applied");
  EXPECT_NE(said.find("which has no \u00fc (U+00FC) or \u4e2d (U+4E2D)."), std::string::npos)
      << said;

  ASSERT_TRUE(desktop().input({.textInput = "ok \u20ac"}));
  EXPECT_EQ(typedSince(before, "ok \u20ac"), "ok \u20ac") << ::testing::PrintToString(recorded());
}

// A long text of the layout's characters in one event: the portal answers each key before its
// backend has typed it, so the daemon types at the backend's pace and its answer (applied, or
// how many were typed when the event's time ran out) is what the window got. A click sent once
// the daemon answered arrives right after those characters, not behind a backlog of keys still
// on their way.
TEST_F(ServeRelayOnKdeWaylandTest, ALongTextIsAnsweredWithWhatTheWindowGot) {
  ASSERT_TRUE(serve()) << daemonOutput();
  std::string text;
  for (const char32_t c : mixedTypingCodePoints(20000)) {
    if (c >= U' ' && c <= U'~' && text.size() < 5000) text += static_cast<char>(c);
  }
  ASSERT_EQ(text.size(), 5000u);
  RemoteApplicationPayload typing{.type = ApplicationPayloadType::desktopInputEvent};
  typing.desktopInput = DesktopInputEventCommand{.textInput = text};
  const auto answer = daemon->exchange(
      {.kind = "envelope", .envelope = phone.seal(typing, daemon->channel, Date::now())});
  ASSERT_TRUE(answer) << daemonOutput();
  std::size_t typed = text.size();
  if (answer->kind == "error") {
    const std::string said = answer->errorMessage.value_or("");
    ASSERT_TRUE(said.starts_with("Typed ") &&
                said.ends_with(" of 5000 characters: one input event types for at most 5 "
                               "seconds. Send the rest in smaller pieces."))
        << said;
    typed = std::stoul(said.substr(6));
  }

  const std::size_t clickFrom = recorder->lines().size();
  ASSERT_TRUE(desktop().input(
      {.pointerAction = DesktopPointerAction::leftClick, .normalizedX = 0.5, .normalizedY = 0.5}));
  ASSERT_GE(recorder->waitForLine("button_release 1", 30s, clickFrom), 0)
      << "the click did not arrive: keys still on their way";
  std::string got;
  for (const auto& line : recorded()) {
    if (line == "button_press 1") break;
    if (line.starts_with("text ")) got += line.substr(5);
  }
  EXPECT_EQ(got.size(), typed);
  EXPECT_TRUE(got == text.substr(0, typed)) << "the window got other characters";
}

// The daemon asks the portal to keep the owner's choice; the portal here (remote desktop
// version 1) keeps none for a remote desktop session and answers no token, so none is written.
// A token kept from an earlier start (a portal that gave one) is passed on the next start and
// the session works; it stays private and in place while the portal gives no new one.
TEST_F(ServeRelayOnKdeWaylandTest, AKeptRestoreTokenIsPassedOnTheNextStart) {
  const auto watch = stack->watchBus(
      {"type='method_call',interface='org.freedesktop.portal.RemoteDesktop',member='SelectDevices'",
       "type='signal',interface='org.freedesktop.portal.Request',member='Response'"});
  ASSERT_TRUE(watch) << "dbus-monitor did not start";
  const auto selectDevices = [&] {
    std::vector<std::string> calls;
    for (const auto& message : monitoredMessages(watch->lines())) {
      if (message.find("member=SelectDevices") != std::string::npos) calls.push_back(message);
    }
    return calls;
  };
  const auto clickArrives = [&](TestPhone& from) {
    const std::size_t before = recorder->lines().size();
    return PhoneOnDesktop{*daemon, from}.input({.pointerAction = DesktopPointerAction::leftClick,
                                                .normalizedX = 0.5,
                                                .normalizedY = 0.5}) &&
           recorder->waitForLine("button_release 1", 30s, before) >= 0;
  };
  const auto tokenFile =
      daemon->home() / ".config" / "quillane-vestrel" / kDesktopPortalTokenFileName;

  ASSERT_TRUE(serve()) << daemonOutput();
  ASSERT_TRUE(clickArrives(phone));
  ASSERT_TRUE(eventually([&] { return selectDevices().size() == 1; }, 30s));
  EXPECT_NE(selectDevices()[0].find(R"(string "persist_mode" variant uint32 2)"), std::string::npos)
      << selectDevices()[0];
  EXPECT_EQ(selectDevices()[0].find("restore_token"), std::string::npos) << selectDevices()[0];
  for (const auto& message : monitoredMessages(watch->lines())) {
    EXPECT_EQ(message.find("restore_token"), std::string::npos) << message;
  }
  EXPECT_FALSE(std::filesystem::exists(tokenFile));

  ASSERT_TRUE(daemon->daemon);
  daemon->daemon->sendSignal(SIGTERM);
  ASSERT_TRUE(daemon->daemon->waitForExit(30s));
  ASSERT_TRUE(eventually([] { return stack->portalSessions().empty(); }, kSharingEnds));
  writeFileAtomically(tokenFile, "kept-from-an-earlier-start");

  TestPhone again{"PHONE-KDE-2", "KDE Phone Again"};
  ASSERT_TRUE(daemon->serve({"--enable-desktop-input"}) && daemon->pairAndOpenSession(again))
      << daemonOutput();
  ASSERT_TRUE(clickArrives(again));
  ASSERT_TRUE(eventually([&] { return selectDevices().size() == 2; }, 30s));
  EXPECT_NE(selectDevices()[1].find(
                R"(string "restore_token" variant string "kept-from-an-earlier-start")"),
            std::string::npos)
      << selectDevices()[1];
  EXPECT_EQ(readFileIfExists(tokenFile), "kept-from-an-earlier-start");
  struct stat status {};
  ASSERT_EQ(::stat(tokenFile.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

// KWin without a portal: no backend serves the desktop, and the phone's snapshot and input get
// the daemon's plain sentence for that.
TEST(ServeRelayOnKdeWithoutPortalTest, TheDesktopGetsThePlainRefusal) {
  const KwinWaylandStack::Options withoutPortal{.portal = false};
  if (!KwinWaylandStack::missingPrograms(withoutPortal).empty()) {
    GTEST_SKIP() << KwinWaylandStack::missingPrograms(withoutPortal);
  }
  KwinWaylandStack stack(withoutPortal);
  ASSERT_TRUE(stack.ready()) << stack.whyNotReady();
  RelayServedDaemon daemon(stack.environment());
  TestPhone phone{"PHONE-KDE-BARE", "KDE Phone"};
  ASSERT_TRUE(daemon.serve({"--enable-desktop-input"}) && daemon.pairAndOpenSession(phone));

  const auto status = daemon.run({"status"});
  EXPECT_NE(status.out.find(std::string(WaylandSessionError::kNotice)), std::string::npos)
      << status.out;
  RemoteApplicationPayload snapshot{.type = ApplicationPayloadType::desktopFrameRequest};
  snapshot.desktopFrameRequest =
      DesktopFrameRequestCommand{.qualityPreset = DesktopStreamQualityPreset::balancedWifi};
  RemoteApplicationPayload input{.type = ApplicationPayloadType::desktopInputEvent};
  input.desktopInput = DesktopInputEventCommand{
      .pointerAction = DesktopPointerAction::leftClick, .normalizedX = 0.5, .normalizedY = 0.5};
  for (const auto& payload : {snapshot, input}) {
    const auto answer = daemon.exchange(
        {.kind = "envelope", .envelope = phone.seal(payload, daemon.channel, Date::now())});
    ASSERT_TRUE(answer);
    std::string said = answer->errorMessage.value_or("");
    if (answer->envelopes && answer->envelopes->size() == 1) {
      const auto opened = phone.open(answer->envelopes->front(), Date::now());
      said = opened.errorMessage.value_or("");
      if (opened.desktopInputAck) said = opened.desktopInputAck->actionSummary;
    }
    EXPECT_EQ(said, WaylandSessionError::kNotice) << static_cast<int>(payload.type);
  }
}

}  // namespace
}  // namespace quillane
