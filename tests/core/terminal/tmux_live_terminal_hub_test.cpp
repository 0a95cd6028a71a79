#include "core/terminal/tmux_live_terminal_hub.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_support/coordinator_harness.h"
#include "test_support/eventually.h"
#include "test_support/isolated_tmux_server.h"

namespace quillane {
namespace {

using namespace std::chrono_literals;
using Type = ApplicationPayloadType;

constexpr auto kPatience = 20s;
const std::string kChannel = "ql-chan-terminal";

CapabilityAuthorizationPolicy terminalPolicy() {
  auto policy = CoordinatorHarness::firstRunPolicy();
  policy.terminalExecutionAuthorized = true;
  return policy;
}

RemoteApplicationPayload terminalPayload(Type type, TerminalStreamFrame frame) {
  RemoteApplicationPayload payload{.type = type};
  payload.terminalStream = std::move(frame);
  return payload;
}

TerminalStreamFrame frameNamed(std::string name, std::optional<std::int64_t> columns = {},
                               std::optional<std::int64_t> rows = {}) {
  return TerminalStreamFrame{.tmuxSessionName = std::move(name), .columns = columns, .rows = rows};
}

TerminalStreamFrame keystrokes(std::string name, std::string_view text) {
  return TerminalStreamFrame::make(std::move(name), asBytes(text), std::nullopt, std::nullopt,
                                   std::nullopt, std::nullopt);
}

// A paired phone with an open session, and what the hub pushed to it.
struct Phone {
  TestPhone device;
  std::vector<TerminalStreamFrame> pushed;
  std::size_t seenEnvelopes = 0;

  const std::string& sessionId() const { return device.session()->sessionId(); }
  std::string output(const std::string& name) const {
    std::string all;
    for (const auto& frame : pushed) {
      if (frame.tmuxSessionName != name) continue;
      if (auto bytes = frame.data()) all += toString(*bytes);
    }
    return all;
  }
  std::vector<std::string> endNotices(const std::string& name) const {
    std::vector<std::string> notices;
    for (const auto& frame : pushed) {
      if (frame.tmuxSessionName == name && frame.ended.value_or(false)) {
        notices.push_back(frame.notice.value_or(""));
      }
    }
    return notices;
  }
};

class TmuxLiveTerminalHubTest : public ::testing::Test {
 protected:
  TmuxLiveTerminalHubTest() {
    if (!IsolatedTmuxServer::tmuxAvailable()) return;
    harness.installHubs({.terminal = hub});
    harness.pushRouter->setOutboundRelayConnector(relay);
    relay->setConnected(true);
  }
  ~TmuxLiveTerminalHubTest() override {
    harness.coordinator->closeAllLiveStreams("test over");
    eventually([&] { return tmux.run("list-clients -F x").find("x\n") == std::string::npos; },
               kPatience);
    work.reset();
    io.stop();
    thread.join();
  }
  void SetUp() override {
    if (!IsolatedTmuxServer::tmuxAvailable()) GTEST_SKIP() << "tmux is not installed";
  }

  Phone& pairPhone() {
    phones.push_back(std::make_unique<Phone>());
    Phone& phone = *phones.back();
    harness.pairAndOpenSession(phone.device);
    return phone;
  }

  // Sends one payload from the phone through the coordinator and opens its replies.
  std::vector<RemoteApplicationPayload> send(Phone& phone,
                                             const RemoteApplicationPayload& payload) {
    return harness.send(phone.device, payload, kChannel);
  }
  TerminalStreamFrame open(Phone& phone, TerminalStreamFrame frame) {
    auto replies = send(phone, terminalPayload(Type::terminalStreamOpen, std::move(frame)));
    EXPECT_EQ(replies.size(), 1u);
    if (replies.empty() || !replies[0].terminalStream) return {};
    EXPECT_EQ(replies[0].type, Type::terminalStreamOpen);
    return *replies[0].terminalStream;
  }
  void type(Phone& phone, const std::string& name, std::string_view text) {
    EXPECT_TRUE(
        send(phone, terminalPayload(Type::terminalStreamData, keystrokes(name, text))).empty());
  }

  // Opens every envelope pushed since the last look; whether `condition` holds for the phone.
  template <class Condition>
  bool pushedSoFar(Phone& phone, Condition condition) {
    std::lock_guard guard(pushLock);
    auto batches = relay->pushedBatches();
    std::size_t index = 0;
    for (const auto& batch : batches) {
      for (const auto& envelope : batch) {
        if (index++ < phone.seenEnvelopes) continue;
        ++phone.seenEnvelopes;
        if (envelope.sessionId != phone.sessionId()) continue;
        auto payload = phone.device.open(envelope, harness.now());
        EXPECT_EQ(payload.type, Type::terminalStreamData);
        if (payload.terminalStream) phone.pushed.push_back(*payload.terminalStream);
      }
    }
    return condition(phone);
  }
  // True once `condition` holds for the phone.
  template <class Condition>
  bool waitForPushes(Phone& phone, Condition condition) {
    return eventually([&] { return pushedSoFar(phone, condition); }, kPatience);
  }

  // Live terminals create their tmux session a moment after they opened.
  bool sessionExists(const std::string& name) { return tmux.sessionExists(name, kPatience); }
  void switchTerminalsOff() {
    harness.capabilityStore->updatePolicy({.terminalExecutionAuthorized = false}, nullptr,
                                          "mac-owner", harness.now());
  }
  std::size_t tableSize() {
    auto current =
        std::dynamic_pointer_cast<TmuxLiveTerminalHub>(harness.coordinator->liveTerminalHub());
    return current ? current->liveTerminalStreamCount() : 0;
  }
  std::size_t auditCount(std::string_view outcome) {
    std::size_t count = 0;
    for (const auto& entry : harness.auditLogger->recentEntries(1000)) {
      if (entry.eventCategory == "LIVE_TERMINAL" && entry.outcome == outcome) ++count;
    }
    return count;
  }

  IsolatedTmuxServer tmux;
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  CoordinatorHarness harness{terminalPolicy()};
  std::shared_ptr<FakeOutboundRelayConnector> relay =
      std::make_shared<FakeOutboundRelayConnector>();
  std::shared_ptr<TmuxLiveTerminalHub> hub =
      std::make_shared<TmuxLiveTerminalHub>(harness.realTimeHubContext(), io.get_executor());
  std::vector<std::unique_ptr<Phone>> phones;
  std::mutex pushLock;
};

TEST_F(TmuxLiveTerminalHubTest, OpensTypesResizesReattachesAndClosesALiveTerminal) {
  Phone& phone = pairPhone();
  const TerminalStreamFrame opened = open(phone, frameNamed("work", 100, 30));
  EXPECT_EQ(opened, (TerminalStreamFrame{.tmuxSessionName = "work", .columns = 100, .rows = 30}));
  EXPECT_EQ(harness.lastAuditEntry().sanitizedSummary,
            "Live terminal attached to tmux session work (100x30)");

  type(phone, "work", "echo \"$((6*7))-typed\"\r");
  ASSERT_TRUE(waitForPushes(phone, [](const Phone& p) {
    return p.output("work").find("42-typed") != std::string::npos;
  })) << phone.output("work");

  // A data frame with only one dimension does not resize; one with both does, before its data.
  send(phone, terminalPayload(Type::terminalStreamData, frameNamed("work", 60)));
  auto resize = keystrokes("work", "echo \"$COLUMNS\"-wide\r");
  resize.columns = 120;
  resize.rows = 40;
  send(phone, terminalPayload(Type::terminalStreamData, resize));
  ASSERT_TRUE(eventually(
      [&] {
        return tmux.run("display-message -p -t =work: '#{client_width}x#{client_height}'") ==
               "120x40\n";
      },
      kPatience));
  // Data that is not base64 changes nothing.
  auto garbage = frameNamed("work");
  garbage.dataBase64 = "not base64!";
  EXPECT_TRUE(send(phone, terminalPayload(Type::terminalStreamData, garbage)).empty());

  // Reopening the name reattaches: no second client, no second audit entry, a full redraw.
  const std::size_t pushedBefore = phone.pushed.size();
  const TerminalStreamFrame again = open(phone, frameNamed("work", 90, 25));
  EXPECT_EQ(again.ended, std::nullopt);
  EXPECT_EQ(auditCount("OPENED"), 1u);
  EXPECT_EQ(tableSize(), 1u);
  ASSERT_TRUE(waitForPushes(phone, [&](const Phone& p) {
    std::string redrawn;
    for (std::size_t i = pushedBefore; i < p.pushed.size(); ++i) {
      if (auto bytes = p.pushed[i].data()) redrawn += toString(*bytes);
    }
    return redrawn.find("42-typed") != std::string::npos;
  }));
  // tmux takes the new size when it handles the client's resize, which may come after the
  // redraw reached the phone.
  EXPECT_TRUE(eventually(
      [&] { return tmux.run("list-clients -F '#{client_width}x#{client_height}'") == "90x25\n"; },
      kPatience))
      << tmux.run("list-clients -F '#{client_width}x#{client_height}'");

  auto closeReplies = send(phone, terminalPayload(Type::terminalStreamClose, frameNamed("work")));
  ASSERT_EQ(closeReplies.size(), 1u);
  EXPECT_EQ(closeReplies[0].type, Type::pong);
  ASSERT_TRUE(waitForPushes(phone, [](const Phone& p) { return !p.endNotices("work").empty(); }));
  EXPECT_EQ(phone.endNotices("work"), std::vector<std::string>{"closed by phone"});
  EXPECT_EQ(tableSize(), 0u);
  ASSERT_TRUE(eventually([&] { return auditCount("CLOSED") == 1; }, kPatience));
  EXPECT_EQ(harness.lastAuditEntry().sanitizedSummary, "Live terminal work ended: closed by phone");
  // The tmux session outlives the terminal.
  EXPECT_TRUE(sessionExists("work"));
}

TEST_F(TmuxLiveTerminalHubTest, HoldsAtMostFourTerminalsPerSessionAndEightInAll) {
  const std::string tooMany = "Too many open terminals. Close one and try again.";
  Phone& first = pairPhone();
  Phone& second = pairPhone();
  Phone& third = pairPhone();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(open(first, frameNamed("a" + std::to_string(i))).ended, std::nullopt);
    // The first client starts the tmux server; the others attach once it runs.
    if (i == 0) {
      ASSERT_TRUE(sessionExists("a0"));
    }
  }
  EXPECT_EQ(open(first, frameNamed("a4")).notice, tooMany);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(open(second, frameNamed("b" + std::to_string(i))).ended, std::nullopt);
  }
  EXPECT_EQ(tableSize(), 8u);
  EXPECT_EQ(open(third, frameNamed("c0")).notice, tooMany);
  // A reattach is not counted.
  EXPECT_EQ(open(first, frameNamed("a0")).ended, std::nullopt);
  EXPECT_EQ(auditCount("OPENED"), 8u);
  // Two sessions may hold a terminal of the same name; both reach the same tmux session.
  send(second, terminalPayload(Type::terminalStreamClose, frameNamed("b0")));
  EXPECT_EQ(open(third, frameNamed("a0")).ended, std::nullopt);
  // Should it fail: the clients and sessions the server has, and why the terminals that ended
  // did so.
  const auto report = [&] {
    std::string text = tmux.run("list-clients -F '#{client_session} #{client_pid}'") +
                       tmux.run("list-sessions -F '#{session_name} #{pid}'");
    for (Phone* phone : {&first, &second, &third}) {
      pushedSoFar(*phone, [](const Phone&) { return true; });
      for (const auto& frame : phone->pushed) {
        if (frame.ended.value_or(false)) {
          text += "ended " + frame.tmuxSessionName + ": " + frame.notice.value_or("") + "\n";
        }
      }
    }
    return text;
  };
  EXPECT_TRUE(
      eventually([&] { return tmux.run("list-clients -t =a0: -F x") == "x\nx\n"; }, kPatience))
      << report();
}

TEST_F(TmuxLiveTerminalHubTest, RefusedOpensCarryTheirNoticeInTheOpenFrame) {
  Phone& phone = pairPhone();
  struct Case {
    std::string what;
    std::function<void()> arrange;
    std::string notice;
  };
  for (const Case& c : {
           Case{"no push path", [&] { relay->setConnected(false); },
                "Live terminal needs the relay (serve-relay or --relay-url) or a direct link on "
                "the same Wi-Fi."},
           Case{"tmux missing",
                [&] {
                  relay->setConnected(true);
                  harness.installHubs({.terminal = std::make_shared<TmuxLiveTerminalHub>(
                                           harness.realTimeHubContext(), io.get_executor(), nullptr,
                                           "/nonexistent/tmux")});
                },
                "Could not start tmux: tmux not found at /nonexistent/tmux"},
           Case{"terminal switched off", [&] { switchTerminalsOff(); },
                "Terminal access is turned off on the Mac. Run: quillane-remote-companion "
                "capabilities --enable-local-pty"},
       }) {
    SCOPED_TRACE(c.what);
    c.arrange();
    const TerminalStreamFrame refused = open(phone, frameNamed("  !! ", 100, 30));
    EXPECT_EQ(refused, (TerminalStreamFrame{
                           .tmuxSessionName = "ql-main", .ended = true, .notice = c.notice}));
    EXPECT_EQ(tableSize(), 0u);
  }
  EXPECT_EQ(harness.lastAuditEntry().outcome, "REFUSED_POLICY");
  EXPECT_EQ(harness.lastAuditEntry().sanitizedSummary,
            "Live terminal for ql-main refused: terminal capability is off");
  EXPECT_EQ(auditCount("OPENED"), 0u);
}

TEST_F(TmuxLiveTerminalHubTest, NamesAreCleanedAndMissingSizesDefaultedThenClamped) {
  Phone& phone = pairPhone();
  const std::string longName(40, 'n');
  const TerminalStreamFrame opened = open(phone, frameNamed(longName + "!", 10));
  EXPECT_EQ(opened, (TerminalStreamFrame{
                        .tmuxSessionName = std::string(32, 'n'), .columns = 20, .rows = 24}));
  EXPECT_TRUE(sessionExists(std::string(32, 'n')));
}

TEST_F(TmuxLiveTerminalHubTest, DataForATerminalThatIsNotOpenIsAnsweredByAPushedEndFrame) {
  Phone& phone = pairPhone();
  type(phone, "nothing here", "ls\r");
  ASSERT_TRUE(waitForPushes(phone, [](const Phone& p) { return !p.pushed.empty(); }));
  EXPECT_EQ(phone.pushed.front(),
            (TerminalStreamFrame{
                .tmuxSessionName = "nothinghere", .ended = true, .notice = "stream not open"}));
}

TEST_F(TmuxLiveTerminalHubTest, TerminalsEndWithTheirReasonWhateverEndsThem) {
  Phone& phone = pairPhone();
  open(phone, frameNamed("policy"));
  // The first client starts the tmux server; the others attach once it runs, so none of them
  // races the server's start.
  ASSERT_TRUE(sessionExists("policy"));
  open(phone, frameNamed("exits"));
  open(phone, frameNamed("shutdown"));
  ASSERT_EQ(tableSize(), 3u);

  // The owner switches terminals off: the next data frame ends that terminal unwritten.
  switchTerminalsOff();
  type(phone, "policy", "echo never\r");
  // Its tmux client exits when the tmux session goes away.
  ASSERT_TRUE(sessionExists("exits"));
  tmux.run("kill-session -t =exits:");
  ASSERT_TRUE(waitForPushes(phone, [](const Phone& p) {
    return !p.endNotices("policy").empty() && !p.endNotices("exits").empty();
  }));
  EXPECT_EQ(phone.endNotices("policy"),
            std::vector<std::string>{"terminal access was turned off on the Mac"});
  EXPECT_EQ(phone.endNotices("exits"), std::vector<std::string>{"tmux client exited"});
  EXPECT_EQ(phone.output("policy").find("never"), std::string::npos);

  harness.coordinator->closeAllLiveStreams("the Mac companion is restarting");
  ASSERT_TRUE(
      waitForPushes(phone, [](const Phone& p) { return !p.endNotices("shutdown").empty(); }));
  EXPECT_EQ(phone.endNotices("shutdown"),
            std::vector<std::string>{"the Mac companion is restarting"});
  EXPECT_EQ(tableSize(), 0u);
  ASSERT_TRUE(eventually([&] { return auditCount("CLOSED") == 3; }, kPatience));
}

// The relay goes between links: the terminal waits for the next one and what it printed then
// arrives after; output the link took and then lost with it is made good by a redraw of the
// terminal over the next link.
TEST_F(TmuxLiveTerminalHubTest, ATerminalLosesNothingWhenItsLinkGoes) {
  Phone& phone = pairPhone();
  ASSERT_EQ(open(phone, frameNamed("gap")).ended, std::nullopt);
  type(phone, "gap", "echo first-$((1+1))\r");
  ASSERT_TRUE(waitForPushes(
      phone, [](const Phone& p) { return p.output("gap").find("first-2") != std::string::npos; }));

  relay->setConnected(false);
  type(phone, "gap", "echo during-$((2+2))\r");
  ASSERT_TRUE(eventually(
      [&] { return tmux.run("capture-pane -p -t =gap:").find("during-4") != std::string::npos; },
      kPatience));
  relay->setConnected(true);
  ASSERT_TRUE(waitForPushes(phone, [](const Phone& p) {
    return p.output("gap").find("during-4") != std::string::npos;
  })) << phone.output("gap");

  // The link takes the next output and ends before writing it.
  const std::size_t batchesBefore = relay->pushedBatches().size();
  type(phone, "gap", "echo lost-$((3+3))\r");
  ASSERT_TRUE(waitForPushes(
      phone, [](const Phone& p) { return p.output("gap").find("lost-6") != std::string::npos; }));
  {
    std::lock_guard guard(pushLock);
    relay->loseLastBatches(relay->pushedBatches().size() - batchesBefore);
    phone.pushed.clear();
    phone.seenEnvelopes = 0;
    for (const auto& batch : relay->pushedBatches()) phone.seenEnvelopes += batch.size();
  }
  relay->setConnected(true);
  EXPECT_TRUE(waitForPushes(phone, [](const Phone& p) {
    return p.output("gap").find("lost-6") != std::string::npos;
  })) << phone.output("gap");
  EXPECT_EQ(auditCount("OUTPUT_LOST"), 1u);
  EXPECT_TRUE(phone.endNotices("gap").empty());
  // Its output went, and it waited for room, as one stream, which holds its own share.
  const auto streams = relay->pushedStreams();
  ASSERT_FALSE(streams.empty());
  EXPECT_EQ(std::set<std::string>(streams.begin(), streams.end()).size(), 1u);
  const auto asked = relay->roomAskedFor();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(std::set<std::string>(asked.begin(), asked.end()),
            std::set<std::string>{streams.front()});
}

TEST_F(TmuxLiveTerminalHubTest, OutputAfterTheSessionExpiredClosesTheTerminal) {
  Phone& phone = pairPhone();
  open(phone, frameNamed("late"));
  ASSERT_TRUE(sessionExists("late"));
  harness.time->jumpWallClock(901.0);  // past the session's 900 s
  tmux.run("send-keys -t =late: 'echo more' Enter");
  ASSERT_TRUE(eventually([&] { return tableSize() == 0; }, kPatience));
  ASSERT_TRUE(eventually([&] { return auditCount("CLOSED") == 1; }, kPatience));
  EXPECT_EQ(harness.lastAuditEntry().sanitizedSummary, "Live terminal late ended: session expired");
}

// A program that reads nothing leaves what is typed waiting for its terminal: held only up to
// a bound, past which input is refused with a notice while the terminal stays open.
TEST_F(TmuxLiveTerminalHubTest, InputAProgramDoesNotReadIsRefusedWithANoticePastTheBound) {
  const std::string dropped =
      "Input dropped: the program in the terminal is not reading what was typed before. Send it "
      "again in a moment.";
  Phone& phone = pairPhone();
  open(phone, frameNamed("idle"));
  type(phone, "idle", "exec sleep 100000\r");
  ASSERT_TRUE(eventually(
      [&] {
        return tmux.run("display-message -p -t =idle: '#{pane_current_command}'") == "sleep\n";
      },
      kPatience));
  const auto refused = [&](const Phone& p) {
    return std::any_of(p.pushed.begin(), p.pushed.end(), [&](const TerminalStreamFrame& frame) {
      return frame.tmuxSessionName == "idle" && frame.notice == dropped;
    });
  };
  // 256 KiB frames, far faster than tmux takes keys: without a bound each one waits in the
  // daemon's memory.
  const std::string piece(256 * 1024, 'x');
  for (int frame = 0; frame < 256 && !pushedSoFar(phone, refused); ++frame) {
    type(phone, "idle", piece);
  }
  ASSERT_TRUE(waitForPushes(phone, refused));
  for (const auto& frame : phone.pushed) {
    if (frame.notice == dropped) {
      EXPECT_EQ(frame.ended, std::nullopt);
    }
  }
  EXPECT_TRUE(phone.endNotices("idle").empty());
  EXPECT_EQ(tableSize(), 1u);
}

}  // namespace
}  // namespace quillane
