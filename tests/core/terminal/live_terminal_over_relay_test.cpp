// Live terminals and one-shot input end to end: test phones talk to the daemon through the test
// relay on 127.0.0.1, the daemon runs real tmux on an isolated server, and the phones read the
// terminal output from the frames the daemon pushes back through the relay.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/terminal/isolated_tmux_pty_controller.h"
#include "core/terminal/tmux_live_terminal_hub.h"
#include "core/transport/web_socket_relay_connector.h"
#include "shared/json/json_coding.h"
#include "shared/records/relay_wire_packet.h"
#include "test_support/coordinator_harness.h"
#include "test_support/eventually.h"
#include "test_support/harness_relay_connector.h"
#include "test_support/isolated_tmux_server.h"
#include "test_support/temp_dir.h"
#include "test_support/test_relay.h"

namespace quillane {
namespace {

using namespace std::chrono_literals;
using Type = ApplicationPayloadType;

constexpr auto kPatience = 20s;
const std::string kChannel = "ql-chan-e2eterm1";

CapabilityAuthorizationPolicy terminalPolicy() {
  auto policy = CoordinatorHarness::firstRunPolicy();
  policy.terminalExecutionAuthorized = true;
  return policy;
}

RemoteApplicationPayload streamPayload(Type type, const std::string& name,
                                       std::optional<std::string_view> keys = {},
                                       std::optional<std::int64_t> columns = {},
                                       std::optional<std::int64_t> rows = {}) {
  RemoteApplicationPayload payload{.type = type};
  payload.terminalStream =
      TerminalStreamFrame::make(name, keys ? std::optional<ByteView>(asBytes(*keys)) : std::nullopt,
                                columns, rows, std::nullopt, std::nullopt);
  return payload;
}

class LiveTerminalOverRelayTest : public ::testing::Test {
 protected:
  struct Phone {
    TestPhone device;
    std::vector<TerminalStreamFrame> pushed;

    std::string output(const std::string& name) const {
      std::string all;
      for (const auto& frame : pushed) {
        if (auto bytes = frame.data(); bytes && frame.tmuxSessionName == name) {
          all += toString(*bytes);
        }
      }
      return all;
    }
    std::optional<std::string> endNotice(const std::string& name) const {
      for (const auto& frame : pushed) {
        if (frame.tmuxSessionName == name && frame.ended.value_or(false)) return frame.notice;
      }
      return std::nullopt;
    }
  };

  void SetUp() override {
    if (!IsolatedTmuxServer::tmuxAvailable()) GTEST_SKIP() << "tmux is not installed";
    startDaemonSide();
    ASSERT_TRUE(eventually([&] { return connector->isConnected(); }, kPatience));
  }

  void TearDown() override {
    if (!connector) return;
    harness.coordinator->closeAllLiveStreams("test over");
    eventually([&] { return tmux.run("list-clients -F x").find("x\n") == std::string::npos; },
               kPatience);
    connector->stop();
  }

  ~LiveTerminalOverRelayTest() override {
    work.reset();
    io.stop();
    thread.join();
  }

  void send(const RelayWirePacket& packet) {
    ASSERT_TRUE(relay.sendToMac(kChannel, encodeJsonText(packet, DateForm::wireMillis)));
  }

  // Takes one message from the daemon, if one comes within `timeout`: a reply to a request is
  // kept under its id, pushed frames go to the phone of their session.
  void pump(std::chrono::milliseconds timeout) {
    auto text = relay.nextFromMac(kChannel, timeout);
    if (!text) return;
    auto packet = decodeJsonText<RelayWirePacket>(*text, DateForm::wireMillis);
    if (packet.requestId) {
      replies[*packet.requestId] = packet;
      return;
    }
    for (const auto& envelope :
         packet.envelopes.value_or(std::vector<EncryptedSessionEnvelope>{})) {
      for (auto& phone : phones) {
        const auto& session = phone->device.session();
        if (!session || session->sessionId() != envelope.sessionId) continue;
        auto payload = phone->device.open(envelope, harness.now());
        EXPECT_EQ(payload.type, Type::terminalStreamData);
        if (payload.terminalStream) phone->pushed.push_back(*payload.terminalStream);
      }
    }
  }

  template <class Condition>
  bool pumpUntil(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pump(50ms);
    }
    return true;
  }

  RelayWirePacket await(const std::string& requestId) {
    EXPECT_TRUE(pumpUntil([&] { return replies.contains(requestId); })) << requestId;
    return replies[requestId];
  }

  Phone& pairPhone() {
    phones.push_back(std::make_unique<Phone>());
    Phone& phone = *phones.back();
    phone.device.registerWith(*harness.deviceRegistry);
    const std::string id = "hello-" + std::to_string(++requestCount);
    send({.kind = "handshake_hello",
          .requestId = id,
          .handshakeHello = phone.device.makeHello(harness.now())});
    auto accepted = await(id);
    EXPECT_TRUE(accepted.handshakeAccept);
    phone.device.acceptSession(*accepted.handshakeAccept, harness.hostPublicIdentity());
    return phone;
  }

  // A request with an id; its one reply, opened.
  RemoteApplicationPayload request(Phone& phone, const RemoteApplicationPayload& payload) {
    const std::string id = "req-" + std::to_string(++requestCount);
    send({.kind = "envelope",
          .requestId = id,
          .envelope = phone.device.seal(payload, kChannel, harness.now())});
    auto batch = await(id);
    EXPECT_EQ(batch.kind, "envelope_batch") << batch.errorMessage.value_or("");
    if (!batch.envelopes || batch.envelopes->size() != 1) return {};
    return phone.device.open(batch.envelopes->front(), harness.now());
  }
  TerminalStreamFrame open(Phone& phone, const std::string& name,
                           std::optional<std::int64_t> columns = {},
                           std::optional<std::int64_t> rows = {}) {
    auto reply =
        request(phone, streamPayload(Type::terminalStreamOpen, name, std::nullopt, columns, rows));
    return reply.terminalStream.value_or(TerminalStreamFrame{});
  }
  // Live-stream data: no request id, no reply.
  void stream(Phone& phone, const RemoteApplicationPayload& payload) {
    send({.kind = "envelope", .envelope = phone.device.seal(payload, kChannel, harness.now())});
  }

  // The hub and the connector; the relay must be set up before.
  virtual void startDaemonSide() {
    harness.installHubs({.terminal = std::make_shared<TmuxLiveTerminalHub>(
                             harness.realTimeHubContext(), io.get_executor())});
    connector = startHarnessRelayConnector(harness, relay.url(), kChannel);
  }

  IsolatedTmuxServer tmux;
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  std::shared_ptr<IsolatedTmuxPTYController> controller =
      std::make_shared<IsolatedTmuxPTYController>(ExecutionPolicyMode::gatedApprovalRequired,
                                                  std::string(IsolatedTmuxServer::socketName));
  CoordinatorHarness harness{terminalPolicy(), controller};
  TestRelay relay;
  std::shared_ptr<WebSocketRelayConnector> connector;
  std::vector<std::unique_ptr<Phone>> phones;
  std::map<std::string, RelayWirePacket> replies;
  int requestCount = 0;
};

TEST_F(LiveTerminalOverRelayTest, APhoneRunsLiveTerminalsThroughTheRelay) {
  Phone& phone = pairPhone();
  EXPECT_EQ(open(phone, "main", 100, 30),
            (TerminalStreamFrame{.tmuxSessionName = "main", .columns = 100, .rows = 30}));

  stream(phone, streamPayload(Type::terminalStreamData, "main", "echo \"$((6*7))-relayed\"\r"));
  ASSERT_TRUE(pumpUntil([&] {
    return phone.output("main").find("42-relayed") != std::string::npos;
  })) << phone.output("main");

  stream(phone, streamPayload(Type::terminalStreamData, "main", std::nullopt, 120, 40));
  ASSERT_TRUE(eventually(
      [&] {
        return tmux.run("list-clients -t =main: -F '#{client_width}x#{client_height}'") ==
               "120x40\n";
      },
      kPatience));

  // The same name in the same session reattaches to the one client.
  EXPECT_EQ(open(phone, "main").ended, std::nullopt);
  EXPECT_EQ(tmux.run("list-clients -t =main: -F x"), "x\n");

  // Four terminals per session, eight on the computer.
  for (const char* name : {"two", "three", "four"})
    EXPECT_EQ(open(phone, name).ended, std::nullopt);
  EXPECT_EQ(open(phone, "five").notice, "Too many open terminals. Close one and try again.");
  Phone& other = pairPhone();
  for (const char* name : {"o1", "o2", "o3", "o4"})
    EXPECT_EQ(open(other, name).ended, std::nullopt);
  Phone& third = pairPhone();
  EXPECT_EQ(open(third, "t1").notice, "Too many open terminals. Close one and try again.");

  // The phone closes one; another ends when its tmux client exits.
  EXPECT_EQ(request(phone, streamPayload(Type::terminalStreamClose, "two")).type, Type::pong);
  // Its client creates the session a moment after the terminal opened: killed before that,
  // the session would only come afterwards, and the terminal would stay open.
  ASSERT_TRUE(tmux.sessionExists("three", kPatience));
  tmux.run("kill-session -t =three:");
  ASSERT_TRUE(pumpUntil(
      [&] { return phone.endNotice("two").has_value() && phone.endNotice("three").has_value(); }));
  EXPECT_EQ(phone.endNotice("two"), "closed by phone");
  EXPECT_EQ(phone.endNotice("three"), "tmux client exited");
  EXPECT_EQ(open(third, "t1").ended, std::nullopt);
}

TEST_F(LiveTerminalOverRelayTest, OneShotInputIsJudgedBeforeAnythingRuns) {
  Phone& phone = pairPhone();
  // The coordinator keeps the controller's mode in step with the owner's switch.
  harness.capabilityStore->updatePolicy({.terminalExecutionAuthorized = false}, nullptr,
                                        "mac-owner", harness.now());
  RemoteApplicationPayload forbidden{.type = Type::terminalInput};
  forbidden.terminalInput = TerminalInputCommand{.tmuxSessionName = "one", .rawText = "nc -l 9"};
  const std::string id = "forbidden";
  send({.kind = "envelope",
        .requestId = id,
        .envelope = phone.device.seal(forbidden, kChannel, harness.now())});
  EXPECT_EQ(await(id).kind, "error");

  RemoteApplicationPayload risky{.type = Type::terminalInput};
  risky.terminalInput = TerminalInputCommand{.tmuxSessionName = "one", .rawText = "sudo ls"};
  EXPECT_EQ(request(phone, risky).type, Type::approvalRequiredNotice);

  RemoteApplicationPayload safe{.type = Type::terminalInput};
  safe.terminalInput = TerminalInputCommand{.tmuxSessionName = "one", .rawText = "echo $((2*21))"};
  auto gated = request(phone, safe);
  ASSERT_TRUE(gated.terminalOutput);
  EXPECT_TRUE(gated.terminalOutput->isGatedNotice);

  // Once the owner allows interactive execution it runs in the isolated server.
  harness.capabilityStore->updatePolicy({.terminalExecutionAuthorized = true}, nullptr, "mac-owner",
                                        harness.now());
  auto ran = request(phone, safe);
  ASSERT_TRUE(ran.terminalOutput);
  EXPECT_FALSE(ran.terminalOutput->isGatedNotice);
  EXPECT_TRUE(eventually(
      [&] { return tmux.run("capture-pane -p -t =one:").find("42") != std::string::npos; },
      kPatience))
      << ran.terminalOutput->text << "\n--\n"
      << tmux.run("capture-pane -p -t =one:");
}

// A terminal that prints far faster than the relay reads: the daemon stops reading the
// terminal while its send queue is full instead of queueing without bound, and the phone still
// gets every byte, in order, in consecutive envelopes.
class LiveTerminalBackPressureTest : public LiveTerminalOverRelayTest {
 protected:
  static constexpr std::size_t kQueueBound = 256 * 1024;
  static constexpr int kNumbers = 1'000'000;

  void startDaemonSide() override {
    // In place of tmux: a program that prints the numbers 0000001 to 1000000 without line breaks
    // (so the terminal passes them on unchanged), then waits to be closed.
    const auto program = folder.path() / "printer";
    std::ofstream(program) << "#!/bin/sh\nseq -w 1 " << kNumbers
                           << " | tr -d '\\n'\nexec sleep 60\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    relay.setMacReadPause(2ms);
    harness.installHubs(
        {.terminal = std::make_shared<TmuxLiveTerminalHub>(
             harness.realTimeHubContext(), io.get_executor(), nullptr, program.string())});
    connector = startHarnessRelayConnector(harness, relay.url(), kChannel, std::nullopt,
                                           {.maxQueuedSendBytes = kQueueBound});
  }

  static std::string expectedOutput() {
    std::string all;
    all.reserve(7 * kNumbers);
    char number[16];
    for (int i = 1; i <= kNumbers; ++i) {
      std::snprintf(number, sizeof number, "%07d", i);
      all += number;
    }
    return all;
  }

  TempDir folder;
};

TEST_F(LiveTerminalBackPressureTest, AFastTerminalWaitsForASlowRelayAndLosesNothing) {
  Phone& phone = pairPhone();
  std::atomic<std::size_t> mostQueued{0};
  std::jthread watcher([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      mostQueued = std::max<std::size_t>(mostQueued, connector->queuedSendBytes());
      std::this_thread::sleep_for(1ms);
    }
  });
  EXPECT_EQ(open(phone, "flood").ended, std::nullopt);
  // While the relay reads nothing at all, the terminal comes to wait for room in the send queue
  // (it waits once the queue holds its bound: a second of what the link drained before, at most
  // kQueueBound, and resumes once the queue has drained to half of it). The relay holds only
  // that long: a relay that reads nothing past the heartbeat's time-out loses its link.
  relay.holdMacReading(true);
  const bool terminalWaited = eventually([&] { return connector->waitingForSendRoom() > 0; }, 60s);
  relay.holdMacReading(false);

  const std::string expected = expectedOutput();
  std::vector<std::uint64_t> sequences;
  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (output.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
    auto text = relay.nextFromMac(kChannel, 100ms);
    if (!text) continue;
    auto packet = decodeJsonText<RelayWirePacket>(*text, DateForm::wireMillis);
    for (const auto& envelope :
         packet.envelopes.value_or(std::vector<EncryptedSessionEnvelope>{})) {
      auto payload = phone.device.open(envelope, harness.now());
      ASSERT_TRUE(payload.terminalStream);
      sequences.push_back(envelope.sequenceNumber);
      EXPECT_EQ(payload.terminalStream->ended, std::nullopt);
      if (auto bytes = payload.terminalStream->data()) output += toString(*bytes);
    }
  }
  watcher.request_stop();
  watcher.join();

  EXPECT_TRUE(output == expected) << output.size() << " bytes arrived over "
                                  << relay.acceptedUpgradeCount() << " links";
  for (std::size_t i = 1; i < sequences.size(); ++i) {
    ASSERT_EQ(sequences[i], sequences[i - 1] + 1) << "envelope " << i;
  }
  // The terminal waited, and the queue went past its ceiling by no more than what one read of
  // the terminal makes.
  EXPECT_TRUE(terminalWaited) << mostQueued << " bytes queued at most";
  EXPECT_LE(mostQueued, 2 * kQueueBound);
}

}  // namespace
}  // namespace quillane
