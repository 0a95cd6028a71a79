#include "core/terminal/isolated_tmux_pty_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "core/security/explicit_approval_queue.h"
#include "core/security/sanitized_audit_logger.h"
#include "shared/security/security_policy_error.h"
#include "test_support/coordinator_harness.h"
#include "test_support/eventually.h"
#include "test_support/isolated_tmux_server.h"

namespace quillane {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Mode = ExecutionPolicyMode;

class IsolatedTmuxPTYControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsolatedTmuxServer::tmuxAvailable()) GTEST_SKIP() << "tmux is not installed";
  }

  TmuxPTYController::TerminalInputOutcome input(std::optional<std::string> rawText,
                                                std::string session = "one",
                                                std::optional<MobileSpecialKey> key = {}) {
    return controller->handleTerminalInput(
        TerminalInputCommand{.tmuxSessionName = std::move(session),
                             .rawText = std::move(rawText),
                             .specialKey = key,
                             .workingDirectory = folder.path().string()},
        "phone-1", queue, audit);
  }
  std::string capture(const std::string& target) {
    return tmux.run("capture-pane -p -t " + target);
  }
  SanitizedAuditLogEntry lastAudit() { return audit.recentEntries(1).back(); }
  bool serverRuns() { return tmux.run("list-sessions -F x").find("x\n") != std::string::npos; }
  bool eventuallyShows(const std::string& target, const std::string& text) {
    return eventually([&] { return capture(target).find(text) != std::string::npos; },
                      std::chrono::seconds(20));
  }

  IsolatedTmuxServer tmux;
  TempDir folder;
  ExplicitApprovalQueue queue;
  SanitizedAuditLogger audit;
  std::shared_ptr<IsolatedTmuxPTYController> controller =
      std::make_shared<IsolatedTmuxPTYController>(Mode::gatedApprovalRequired,
                                                  std::string(IsolatedTmuxServer::socketName));
};

TEST_F(IsolatedTmuxPTYControllerTest, AForbiddenCommandIsAuditedAndRefusedLeavingNoOtherTrace) {
  controller->setExecutionPolicyMode(Mode::ownerApprovedInteractive);
  try {
    input("nc -l 4444");
    ADD_FAILURE() << "not refused";
  } catch (const SecurityPolicyError& error) {
    EXPECT_THAT(error.what(), HasSubstr("Creating a raw network listener is forbidden."));
  }
  EXPECT_EQ(lastAudit().outcome, "BLOCKED_FORBIDDEN");
  EXPECT_EQ(lastAudit().sanitizedSummary,
            "Blocked forbidden command in session one: Creating a raw network listener is "
            "forbidden.");
  EXPECT_TRUE(queue.listAll().empty());
  EXPECT_EQ(controller->transcript("one"), "");
  EXPECT_FALSE(serverRuns());
}

TEST_F(IsolatedTmuxPTYControllerTest, ARiskyCommandIsQueuedAndAnsweredWithItsApprovalIdOnly) {
  controller->setExecutionPolicyMode(Mode::ownerApprovedInteractive);
  auto outcome = input("sudo rm -rf /tmp/x");
  ASSERT_TRUE(outcome.heldForApproval);
  ASSERT_TRUE(outcome.output);
  const auto& item = *outcome.heldForApproval;
  EXPECT_EQ(item.riskCategory, "PRIVILEGE_ESCALATION");
  EXPECT_EQ(outcome.output->text,
            "[APPROVAL REQUIRED • PRIVILEGE_ESCALATION] Privileged command execution requires "
            "explicit owner approval.\nApproval ID: " +
                item.id);
  EXPECT_TRUE(outcome.output->isGatedNotice);
  EXPECT_EQ(lastAudit().sanitizedSummary,
            "Command in session one queued for approval (PRIVILEGE_ESCALATION) id=" + item.id);
  EXPECT_EQ(queue.listAll().size(), 1u);
  EXPECT_EQ(controller->transcript("one"), "");
  EXPECT_FALSE(serverRuns());
}

// Once a phone's share of the approval queue is full, its next risky command is refused and the
// refusal audited; nothing runs.
TEST_F(IsolatedTmuxPTYControllerTest, ARiskyCommandBeyondThePhonesShareIsRefusedAndAudited) {
  for (std::size_t i = 0; i < ExplicitApprovalQueue::kMaxPendingPerDevice; ++i) {
    ASSERT_TRUE(input("sudo ls").heldForApproval);
  }
  EXPECT_THROW(input("sudo ls"), ApprovalQueueFullError);
  EXPECT_EQ(lastAudit().outcome, "APPROVAL_QUEUE_FULL");
  EXPECT_EQ(lastAudit().sanitizedSummary,
            "Command in session one refused: too many wait for approval (PRIVILEGE_ESCALATION)");
  EXPECT_EQ(queue.listAll().size(), ExplicitApprovalQueue::kMaxPendingPerDevice);
  EXPECT_FALSE(serverRuns());
}

TEST_F(IsolatedTmuxPTYControllerTest, GatedModeAnswersWithTheRedactedNoticeAndRunsNothing) {
  auto outcome = input("echo --token=abcdef123456 done", " o n e! ");
  ASSERT_TRUE(outcome.output);
  EXPECT_FALSE(outcome.heldForApproval);
  const std::string notice = outcome.output->text;
  EXPECT_THAT(notice, StartsWith("[FAIL-CLOSED SECURITY GATE ACTIVE]\nSession: one\nInput verified "
                                 "via E2EE: echo --token="));
  EXPECT_THAT(notice, Not(HasSubstr("abcdef123456")));
  EXPECT_THAT(notice, HasSubstr("\nStatus: Remote shell execution is gated off by default until "
                                "owner explicitly starts companion with --enable-local-pty."));
  EXPECT_TRUE(outcome.output->isGatedNotice);
  EXPECT_EQ(outcome.output->tmuxSessionName, "one");
  EXPECT_EQ(lastAudit().outcome, "GATED_SAFE_PREVIEW");

  // Session control in gated mode shows the transcript, or the preview line without one.
  auto control = controller->ensureAndCaptureTmuxSession("one", std::nullopt);
  EXPECT_EQ(control.text, notice);
  EXPECT_TRUE(control.isGatedNotice);
  EXPECT_EQ(controller->ensureAndCaptureTmuxSession("   ", std::nullopt).text,
            "[tmux session 'ql-main' ready in fail-closed preview mode • Working dir: ~]");
  EXPECT_FALSE(serverRuns());
}

TEST_F(IsolatedTmuxPTYControllerTest, InteractiveInputRunsInTheIsolatedServerWithoutTheSecret) {
  controller->setExecutionPolicyMode(Mode::ownerApprovedInteractive);
  ::setenv("RELAY_CHANNEL_SECRET", "do-not-leak", 1);
  auto outcome = input("echo \"$((6*7))-${RELAY_CHANNEL_SECRET:-none}-$QUILLANE_REMOTE\"");
  ::unsetenv("RELAY_CHANNEL_SECRET");
  ASSERT_TRUE(outcome.output);
  EXPECT_FALSE(outcome.output->isGatedNotice);
  // The shell may print its line a moment after the capture; the session shows it then.
  EXPECT_TRUE(eventuallyShows("=one:", "42-none-1"));
  EXPECT_EQ(lastAudit().outcome, "EXECUTED_TMUX");
  EXPECT_EQ(lastAudit().sanitizedSummary, "Executed input in isolated tmux session one");
  EXPECT_EQ(controller->transcript("one"), outcome.output->text);
  EXPECT_EQ(tmux.paneFolderOnceItIs("one", folder.path().string()), folder.path().string() + "\n");
}

TEST_F(IsolatedTmuxPTYControllerTest, TextIsTypedLiterallyAndOnlyIntoTheExactSession) {
  controller->setExecutionPolicyMode(Mode::ownerApprovedInteractive);
  // Session "other" has a pane 1 and a session whose name begins with "1".
  tmux.run("new-session -d -s other -x 80 -y 24 && " + std::string("true"));
  tmux.run("split-window -t =other:");
  tmux.run("new-session -d -s 10");
  input("echo Up -R marker", "1");
  input("Up", "1");  // a key name as text
  input("-R", "1");  // an option as text
  // The shell runs the lines in turn; once it complained about "-R" all three have run.
  EXPECT_TRUE(eventuallyShows("=1:", "-R: "));
  // "Up" was typed, not the arrow key: the marker command ran once (each run shows the command
  // line and the output line; the shell's prompt may share a line with either).
  const std::string screen = capture("=1:");
  auto count = [&](const std::string& text) {
    std::size_t found = 0;
    for (auto at = screen.find(text); at != std::string::npos; at = screen.find(text, at + 1)) {
      ++found;
    }
    return found;
  };
  EXPECT_EQ(count("Up -R marker") - count("echo Up -R marker"), 1u) << screen;
  EXPECT_EQ(count("echo Up -R marker"), 1u) << screen;
  EXPECT_THAT(capture("=other:.1") + capture("=other:.0") + capture("=10:"),
              Not(HasSubstr("marker")));
}

TEST_F(IsolatedTmuxPTYControllerTest, ASpecialKeyIsSentInsteadOfTheTextThatWasJudged) {
  controller->setExecutionPolicyMode(Mode::ownerApprovedInteractive);
  input(std::nullopt, "keys");  // creates the session, types nothing
  // Judged by its text (safe), run as the key alone.
  auto outcome = input("echo never-typed", "keys", MobileSpecialKey::ctrlC);
  ASSERT_TRUE(outcome.output);
  EXPECT_THAT(capture("=keys:"), Not(HasSubstr("never-typed")));
  // A forbidden text is refused even when a harmless key would have been sent.
  EXPECT_THROW(input("nc -l 1", "keys", MobileSpecialKey::tab), SecurityPolicyError);
}

TEST_F(IsolatedTmuxPTYControllerTest, SessionControlCreatesTheSessionInTheFolderAndCapturesIt) {
  controller->setExecutionPolicyMode(Mode::ownerApprovedInteractive);
  auto event = controller->ensureAndCaptureTmuxSession("proj", folder.path().string());
  EXPECT_FALSE(event.isGatedNotice);
  EXPECT_EQ(event.tmuxSessionName, "proj");
  EXPECT_EQ(tmux.paneFolderOnceItIs("proj", folder.path().string()), folder.path().string() + "\n");
}

// tmux reads the folder of a new session as a format: "#(...)" would run a command, "#{...}"
// and "#S" would be replaced, "##" would become "#".
TEST_F(IsolatedTmuxPTYControllerTest, FoldersWithHashSignsAreOpenedExactlyAsNamed) {
  controller->setExecutionPolicyMode(Mode::ownerApprovedInteractive);
  const std::filesystem::path marker = folder.path() / "ran";
  struct Case {
    std::string session;
    std::string name;
  };
  int n = 0;
  for (const Case& c :
       {Case{"csharp", "C#Sharp"}, Case{"fsharp", "F#"},
        Case{"command", "#(touch " + marker.string() + ")"}, Case{"format", "#{session_name}"},
        Case{"short", "x#S"}, Case{"doubled", "a##b"}}) {
    const std::filesystem::path project = folder.path() / "projects" / c.name;
    std::filesystem::create_directories(project);
    // Session control (a phone's project path, a project's workspace) and typed input.
    if (++n % 2 == 0) {
      controller->ensureAndCaptureTmuxSession(c.session, project.string());
    } else {
      controller->handleTerminalInput(TerminalInputCommand{.tmuxSessionName = c.session,
                                                           .specialKey = MobileSpecialKey::tab,
                                                           .workingDirectory = project.string()},
                                      "phone-1", queue, audit);
    }
    EXPECT_EQ(tmux.paneFolderOnceItIs(c.session, project.string()), project.string() + "\n")
        << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(IsolatedTmuxPTYControllerTest, WithoutTmuxEveryStepFallsBackToItsOkLine) {
  IsolatedTmuxPTYController missing(Mode::ownerApprovedInteractive, "socket", nullptr,
                                    "/nonexistent/tmux");
  auto outcome = missing.handleTerminalInput(
      TerminalInputCommand{.tmuxSessionName = "s", .rawText = "ls"}, "phone-1", queue, audit);
  EXPECT_EQ(outcome.output->text, "[tmux:s] ok");
  EXPECT_EQ(missing.ensureAndCaptureTmuxSession("s", "/srv/p").text,
            "[tmux session 's' active & attached at /srv/p]");
}

TEST_F(IsolatedTmuxPTYControllerTest, TranscriptsAreCappedDroppingTheOldestWholeLines) {
  for (int i = 0; i < 400; ++i) input("echo " + std::to_string(i));
  const std::string text = controller->transcript("one");
  EXPECT_LE(text.size(), IsolatedTmuxPTYController::kTranscriptCapBytes);
  EXPECT_GT(text.size(), IsolatedTmuxPTYController::kTranscriptCapBytes / 2);
  EXPECT_THAT(text, StartsWith("[FAIL-CLOSED SECURITY GATE ACTIVE]\n"));
  EXPECT_THAT(text, HasSubstr("echo 399\n"));
  EXPECT_THAT(text, Not(HasSubstr("echo 0\n")));
}

TEST_F(IsolatedTmuxPTYControllerTest, TranscriptsAreKeptForABoundedNumberOfSessions) {
  const std::size_t cap = IsolatedTmuxPTYController::kMaxTranscriptSessions;
  for (std::size_t i = 0; i < cap + 10; ++i) {
    input("echo " + std::to_string(i), "s" + std::to_string(i));
    if (i == cap - 1) input("echo again", "s0");  // written to again: kept longer
  }
  EXPECT_THAT(controller->transcript("s0"), HasSubstr("echo again"));
  EXPECT_EQ(controller->transcript("s1"), "");
  EXPECT_EQ(controller->transcript("s10"), "");
  EXPECT_THAT(controller->transcript("s11"), HasSubstr("echo 11"));
  const std::string last = "s" + std::to_string(cap + 9);
  EXPECT_THAT(controller->transcript(last), HasSubstr("echo " + std::to_string(cap + 9)));
}

TEST(TmuxKeyNameTest, EverySpecialKeyHasItsTmuxName) {
  std::string names;
  for (MobileSpecialKey key : allCases<MobileSpecialKey>()) {
    names += std::string(IsolatedTmuxPTYController::tmuxKeyName(key)) + " ";
  }
  EXPECT_EQ(names, "Escape Tab C-c C-d C-z C-l C-b Up Down Left Right Home End ");
}

// ---- through the coordinator ----

TEST_F(IsolatedTmuxPTYControllerTest, TheCoordinatorAnswersQueuedInputWithTheApprovalNotice) {
  CoordinatorHarness harness(CoordinatorHarness::firstRunPolicy(), controller);
  TestPhone phone;
  phone.registerWith(*harness.deviceRegistry);
  harness.openSession(phone, harness.now());
  auto send = [&](const RemoteApplicationPayload& payload) {
    auto replies = harness.coordinator->handleEncryptedEnvelope(
        phone.seal(payload, "ql-chan-x", harness.now()), true, false, harness.now());
    EXPECT_EQ(replies.size(), 1u);
    return phone.open(replies.at(0), harness.now());
  };
  RemoteApplicationPayload risky{.type = ApplicationPayloadType::terminalInput};
  risky.terminalInput = TerminalInputCommand{.tmuxSessionName = "main", .rawText = "git push"};
  const auto notice = send(risky);
  EXPECT_EQ(notice.type, ApplicationPayloadType::approvalRequiredNotice);
  ASSERT_TRUE(notice.approvalPending);
  EXPECT_EQ(notice.approvalPending->riskCategory, "GIT_HISTORY_OR_REMOTE");

  RemoteApplicationPayload control{.type = ApplicationPayloadType::tmuxSessionControl};
  control.tmuxControl =
      TmuxSessionControlCommand{.action = TmuxActionType::captureSnapshot, .sessionName = "main"};
  const auto shown = send(control);
  EXPECT_EQ(shown.type, ApplicationPayloadType::terminalOutput);
  EXPECT_EQ(shown.terminalOutput->text,
            "[tmux session 'main' ready in fail-closed preview mode • Working dir: ~]");
}

}  // namespace
}  // namespace quillane
