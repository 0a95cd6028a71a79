#include "core/desktop/desktop_input_injection_controller.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <stop_token>

#include "core/desktop/desktop_permission_refused_error.h"
#include "core/desktop/untypable_text_error.h"
#include "core/desktop/wayland_session_error.h"
#include "core/security/sanitized_audit_logger.h"
#include "core/services/typing_interrupted_error.h"
#include "core/services/typing_stopped_error.h"
#include "core/services/typing_time_limit_error.h"
#include "shared/security/security_policy_error.h"
#include "test_support/fake_desktop_platform.h"
#include "test_support/manual_time_source.h"

namespace quillane {
namespace {

using std::chrono::milliseconds;
using Action = DesktopPointerAction;

class DesktopInputInjectionControllerTest : public ::testing::Test {
 protected:
  DesktopInputInjectionControllerTest() {
    screens->monitors = {
        {.id = 1, .name = "main", .bounds = {0, 0, 1440, 900}, .primary = true},
        {.id = 2, .name = "side", .bounds = {1440, 0, 1920, 1080}},
    };
  }

  DesktopInputAckEvent run(const DesktopInputEventCommand& command, bool inputOn = true,
                           bool dryRun = false) {
    return controller.executeInputCommand(command, {.desktopInputAuthorized = inputOn}, "PHONE-1",
                                          audit, dryRun);
  }

  std::shared_ptr<FakeInputInjector> injector = std::make_shared<FakeInputInjector>();
  std::shared_ptr<FakeScreenCapturer::Control> screens =
      std::make_shared<FakeScreenCapturer::Control>();
  std::shared_ptr<FakeConsoleLockProbe> lock = std::make_shared<FakeConsoleLockProbe>();
  std::shared_ptr<FakeDesktopSessionProbe> session = std::make_shared<FakeDesktopSessionProbe>();
  std::vector<long> pauses;
  const std::shared_ptr<ManualTimeSource> time =
      std::make_shared<ManualTimeSource>(Date::fromSecondsSince1970(1.8e9));
  DesktopInputInjectionController controller{
      injector, std::make_shared<FakeScreenCapturer>(screens, "displays"),
      lock,     [this](milliseconds pause) { pauses.push_back(static_cast<long>(pause.count())); },
      time,     session};
  SanitizedAuditLogger audit;
};

TEST_F(DesktopInputInjectionControllerTest, TheGateRefusesInOrderAndAuditsEachRefusal) {
  struct Case {
    bool locked, inputOn, injectorAvailable, dryRun;
    std::optional<SecurityPolicyError::Case> refusal;
    std::string auditOutcome;
  };
  using Refusal = SecurityPolicyError::Case;
  const Case cases[] = {
      {true, false, false, true, Refusal::macScreenLockedRefused, "REFUSED_SCREEN_LOCKED"},
      {true, true, true, false, Refusal::macScreenLockedRefused, "REFUSED_SCREEN_LOCKED"},
      {false, false, true, false, Refusal::desktopInputDisabledByPolicy,
       "GATED_CAPABILITY_DISABLED"},
      {false, true, false, false, Refusal::macTCCPermissionMissing, "MISSING_ACCESSIBILITY_TCC"},
      // A dry run needs no injector and posts nothing.
      {false, true, false, true, std::nullopt, ""},
      {false, true, true, false, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.locked << c.inputOn << c.injectorAvailable << c.dryRun);
    lock->locked = c.locked;
    injector->isAvailable = c.injectorAvailable;
    const std::size_t entries = audit.recentEntries(100).size();
    const std::size_t calls = injector->calls().size();
    const DesktopInputEventCommand click{.pointerAction = Action::leftClick};
    if (c.refusal) {
      try {
        run(click, c.inputOn, c.dryRun);
        ADD_FAILURE() << "not refused";
      } catch (const SecurityPolicyError& error) {
        EXPECT_EQ(error.errorCase(), *c.refusal);
        if (*c.refusal == Refusal::macTCCPermissionMissing) {
          EXPECT_EQ(error.value(), "Accessibility (CGEvent Post)");
        }
      }
      const auto logged = audit.recentEntries(100);
      ASSERT_EQ(logged.size(), entries + 1);
      EXPECT_EQ(logged.back().eventCategory, "DESKTOP_INPUT");
      EXPECT_EQ(logged.back().outcome, c.auditOutcome);
      EXPECT_EQ(logged.back().deviceId, "PHONE-1");
      EXPECT_EQ(injector->calls().size(), calls);
    } else {
      EXPECT_TRUE(run(click, c.inputOn, c.dryRun).applied);
      EXPECT_EQ(audit.recentEntries(100).size(), entries);
      EXPECT_EQ(injector->calls().size() > calls, !c.dryRun);
    }
  }
}

TEST_F(DesktopInputInjectionControllerTest,
       OnAWaylandDesktopNoBackendServesInputIsRefusedWithWhyAfterTheLock) {
  session->wayland = true;
  EXPECT_FALSE(controller.isAccessibilityTrusted(false));
  const DesktopInputEventCommand click{.pointerAction = Action::leftClick};

  lock->locked = true;
  EXPECT_THROW(run(click), SecurityPolicyError);
  lock->locked = false;
  try {
    run(click);
    ADD_FAILURE() << "not refused";
  } catch (const WaylandSessionError& error) {
    EXPECT_EQ(error.what(), std::string(WaylandSessionError::kNotice));
  }
  EXPECT_EQ(audit.recentEntries(100).back().outcome, "REFUSED_WAYLAND_SESSION");
  EXPECT_TRUE(injector->calls().empty());

  // A Wayland desktop that a backend serves is driven like any other.
  session->waylandBackend = DesktopBackendKind::gnomeWayland;
  EXPECT_TRUE(controller.isAccessibilityTrusted(false));
  EXPECT_TRUE(run(click).applied);
}

TEST_F(DesktopInputInjectionControllerTest,
       TheOwnersNoInTheDesktopsDialogIsRefusedWithItsWordsAndAudited) {
  const std::string notGranted = "not granted: allow it in the dialog";
  const DesktopInputEventCommand click{.pointerAction = Action::leftClick};
  // Refused before the event, or in the dialog the event's own first use showed.
  for (const bool before : {true, false}) {
    SCOPED_TRACE(before);
    injector->refuse(std::nullopt);
    if (before) {
      injector->refuse(notGranted);
    } else {
      injector->refuseOnUse(notGranted);
    }
    const std::size_t entries = audit.recentEntries(100).size();
    try {
      run(click);
      ADD_FAILURE() << "not refused";
    } catch (const DesktopPermissionRefusedError& error) {
      EXPECT_EQ(error.what(), notGranted);
    }
    const auto logged = audit.recentEntries(100);
    ASSERT_EQ(logged.size(), entries + 1);
    EXPECT_EQ(logged.back().outcome, "REFUSED_NOT_GRANTED");
    EXPECT_TRUE(injector->calls().empty());
  }
  // A dry run posts nothing and is answered as ever.
  EXPECT_TRUE(run(click, true, true).applied);

  // Asking shows the desktop's dialog without waiting; the owner's console waits apart.
  controller.isAccessibilityTrusted(false);
  EXPECT_EQ(injector->asks, 0);
  controller.isAccessibilityTrusted(true);
  EXPECT_EQ(injector->asks, 1);
  EXPECT_EQ(injector->awaits, 0);
  controller.awaitAccessibilityAnswer();
  EXPECT_EQ(injector->awaits, 1);
}

TEST_F(DesktopInputInjectionControllerTest, PositionsMapOntoTheChosenDisplayClamped) {
  using Point = DesktopInputInjectionController::Point;
  EXPECT_EQ(controller.resolveGlobalPoint(0.5, 0.5, 2), (Point{2400, 540}));
  EXPECT_EQ(controller.resolveGlobalPoint(-3, 7, 2), (Point{1440, 1079}));
  EXPECT_EQ(controller.resolveGlobalPoint(0.5, 0.5, std::nullopt), (Point{720, 450}));
  // An unknown display is the main one.
  EXPECT_EQ(controller.resolveGlobalPoint(1, 1, 99), (Point{1439, 899}));

  const auto ack = run(
      {.displayID = 2, .pointerAction = Action::move, .normalizedX = 0.25, .normalizedY = 0.75});
  EXPECT_EQ(ack.actionSummary, "move @ (1920, 810)");
  EXPECT_EQ(ack.timestamp, Date::fromSecondsSince1970(1.8e9));
  EXPECT_EQ(injector->calls(), (std::vector<std::string>{"move 1920 810"}));
}

// Every corner of every display, and positions beyond them, land on that display's own pixels,
// never on a neighbour's: one to the right, one below, one left of the origin (negative
// coordinates) and a display one pixel wide.
TEST_F(DesktopInputInjectionControllerTest, CornersLandOnTheDisplaysOwnPixelsBesideNeighbours) {
  screens->monitors = {
      {.id = 1, .name = "A", .bounds = {0, 0, 1920, 1080}, .primary = true},
      {.id = 2, .name = "right", .bounds = {1920, 0, 1280, 1024}},
      {.id = 3, .name = "below", .bounds = {0, 1080, 1920, 1200}},
      {.id = 4, .name = "left", .bounds = {-1280, 0, 1280, 720}},
      {.id = 5, .name = "thin", .bounds = {3200, 0, 1, 1}},
  };
  struct Case {
    std::uint32_t display;
    double x, y;
    std::string posted;
  };
  const std::vector<Case> cases{
      {1, 0, 0, "move 0 0"},
      {1, 1, 0, "move 1919 0"},
      {1, 0, 1, "move 0 1079"},
      {1, 1, 1, "move 1919 1079"},
      {1, 0.9999999, 0.5, "move 1919 540"},
      {2, 0, 0, "move 1920 0"},
      {2, 1, 1, "move 3199 1023"},
      {2, 5, 5, "move 3199 1023"},
      {3, 1, 1, "move 1919 2279"},
      {3, 0, 0, "move 0 1080"},
      {4, 0, 0, "move -1280 0"},
      {4, 1, 1, "move -1 719"},
      {4, 0.9999999, 0.9999999, "move -1 719"},
      {5, 0, 0, "move 3200 0"},
      {5, 1, 1, "move 3200 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "display " << c.display << " at " << c.x << "," << c.y);
    run({.displayID = c.display,
         .pointerAction = Action::move,
         .normalizedX = c.x,
         .normalizedY = c.y});
    EXPECT_EQ(injector->calls().back(), c.posted);
  }
}

TEST_F(DesktopInputInjectionControllerTest, PointerActionsPostTheirEventsWithTheirPauses) {
  struct Case {
    Action action;
    std::vector<std::string> calls;
    std::vector<long> pauses;
  };
  const Case cases[] = {
      {Action::leftClick, {"move 0 0", "button left down", "button left up"}, {8, 12}},
      {Action::rightClick, {"move 0 0", "button right down", "button right up"}, {8, 12}},
      {Action::doubleClick,
       {"move 0 0", "button left down", "button left up", "button left down", "button left up"},
       {8, 10, 22, 10}},
      {Action::mouseDown, {"move 0 0", "button left down"}, {6}},
      {Action::drag, {"move 0 0"}, {}},
      {Action::mouseUp, {"move 0 0", "button left up"}, {}},
      {Action::scroll, {"move 0 0", "scroll -3 2147483647"}, {6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(rawValue(c.action));
    auto recording = std::make_shared<FakeInputInjector>();
    DesktopInputInjectionController local(
        recording, std::make_shared<FakeScreenCapturer>(screens, "displays"), lock,
        [this](milliseconds pause) { pauses.push_back(static_cast<long>(pause.count())); });
    pauses.clear();
    const auto ack = local.executeInputCommand(
        {.pointerAction = c.action, .scrollDeltaX = -2.5, .scrollDeltaY = 1e12},
        {.desktopInputAuthorized = true}, "PHONE-1", audit, false);
    EXPECT_EQ(recording->calls(), c.calls);
    EXPECT_EQ(pauses, c.pauses);
    EXPECT_EQ(ack.actionSummary, std::string(rawValue(c.action)) + " @ (0, 0)");
  }
  EXPECT_EQ(DesktopInputInjectionController::scrollAmount(-1e12), -2147483647 - 1);
  EXPECT_EQ(DesktopInputInjectionController::scrollAmount(2.5), 3);
  EXPECT_EQ(DesktopInputInjectionController::scrollAmount(0.49), 0);
}

TEST_F(DesktopInputInjectionControllerTest, ModifiersAreHeldAroundPointerActionsAndKeys) {
  EXPECT_EQ(DesktopInputInjectionController::modifierMask({"Cmd", "SHIFT"}),
            kModifierCommand | kModifierShift);
  EXPECT_EQ(DesktopInputInjectionController::modifierMask(
                {"command", "meta", "opt", "Option", "alt", "ctrl", "Control"}),
            kModifierCommand | kModifierAlt | kModifierControl);
  EXPECT_EQ(DesktopInputInjectionController::modifierMask({"hyper", "fn", ""}), 0u);

  const auto key = run({.keyCode = 36, .modifiers = {"Cmd", "SHIFT"}});
  EXPECT_EQ(key.actionSummary, "keyCode:36 @ (0, 0)");
  const std::string mask = std::to_string(kModifierCommand | kModifierShift);
  EXPECT_EQ(injector->calls(), (std::vector<std::string>{"key 36 " + mask}));

  run({.pointerAction = Action::leftClick, .modifiers = {"ctrl"}});
  run({.pointerAction = Action::scroll, .scrollDeltaY = -40, .modifiers = {"ctrl"}});
  const std::string ctrl = std::to_string(kModifierControl);
  EXPECT_EQ(injector->calls(),
            (std::vector<std::string>{"key 36 " + mask, "modifiers " + ctrl + " down", "move 0 0",
                                      "button left down", "button left up",
                                      "modifiers " + ctrl + " up", "move 0 0", "scroll 0 -40"}));
}

TEST_F(DesktopInputInjectionControllerTest, TextIsTypedAsWholeCodePointsAfterThePointerAndKey) {
  const auto ack = run(
      {.pointerAction = Action::leftClick, .keyCode = 48, .textInput = "\u00e9\u20ac\U0001F600"});
  EXPECT_EQ(ack.actionSummary, "left_click @ (0, 0)");
  const auto calls = injector->calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[3], "key 48 0");
  // Three characters, the last outside the Basic Multilingual Plane, as three code points.
  EXPECT_EQ(calls[4], "text U+00E9 U+20AC U+1F600");

  EXPECT_EQ(run({.textInput = "abc"}).actionSummary, "textInput @ (0, 0)");
  // Empty text types nothing; ill-formed bytes become U+FFFD.
  run({.textInput = ""});
  run({.textInput = std::string("a\xff")});
  EXPECT_EQ(injector->calls().back(), "text U+0061 U+FFFD");
}

TEST_F(DesktopInputInjectionControllerTest, OverlongTextIsRefusedBeforeAnythingIsPosted) {
  const std::string text(DesktopInputInjectionController::kMaxTextCodePoints + 1, 'x');
  EXPECT_THROW(run({.pointerAction = Action::leftClick, .textInput = text}), std::length_error);
  EXPECT_TRUE(injector->calls().empty());
  // Exactly at the limit it is typed.
  run({.textInput = std::string(DesktopInputInjectionController::kMaxTextCodePoints, 'x')});
  EXPECT_EQ(injector->calls().size(), 1u);
}

// A desktop that types only its layout's characters: an event whose text has others applies
// nothing (not even its click), and its sentence names each of them once, with its code point.
TEST_F(DesktopInputInjectionControllerTest, TextTheDesktopCannotTypeIsRefusedNamingItsCharacters) {
  injector->untypable = U"\u20ac\u00fc\u4e2d";
  try {
    run({.pointerAction = Action::leftClick,
         .textInput = "Kde typed 42 \u20ac \u00fc \u4e2d \u20ac"});
    FAIL() << "typed";
  } catch (const UntypableTextError& error) {
    EXPECT_STREQ(error.what(),
                 "Not typed: the desktop types only the characters of its keyboard layout, which "
                 "has no \u20ac (U+20AC), \u00fc (U+00FC) or \u4e2d (U+4E2D). Nothing of this "
                 "input was applied.");
  }
  EXPECT_TRUE(injector->calls().empty());
  EXPECT_EQ(audit.recentEntries(100).back().outcome, "REFUSED_UNTYPABLE_TEXT");
  // A dry run types nothing, so it asks nothing; text of the layout is typed.
  EXPECT_NO_THROW(run({.textInput = "\u20ac"}, true, /*dryRun=*/true));
  EXPECT_EQ(run({.textInput = "ok"}).applied, true);

  // A long list names its first characters and counts the rest.
  const std::u32string many =
      U"\u4e00\u4e01\u4e02\u4e03\u4e04\u4e05\u4e06\u4e07\u4e08\u4e09\u4e0a\u4e0b";
  const std::string sentence = UntypableTextError(many).what();
  EXPECT_NE(sentence.find("\u4e09 (U+4E09) or 2 other characters."), std::string::npos) << sentence;
}

// Typing a character the keymap lacks takes milliseconds: one event's text types for a bounded
// time, counted from its first character (not from a wait while other input holds the
// keyboard), and what is left then is refused with a sentence that says how much was typed.
TEST_F(DesktopInputInjectionControllerTest, TextTypesForABoundedTimeAndTheRestIsRefused) {
  injector->typingStep = [this] { time->advance(0.010); };
  const auto limit = DesktopInputInjectionController::kMaxTypingTime;
  const std::size_t fits = static_cast<std::size_t>(milliseconds(limit).count() / 10);
  // Well within the time, all of it.
  run({.textInput = std::string(fits / 2, 'x')});
  EXPECT_EQ(injector->calls().back().size(), 4 + 7 * (fits / 2));

  const std::u32string points(fits * 3, U'\u4e00');
  std::string text;
  for (std::size_t i = 0; i < points.size(); ++i) text += "\u4e00";
  for (const double keyboardWait : {0.0, 2.0 * static_cast<double>(limit.count())}) {
    SCOPED_TRACE(keyboardWait);
    injector->waitForKeyboard = [this, keyboardWait] { time->advance(keyboardWait); };
    try {
      run({.textInput = text});
      FAIL() << "typed without a limit";
    } catch (const TypingTimeLimitError& error) {
      EXPECT_LE(error.typed(), fits);
      EXPECT_GE(error.typed(), fits - 1);
      EXPECT_EQ(error.total(), points.size());
      EXPECT_EQ(std::string(error.what()),
                "Typed " + std::to_string(error.typed()) + " of " + std::to_string(points.size()) +
                    " characters: one input event types for at most " +
                    std::to_string(limit.count()) + " seconds. Send the rest in smaller pieces.");
    }
  }
}

TEST_F(DesktopInputInjectionControllerTest, StoppedTypingEndsAtTheNextCharacterAndTypesNoMore) {
  std::size_t steps = 0;
  injector->typingStep = [&] {
    if (++steps == 3) controller.stopTyping();
  };
  EXPECT_THROW(run({.textInput = "abcdef"}), TypingTimeLimitError);
  EXPECT_EQ(injector->calls().back(), "text U+0061 U+0062");
  EXPECT_THROW(run({.textInput = "gh"}), TypingTimeLimitError);
  EXPECT_EQ(injector->calls().back(), "text");
  // Pointer and keys are not typing: they still go.
  run({.keyCode = 36});
  EXPECT_NE(injector->calls().back().find("key"), std::string::npos);
}

// The phone that sent the text is revoked while it is typed: the text stops at its next
// character and the sentence says how much was typed; other text types on.
TEST_F(DesktopInputInjectionControllerTest, TextWhoseStopIsAskedEndsAtTheNextCharacter) {
  std::stop_source revoked;
  std::size_t steps = 0;
  injector->typingStep = [&] {
    if (++steps == 3) revoked.request_stop();
  };
  try {
    controller.executeInputCommand({.textInput = "abcdef"}, {.desktopInputAuthorized = true},
                                   "PHONE-1", audit, false, revoked.get_token());
    FAIL() << "typed to the end";
  } catch (const TypingStoppedError& error) {
    EXPECT_EQ(error.typed(), 2u);
    EXPECT_EQ(std::string(error.what()),
              "Typed 2 of 6 characters: this phone was revoked on the Mac, so the rest was not "
              "typed.");
  }
  EXPECT_EQ(injector->calls().back(), "text U+0061 U+0062");
  EXPECT_TRUE(run({.textInput = "gh"}).applied);
}

// The desktop stops taking keys part way (its compositor went away, say): the event is refused
// with what was typed, never acknowledged as applied, and not blamed on the time bound.
TEST_F(DesktopInputInjectionControllerTest, TextTheDesktopStopsTakingIsRefusedSayingWhatWasTyped) {
  for (const std::size_t taken : {std::size_t{0}, std::size_t{2}}) {
    SCOPED_TRACE(taken);
    injector->keysTaken = taken;
    try {
      run({.textInput = "abcdef"});
      FAIL() << "acknowledged as applied";
    } catch (const TypingInterruptedError& error) {
      EXPECT_EQ(error.typed(), taken);
      EXPECT_EQ(
          std::string(error.what()),
          "Typed " + std::to_string(taken) +
              " of 6 characters: the desktop stopped taking keys, so the rest was not typed.");
    }
  }
  // A desktop that took no keys because the owner said no in its dialog: the refusal is the
  // owner's.
  injector->keysTaken = 0;
  injector->refuseOnUse("not granted");
  EXPECT_THROW(run({.textInput = "abcdef"}), DesktopPermissionRefusedError);
  injector->refuse(std::nullopt);
  injector->keysTaken.reset();
  EXPECT_TRUE(run({.textInput = "gh"}).applied);
}

}  // namespace
}  // namespace quillane
