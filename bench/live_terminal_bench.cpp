// Live terminals over the whole path: a test phone sends keystrokes through the test relay on
// 127.0.0.1 to the daemon, which types them into a tmux client on its pseudo-terminal; the
// client's output comes back as sealed frames through the relay and the phone opens them.
//
// - Keystroke to echo: one key typed into `cat` until its echo reaches the phone; the median and
//   95th percentile are reported as counters (microseconds).
// - Printing 10 MB: a program in the live terminal prints 10 MB of text and a marker; the time
//   until the phone sees the marker, beside the same command in a tmux client read straight
//   from its pseudo-terminal (no daemon, no relay), in the same run.
// - The same two, alternating with a raw tmux client on its own pseudo-terminal in every
//   iteration: the echo's median minus the 8 ms coalescing wait against the raw client's median
//   (target: at most 0.5 ms more), and the raw client's printing time over the live terminal's
//   (target: at least 0.9).
//
// tmux runs on an isolated socket in a temporary folder, with "/bin/sh" as its shell.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/coordinator/companion_wiring.h"
#include "core/coordinator/live_push_router.h"
#include "core/coordinator/mac_companion_coordinator.h"
#include "core/security/capability_authorization_store.h"
#include "core/security/explicit_approval_queue.h"
#include "core/security/paired_device_registry.h"
#include "core/security/sanitized_audit_logger.h"
#include "core/security/single_use_pairing_manager.h"
#include "core/security/sliding_window_rate_limiter.h"
#include "core/terminal/isolated_tmux_environment.h"
#include "core/terminal/live_terminal_stream.h"
#include "core/terminal/tmux_live_terminal_hub.h"
#include "core/transport/web_socket_relay_connector.h"
#include "platform/child_process_launcher.h"
#include "shared/json/json_coding.h"
#include "shared/records/relay_wire_packet.h"
#include "shared/text/uuid.h"
#include "test_support/daemon_security_core.h"
#include "test_support/test_phone.h"
#include "test_support/test_relay.h"

namespace quillane {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr auto kPatience = 60s;
constexpr std::size_t kPrintBytes = 10 * 1024 * 1024;
const std::string kChannel = "ql-chan-benchterm";
const std::string kSocket(MacCompanionCoordinator::kLiveTerminalTmuxSocketName);
// Prints 10 MB of text lines, then a marker that the typed command itself does not contain.
const std::string kPrintCommand = "yes 'quillane live terminal throughput line' | head -c " +
                                  std::to_string(kPrintBytes) + "; echo DONE-$((40+2))\r";
const std::string kPrintMarker = "DONE-42";

std::string tmuxPath() { return LiveTerminalStream::tmuxExecutablePath(); }

// Creates `folder` and makes it tmux's socket folder and the home of the shells tmux starts,
// which are "/bin/sh" so that no start-up file of the machine's user weighs on the figures.
void useTmuxFolder(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  ::setenv("TMUX_TMPDIR", folder.c_str(), 1);
  ::setenv("HOME", folder.c_str(), 1);
  ::setenv("SHELL", "/bin/sh", 1);
}

// Everything of one run: a private tmux folder, the daemon, the relay, the phone and its open
// live terminal.
class LiveTerminalRig {
 public:
  LiveTerminalRig()
      : folder_(std::filesystem::temp_directory_path() /
                ("quillane-bench-" + Uuid::random().lowerText())) {
    useTmuxFolder(folder_);

    const Date now = Date::now();
    auto registry = std::make_shared<PairedDeviceRegistry>(folder_ / "paired-devices.json");
    auto capabilities = std::make_shared<CapabilityAuthorizationStore>(
        CapabilityAuthorizationPolicy{.desktopCaptureAuthorized = true,
                                      .terminalExecutionAuthorized = true,
                                      .updatedAt = now},
        folder_ / "capabilities.json");
    auto services = daemonSecurityCore(
        folder_,
        DeviceKeyPairMaterial("host-" + Uuid::random().lowerText(), "Bench Mac",
                              PeerRole::macCompanion, Ed25519PrivateKey::generate(),
                              X25519PrivateKey::generate(), now),
        registry, capabilities);
    // Every keystroke is an envelope; the bench types more than a phone would.
    services.streamRateLimiter = std::make_shared<SlidingWindowRateLimiter>(1'000'000, 60);
    auto wiring =
        CompanionWiring::build(std::move(services), [this](const LiveStreamHubContext& context) {
          return LiveStreamHubs{
              .terminal = std::make_shared<TmuxLiveTerminalHub>(context, io_.get_executor())};
        });
    pushRouter_ = wiring.pushRouter;
    coordinator_ = wiring.coordinator;
    phone_.registerWith(*registry);

    WebSocketRelayConnector::Options options;
    options.environmentChannelSecret = [] { return std::nullopt; };
    options.runPoll = false;
    connector_ = std::make_shared<WebSocketRelayConnector>(
        coordinator_, relay_.url(), kChannel, std::nullopt, WebSocketRelayConnector::Settings{},
        options);
    pushRouter_->setOutboundRelayConnector(connector_);
    connector_->start();
    const auto deadline = SteadyClock::now() + kPatience;
    while (!connector_->isConnected()) {
      if (SteadyClock::now() > deadline) throw std::runtime_error("the relay link did not open");
      std::this_thread::sleep_for(5ms);
    }

    send(
        {.kind = "handshake_hello", .requestId = "hello", .handshakeHello = phone_.makeHello(now)});
    auto accepted = awaitReply();
    if (!accepted.handshakeAccept) throw std::runtime_error("the handshake was refused");
    phone_.acceptSession(*accepted.handshakeAccept, coordinator_->hostIdentity().publicIdentity());

    RemoteApplicationPayload open{.type = ApplicationPayloadType::terminalStreamOpen};
    open.terminalStream =
        TerminalStreamFrame{.tmuxSessionName = "bench", .columns = 120, .rows = 40};
    send({.kind = "envelope", .requestId = "open", .envelope = seal(open)});
    auto opened = awaitReply();
    if (opened.kind != "envelope_batch") throw std::runtime_error("the terminal did not open");
  }

  ~LiveTerminalRig() {
    coordinator_->closeAllLiveStreams("bench over");
    std::this_thread::sleep_for(200ms);
    connector_->stop();
    auto launcher = makeChildProcessLauncher();
    launcher->runCapturingOutput(
        {.executable = tmuxPath(),
         .arguments = {tmuxPath(), "-L", kSocket, "kill-server"},
         .environment = isolatedTmuxEnvironment(currentProcessEnvironment())},
        3000ms);
    work_.reset();
    io_.stop();
    thread_.join();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // Types into the live terminal: one data frame without request id.
  void type(std::string_view keys) {
    RemoteApplicationPayload data{.type = ApplicationPayloadType::terminalStreamData};
    data.terminalStream = TerminalStreamFrame::make("bench", asBytes(keys), std::nullopt,
                                                    std::nullopt, std::nullopt, std::nullopt);
    send({.kind = "envelope", .envelope = seal(data)});
  }

  // Reads pushed frames until the output received since the last call contains `text`; returns
  // how many output bytes came.
  std::size_t readUntil(std::string_view text) {
    std::string window;
    std::size_t received = 0;
    const auto deadline = SteadyClock::now() + kPatience;
    for (;;) {
      if (SteadyClock::now() > deadline) throw std::runtime_error("no echo from the terminal");
      auto message = relay_.nextFromMac(kChannel, 1000ms);
      if (!message) continue;
      auto packet = decodeJsonText<RelayWirePacket>(*message, DateForm::wireMillis);
      for (const auto& envelope :
           packet.envelopes.value_or(std::vector<EncryptedSessionEnvelope>{})) {
        auto payload = phone_.open(envelope, Date::now());
        if (!payload.terminalStream) continue;
        auto bytes = payload.terminalStream->data();
        if (!bytes) continue;
        received += bytes->size();
        window += toString(*bytes);
      }
      if (window.find(text) != std::string::npos) return received;
      if (window.size() > 4096) window.erase(0, window.size() - 256);
    }
  }

 private:
  void send(const RelayWirePacket& packet) {
    if (!relay_.sendToMac(kChannel, encodeJsonText(packet, DateForm::wireMillis))) {
      throw std::runtime_error("the relay has no link to the daemon");
    }
  }
  EncryptedSessionEnvelope seal(const RemoteApplicationPayload& payload) {
    return phone_.seal(payload, kChannel, Date::now());
  }
  RelayWirePacket awaitReply() {
    for (;;) {
      auto message = relay_.nextFromMac(kChannel, kPatience);
      if (!message) throw std::runtime_error("the daemon did not answer");
      auto packet = decodeJsonText<RelayWirePacket>(*message, DateForm::wireMillis);
      if (packet.requestId) return packet;
    }
  }

  std::filesystem::path folder_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      io_.get_executor()};
  std::thread thread_{[this] { io_.run(); }};
  TestRelay relay_;
  TestPhone phone_;
  std::shared_ptr<LivePushRouter> pushRouter_;
  std::shared_ptr<MacCompanionCoordinator> coordinator_;
  std::shared_ptr<WebSocketRelayConnector> connector_;
};

double percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1));
  return samples[index];
}

void BM_LiveTerminalKeystrokeToEcho(benchmark::State& state) {
  if (!LiveTerminalStream::isExecutableFile(tmuxPath())) {
    state.SkipWithError("tmux is not installed");
    return;
  }
  LiveTerminalRig rig;
  // `cat` in cooked mode: the terminal echoes each key at once.
  rig.type("exec cat\r");
  rig.readUntil("exec cat");
  std::vector<double> samples;
  std::size_t typed = 0;
  for (auto _ : state) {
    const char key = static_cast<char>('a' + typed % 26);
    const auto started = SteadyClock::now();
    rig.type(std::string(1, key));
    rig.readUntil(std::string(1, key));
    const std::chrono::duration<double> elapsed = SteadyClock::now() - started;
    state.SetIterationTime(elapsed.count());
    samples.push_back(elapsed.count() * 1e6);
    if (++typed % 60 == 0) {
      state.PauseTiming();
      rig.type("\r");
      rig.readUntil("\n");
      state.ResumeTiming();
    }
  }
  state.counters["p50_us"] = percentile(samples, 0.5);
  state.counters["p95_us"] = percentile(samples, 0.95);
}
BENCHMARK(BM_LiveTerminalKeystrokeToEcho)
    ->UseManualTime()
    ->Iterations(300)
    ->Unit(benchmark::kMicrosecond);

void BM_LiveTerminalPrint10MBThroughRelay(benchmark::State& state) {
  if (!LiveTerminalStream::isExecutableFile(tmuxPath())) {
    state.SkipWithError("tmux is not installed");
    return;
  }
  LiveTerminalRig rig;
  std::size_t delivered = 0;
  for (auto _ : state) {
    const auto started = SteadyClock::now();
    rig.type(kPrintCommand);
    delivered += rig.readUntil(kPrintMarker);
    const std::chrono::duration<double> elapsed = SteadyClock::now() - started;
    state.SetIterationTime(elapsed.count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPrintBytes));
  state.counters["phone_bytes"] =
      static_cast<double>(delivered) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LiveTerminalPrint10MBThroughRelay)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// A tmux client on a pseudo-terminal of its own, typed into and read straight from it: what a
// terminal costs without the daemon and the relay. Uses the tmux folder of the caller.
class RawTmuxClient {
 public:
  explicit RawTmuxClient(const std::string& session)
      : launcher_(makeChildProcessLauncher()),
        environment_(isolatedTmuxEnvironment(currentProcessEnvironment())) {
    auto launched = launcher_->launchOnPseudoTerminal(
        {.executable = tmuxPath(),
         .arguments = {tmuxPath(), "-u", "-f", "/dev/null", "-L", kSocket, "new-session", "-A",
                       "-s", session},
         .environment = environment_},
        120, 40);
    if (!std::holds_alternative<PseudoTerminalChild>(launched)) {
      throw std::runtime_error("the tmux client did not start");
    }
    client_ = std::get<PseudoTerminalChild>(launched);
  }
  ~RawTmuxClient() {
    ::close(client_.masterFD);
    pollfd exit{.fd = client_.exitFD, .events = POLLIN, .revents = 0};
    ::poll(&exit, 1, 5000);
    launcher_->tryReap(client_.pid);
    ::close(client_.exitFD);
  }
  RawTmuxClient(const RawTmuxClient&) = delete;
  RawTmuxClient& operator=(const RawTmuxClient&) = delete;

  void type(std::string_view keys) {
    if (::write(client_.masterFD, keys.data(), keys.size()) < 0) {
      throw std::runtime_error("could not type");
    }
  }

  // Reads until the output since the last call contains `text`; returns how many bytes came.
  std::size_t readUntil(std::string_view text) {
    std::string window;
    std::size_t received = 0;
    char buffer[65536];
    const auto deadline = SteadyClock::now() + kPatience;
    while (SteadyClock::now() < deadline) {
      pollfd entry{.fd = client_.masterFD, .events = POLLIN, .revents = 0};
      if (::poll(&entry, 1, 1000) <= 0) continue;
      const ssize_t count = ::read(client_.masterFD, buffer, sizeof buffer);
      if (count <= 0) continue;
      received += static_cast<std::size_t>(count);
      window.append(buffer, static_cast<std::size_t>(count));
      if (window.find(text) != std::string::npos) return received;
      if (window.size() > 4096) window.erase(0, window.size() - 256);
    }
    throw std::runtime_error("no answer from the tmux client");
  }

  void killServer() {
    launcher_->runCapturingOutput({.executable = tmuxPath(),
                                   .arguments = {tmuxPath(), "-L", kSocket, "kill-server"},
                                   .environment = environment_},
                                  3000ms);
  }

 private:
  std::shared_ptr<ChildProcessLauncher> launcher_;
  std::vector<std::string> environment_;
  PseudoTerminalChild client_{};
};

template <class Rep, class Period>
double seconds(std::chrono::duration<Rep, Period> elapsed) {
  return std::chrono::duration<double>(elapsed).count();
}

// The floor: the same command in a tmux client on a pseudo-terminal, read straight from it.
void BM_LiveTerminalPrint10MBDirectTmuxClient(benchmark::State& state) {
  if (!LiveTerminalStream::isExecutableFile(tmuxPath())) {
    state.SkipWithError("tmux is not installed");
    return;
  }
  const auto folder =
      std::filesystem::temp_directory_path() / ("quillane-bench-" + Uuid::random().lowerText());
  useTmuxFolder(folder);
  std::size_t delivered = 0;
  {
    RawTmuxClient client("direct");
    for (auto _ : state) {
      const auto started = SteadyClock::now();
      client.type(kPrintCommand);
      delivered += client.readUntil(kPrintMarker);
      state.SetIterationTime(seconds(SteadyClock::now() - started));
    }
    client.killServer();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPrintBytes));
  state.counters["client_bytes"] =
      static_cast<double>(delivered) /
      static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}
BENCHMARK(BM_LiveTerminalPrint10MBDirectTmuxClient)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// Each iteration: one key through the relay to the live terminal's `cat` and back, then one key
// into a raw tmux client's `cat`.
void BM_LiveTerminalEchoOverRawTmux(benchmark::State& state) {
  if (!LiveTerminalStream::isExecutableFile(tmuxPath())) {
    state.SkipWithError("tmux is not installed");
    return;
  }
  LiveTerminalRig rig;
  RawTmuxClient raw("raw");
  rig.type("exec cat\r");
  rig.readUntil("exec cat");
  raw.type("exec cat\r");
  raw.readUntil("exec cat");
  std::vector<double> live;
  std::vector<double> direct;
  std::size_t typed = 0;
  for (auto _ : state) {
    const std::string key(1, static_cast<char>('a' + typed % 26));
    auto started = SteadyClock::now();
    rig.type(key);
    rig.readUntil(key);
    live.push_back(seconds(SteadyClock::now() - started) * 1e6);
    started = SteadyClock::now();
    raw.type(key);
    raw.readUntil(key);
    direct.push_back(seconds(SteadyClock::now() - started) * 1e6);
    if (++typed % 60 == 0) {
      rig.type("\r");
      rig.readUntil("\n");
      raw.type("\r");
      raw.readUntil("\n");
    }
  }
  const double coalesceMicros =
      std::chrono::duration<double, std::micro>(LiveTerminalStream::coalesceInterval).count();
  const double liveMedian = percentile(live, 0.5);
  const double rawMedian = percentile(direct, 0.5);
  state.counters["live_p50_us"] = liveMedian;
  state.counters["live_p95_us"] = percentile(live, 0.95);
  state.counters["raw_p50_us"] = rawMedian;
  state.counters["live_minus_wait_p50_us"] = liveMedian - coalesceMicros;
  // Target: at most 500.
  state.counters["over_raw_us"] = liveMedian - coalesceMicros - rawMedian;
}
BENCHMARK(BM_LiveTerminalEchoOverRawTmux)->Iterations(300)->Unit(benchmark::kMillisecond);

// Each iteration: 10 MB printed in the live terminal until the phone sees the marker, then the
// same in a raw tmux client.
void BM_LiveTerminalPrint10MBOverRawTmux(benchmark::State& state) {
  if (!LiveTerminalStream::isExecutableFile(tmuxPath())) {
    state.SkipWithError("tmux is not installed");
    return;
  }
  LiveTerminalRig rig;
  RawTmuxClient raw("raw");
  double liveSeconds = 0;
  double rawSeconds = 0;
  for (auto _ : state) {
    auto started = SteadyClock::now();
    rig.type(kPrintCommand);
    rig.readUntil(kPrintMarker);
    liveSeconds += seconds(SteadyClock::now() - started);
    started = SteadyClock::now();
    raw.type(kPrintCommand);
    raw.readUntil(kPrintMarker);
    rawSeconds += seconds(SteadyClock::now() - started);
  }
  const double runs = static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
  state.counters["live_ms"] = liveSeconds * 1e3 / runs;
  state.counters["raw_ms"] = rawSeconds * 1e3 / runs;
  // Target: at least 0.9.
  state.counters["speed_vs_raw"] = liveSeconds > 0 ? rawSeconds / liveSeconds : 0;
}
BENCHMARK(BM_LiveTerminalPrint10MBOverRawTmux)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillane
