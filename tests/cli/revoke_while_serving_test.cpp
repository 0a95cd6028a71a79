// The owner's `revoke` beside the running daemon, against a phone that has gone silent: what the
// phone holds ends at once, whatever the phone does, and another phone goes on untouched.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/companion_home.h"
#include "shared/records/file_transfer_plan.h"
#include "shared/records/terminal_records.h"
#include "test_support/eventually.h"
#include "test_support/fake_logind.h"
#include "test_support/isolated_tmux_server.h"
#include "test_support/relay_served_daemon.h"
#include "test_support/test_phone.h"

namespace quillane {
namespace {

using namespace std::chrono_literals;

class RevokeWhileServingTest : public ::testing::Test {
 protected:
  // The next terminal frame pushed to either phone, opened by the phone whose session it
  // belongs to, with that phone; absent when nothing came within 30 s.
  struct Pushed {
    TestPhone* phone;
    TerminalStreamFrame frame;
  };
  std::optional<Pushed> nextTerminalPush() {
    for (;;) {
      auto envelope = rig.nextPushedEnvelope(30s);
      if (!envelope) return std::nullopt;
      for (TestPhone* phone : {&lost, &kept}) {
        if (phone->session()->sessionId() != envelope->sessionId) continue;
        auto payload = phone->open(*envelope, Date::now());
        if (payload.terminalStream) return Pushed{phone, std::move(*payload.terminalStream)};
      }
    }
  }

  static bool printed(const TerminalStreamFrame& frame) {
    const auto bytes = frame.data();
    return bytes && toString(*bytes).find("tick") != std::string::npos;
  }

  IsolatedTmuxServer tmux;
  // An unlocked session: files are refused while the computer is locked (and while remote
  // control is off: the daemon serves with input on).
  FakeLogind logind;
  RelayServedDaemon rig;
  TestPhone lost{"PHONE-LOST", "Lost Phone"};
  TestPhone kept{"PHONE-KEPT", "Kept Phone"};
};

TEST_F(RevokeWhileServingTest, ASilentPhonesTerminalAndFileEndAtOnceAndTheOtherPhoneGoesOn) {
  if (!IsolatedTmuxServer::tmuxAvailable()) GTEST_SKIP() << "tmux is not installed";
  ASSERT_TRUE(logind.ready());
  ASSERT_TRUE(rig.serve({"--enable-local-pty", "--enable-desktop-input"}))
      << rig.daemon->out() << rig.daemon->err();
  ASSERT_TRUE(rig.pairAndOpenSession(lost)) << rig.daemon->err();
  ASSERT_TRUE(rig.pairAndOpenSession(kept)) << rig.daemon->err();
  ASSERT_TRUE(rig.openTickingTerminal(lost, "lost"));
  ASSERT_TRUE(rig.openTickingTerminal(kept, "kept"));

  // Half of a file, then the phone says nothing more.
  Bytes file(600 * 1000, 0x5a);
  const FileTransferPlan plan(file, "half.bin", std::nullopt, "HALF-1", false);
  ASSERT_GE(plan.chunkCount(), 2);
  RemoteApplicationPayload piece{.type = ApplicationPayloadType::fileTransferChunk};
  piece.fileChunk = plan.chunk(0);
  const auto firstPiece = rig.request(lost, piece);
  ASSERT_TRUE(firstPiece && firstPiece->fileResult);
  ASSERT_EQ(firstPiece->fileResult->receivedChunks, 1)
      << firstPiece->fileResult->notice.value_or("");
  EXPECT_EQ(unfinishedReceivedFilesIn(rig.home()), 1u);

  // Both terminals print.
  bool lostPrints = false, keptPrints = false;
  while (!lostPrints || !keptPrints) {
    auto pushed = nextTerminalPush();
    ASSERT_TRUE(pushed) << "the terminals print nothing";
    (pushed->phone == &lost ? lostPrints : keptPrints) |= printed(pushed->frame);
  }

  const auto revoked = rig.run({"revoke", "PHONE-LOST"});
  ASSERT_EQ(revoked.exit.status, 0) << revoked.err;
  EXPECT_EQ(revoked.out, "Device PHONE-LOST revoked and any active sessions terminated.\n");

  // The lost phone's terminal ends with the reason; after that nothing more reaches it while
  // the other phone's terminal prints on.
  std::optional<std::string> endNotice;
  int keptTicksAfterEnd = 0, lostFramesAfterEnd = 0;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!endNotice || keptTicksAfterEnd < 5) {
    ASSERT_TRUE(std::chrono::steady_clock::now() < deadline)
        << (endNotice ? "the kept phone's terminal stopped" : "the lost phone's terminal goes on");
    auto pushed = nextTerminalPush();
    ASSERT_TRUE(pushed) << "nothing more was pushed";
    if (pushed->phone == &kept) {
      ASSERT_FALSE(pushed->frame.ended.value_or(false)) << pushed->frame.notice.value_or("");
      if (endNotice && printed(pushed->frame)) ++keptTicksAfterEnd;
    } else if (endNotice) {
      ++lostFramesAfterEnd;
    } else if (pushed->frame.ended.value_or(false)) {
      endNotice = pushed->frame.notice.value_or("");
    }
  }
  EXPECT_EQ(endNotice, "device revoked");
  EXPECT_EQ(lostFramesAfterEnd, 0);
  EXPECT_TRUE(eventually([&] { return unfinishedReceivedFilesIn(rig.home()) == 0; }, 30s))
      << "the half-sent file is still kept";

  // The lost phone is refused; the other one is answered.
  const auto refused = rig.exchange(
      {.kind = "envelope",
       .envelope = lost.seal({.type = ApplicationPayloadType::ping}, rig.channel, Date::now())});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->errorMessage, "Device PHONE-LOST has been revoked by the Mac owner.");
  const auto pong = rig.request(kept, {.type = ApplicationPayloadType::ping});
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->type, ApplicationPayloadType::pong);
}

}  // namespace
}  // namespace quillane
