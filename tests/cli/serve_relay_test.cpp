// `serve-relay` run as the owner runs it, against the test relay on 127.0.0.1 with a test phone
// on the far side of the relay.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cli/companion_home.h"
#include "core/desktop/jpeg_test_decoder.h"
#include "core/security/unproven_refusal_audit.h"
#include "phone/media/h264_stream_decoder.h"
#include "platform/child_process_launcher.h"
#include "shared/json/json_coding.h"
#include "shared/media/video_test_pictures.h"
#include "shared/records/file_transfer_plan.h"
#include "shared/records/mu_law_codec.h"
#include "shared/records/pairing_records.h"
#include "shared/records/relay_wire_packet.h"
#include "shared/records/status_records.h"
#include "shared/records/terminal_records.h"
#include "shared/security/security_policy_error.h"
#include "test_support/address_sanitized.h"
#include "test_support/eventually.h"
#include "test_support/fake_logind.h"
#include "test_support/isolated_tmux_server.h"
#include "test_support/network_namespace.h"
#include "test_support/repeated_scan_jpeg.h"
#include "test_support/spawned_process.h"
#include "test_support/temp_dir.h"
#include "test_support/test_phone.h"
#include "test_support/test_pulse_server.h"
#include "test_support/test_relay.h"
#include "test_support/untypable_text.h"
#include "test_support/xvfb_display.h"

namespace quillane {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRelayMode =
    "Quillane Mac Companion running in OUTBOUND-ONLY WSS RELAY mode (zero local listeners)";

// How long after SIGTERM the daemon may take to exit, whatever it is doing: its work ends within
// 1.5 s, and the relay then has half a second to answer the link's close frame.
constexpr auto kPromptExit = 2000ms;

class ServeRelayTest : public ::testing::Test {
 protected:
  ServeRelayTest() = default;
  // With `network`, the relay listens in that network namespace and the daemon and the owner's
  // words run there: nothing of this computer's network answers them.
  explicit ServeRelayTest(std::unique_ptr<NetworkNamespace> network) : network(std::move(network)) {
    inNetwork.leave();
  }

  // Starts the daemon on the test relay and waits until it is connected; the channel it
  // serves, or absent.
  std::optional<std::string> serve(std::vector<std::string> extraArgs = {}) {
    std::vector<std::string> args{"serve-relay", "--relay-url", relayURL, "--no-lan"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    daemon.emplace(
        home.home(), args,
        CompanionProcess::Options{.environment = daemonEnvironment, .launcher = launcher()});
    // The banner ends with the capabilities line, printed before or after the relay target's.
    if (!daemon->waitForLineStarting("Relay Target: ") ||
        !daemon->waitForLineStarting("Capabilities: ")) {
      return std::nullopt;
    }
    std::smatch match;
    const std::string out = daemon->out();
    if (!std::regex_search(out, match, std::regex(R"(Relay Target: \S+ \(channel: (\S+)\)\n)"))) {
      return std::nullopt;
    }
    if (!relay.waitForAcceptedUpgrades(++expectedUpgrades, 30s)) return std::nullopt;
    return match[1].str();
  }

  // Sends a packet as the phone and returns the daemon's answer with the same request id.
  std::optional<RelayWirePacket> exchange(const std::string& channel, RelayWirePacket packet) {
    packet.requestId = "req-" + std::to_string(++requests);
    if (!relay.sendToMac(channel, encodeJsonText(packet, DateForm::wireMillis))) {
      return std::nullopt;
    }
    for (;;) {
      auto text = relay.nextFromMac(channel, 30s);
      if (!text) return std::nullopt;
      auto answer = decodeJsonText<RelayWirePacket>(*text, DateForm::wireMillis);
      if (answer.requestId == packet.requestId) return answer;
    }
  }

  // Pairs `phone` with a code the owner exports for this relay, then opens its session.
  bool pairAndOpenSession(const std::string& channel, TestPhone& phone) {
    const auto exportPath = home.home() / "bootstrap.json";
    const auto exported =
        home.run({"pair-init", "--relay-url", relayURL, "--export-bootstrap", exportPath.string()},
                 {.launcher = launcher()});
    if (exported.exit.status != 0) return false;
    const auto bootstrap = decodeJsonText<LocalOwnerPairingBootstrap>(
        readFileIfExists(exportPath).value(), DateForm::iso8601);
    const auto paired =
        exchange(channel, {.kind = "pairing_request",
                           .pairingRequest = phone.pairingRequest(
                               bootstrap.tokenId, bootstrap.oneTimeCode, Date::now())});
    if (!paired || !paired->pairingResponse || !paired->pairingResponse->hostIdentity) return false;
    const auto accepted = exchange(
        channel, {.kind = "handshake_hello", .handshakeHello = phone.makeHello(Date::now())});
    if (!accepted || !accepted->handshakeAccept) return false;
    phone.acceptSession(*accepted->handshakeAccept, *paired->pairingResponse->hostIdentity);
    return true;
  }

  // Reads the stream frames (the `member` of each payload) the daemon pushes to `phone` until
  // `done` says so.
  template <class Frame, class Done>
  bool readPushes(const std::string& channel, TestPhone& phone,
                  std::optional<Frame> RemoteApplicationPayload::*member, Done done) {
    auto take = [&](const EncryptedSessionEnvelope& envelope) {
      const auto payload = phone.open(envelope, Date::now());
      return (payload.*member).has_value() && done(*(payload.*member));
    };
    while (auto text = relay.nextFromMac(channel, 30s)) {
      const auto packet = decodeJsonText<RelayWirePacket>(*text, DateForm::wireMillis);
      if (packet.requestId) continue;
      for (const auto& envelope :
           packet.envelopes.value_or(std::vector<EncryptedSessionEnvelope>{})) {
        if (take(envelope)) return true;
      }
      if (packet.envelope && take(*packet.envelope)) return true;
    }
    return false;
  }

  // Sends stream data as the phone does: an "envelope" packet without a request id.
  bool sendStreamData(const std::string& channel, TestPhone& phone,
                      const RemoteApplicationPayload& payload) {
    return relay.sendToMac(
        channel,
        encodeJsonText(RelayWirePacket{.kind = "envelope",
                                       .envelope = phone.seal(payload, channel, Date::now())},
                       DateForm::wireMillis));
  }

  // Stops the daemon with SIGTERM: the phone's stream (the `member` of the payloads) ends with
  // the restarting notice, then the daemon exits with status 0.
  template <class Frame>
  void expectStreamEndsOnStop(const std::string& channel, TestPhone& phone,
                              std::optional<Frame> RemoteApplicationPayload::*member) {
    daemon->sendSignal(SIGTERM);
    // Frames the phone sent while the stream was closing may be answered first with an end of
    // their own ("stream not open"): the stream's end is the one with the restarting notice.
    EXPECT_TRUE(readPushes(channel, phone, member, [&](const Frame& frame) {
      return frame.ended.value_or(false) && frame.notice == "the Mac companion is restarting";
    }));
    const auto exit = daemon->waitForExit(30s);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->status, 0);
  }

  // Sends one request as the phone and opens its single reply.
  std::optional<RemoteApplicationPayload> request(const std::string& channel, TestPhone& phone,
                                                  const RemoteApplicationPayload& payload) {
    const auto answer = exchange(
        channel, {.kind = "envelope", .envelope = phone.seal(payload, channel, Date::now())});
    if (!answer || !answer->envelopes || answer->envelopes->size() != 1) return std::nullopt;
    return phone.open(answer->envelopes->front(), Date::now());
  }

  // Sends the pieces of `plan` as `phone`, running `afterPiece` (with the piece's index) after
  // each answer; the last answer, or absent when one did not come.
  std::optional<FileTransferResult> sendFile(
      const std::string& channel, TestPhone& phone, const FileTransferPlan& plan,
      const std::function<void(std::int64_t)>& afterPiece = [](std::int64_t) {}) {
    std::optional<FileTransferResult> last;
    for (std::int64_t i = 0; i < plan.chunkCount(); ++i) {
      RemoteApplicationPayload piece{.type = ApplicationPayloadType::fileTransferChunk};
      piece.fileChunk = plan.chunk(i);
      const auto reply = request(channel, phone, piece);
      if (!reply || !reply->fileResult) return std::nullopt;
      last = *reply->fileResult;
      afterPiece(i);
    }
    return last;
  }

  // Stops the daemon with `signal`: the stopping line, then status 0.
  void expectCleanStop(int signal) { quillane::expectCleanStop(*daemon, signal); }

  // Stops the daemon with SIGTERM while it has work under way: it exits with status 0 (no
  // sanitizer report either) within kPromptExit.
  void expectPromptExit() {
    const auto signalled = std::chrono::steady_clock::now();
    daemon->sendSignal(SIGTERM);
    const auto exit = daemon->waitForExit(30s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - signalled);
    ASSERT_TRUE(exit) << "still running 30 s after SIGTERM";
    EXPECT_EQ(exit->signal, 0);
    EXPECT_EQ(exit->status, 0) << daemon->err();
    EXPECT_LE(took, kPromptExit) << "exited " << took.count() << " ms after SIGTERM";
  }

  // Waits until the recording client sees the key of `codePoint` (remapped) pressed; else says
  // which keys it saw pressed first.
  ::testing::AssertionResult waitForTyping(unsigned codePoint) {
    char keysym[32];
    std::snprintf(keysym, sizeof keysym, "key_press 0x%x", 0x1000000 + codePoint);
    const std::string prefix = keysym;
    if (recorder->waitForMatch([&](const std::string& line) { return line.starts_with(prefix); },
                               30s) >= 0) {
      return ::testing::AssertionSuccess();
    }
    std::vector<std::string> pressed;
    for (const std::string& line : recorder->lines()) {
      if (line.starts_with("key_press") && pressed.size() < 40) pressed.push_back(line);
    }
    return ::testing::AssertionFailure()
           << "no " << prefix
           << " within 30 s; the first keys pressed: " << ::testing::PrintToString(pressed);
  }

  // An X display of the test's own with the recording client (of WM class `recorderClass`)
  // drawing on it and a stand-in logind, then the daemon on that display with input switched
  // on and `phone` paired with an open session; the channel, or absent when something did not
  // start.
  std::optional<std::string> serveDesktop(const std::string& recorderClass, TestPhone& phone) {
    display.emplace();
    if (!display->ready()) return std::nullopt;
    recorder = display->startRecorder({"--class", recorderClass});
    // The daemon inherits the stand-in logind's bus address from this process.
    logind.emplace();
    if (!recorder || !logind->ready()) return std::nullopt;
    ::unsetenv("DISPLAY");
    daemonEnvironment = {display->environment()};
    auto channel = serve({"--enable-desktop-input"});
    if (!channel || !pairAndOpenSession(*channel, phone)) return std::nullopt;
    return channel;
  }

  // What runs the daemon and the owner's words: in the namespace when the test has one.
  std::vector<std::string> launcher() const {
    return network && network->available() ? network->launcher() : std::vector<std::string>{};
  }

  std::unique_ptr<NetworkNamespace> network;
  // The relay is made in the namespace, when there is one.
  NetworkNamespace::Entered inNetwork{network.get()};
  CompanionHome home;
  // Added to the daemon's environment by `serve`.
  std::vector<std::string> daemonEnvironment;
  TestRelay relay;
  std::string relayURL = relay.url("/v1/relay");
  std::optional<XvfbDisplay> display;
  std::unique_ptr<SpawnedProcess> recorder;
  std::optional<FakeLogind> logind;
  std::optional<CompanionProcess> daemon;
  std::size_t expectedUpgrades = 0;
  int requests = 0;
};

TEST_F(ServeRelayTest, ItGetsAChannelServesAPhoneAndStopsOnSignal) {
  auto channel = serve();
  ASSERT_TRUE(channel) << daemon->out() << daemon->err();
  EXPECT_TRUE(std::regex_match(*channel, std::regex("qlc-[0-9a-f]{32}")));
  EXPECT_EQ(relay.channelRequestCount(), 1u);
  // Without a stored channel the request comes first and its result after the banners.
  const auto lines = linesOf(daemon->out());
  ASSERT_GE(lines.size(), 6u) << daemon->out();
  EXPECT_EQ(lines[0], "Asking the relay for this Mac's channel\u2026");
  EXPECT_NE(std::find(lines.begin(), lines.end(), kRelayMode), lines.end());
  EXPECT_EQ(lines.back(), "Relay Target: " + relayURL + " (channel: " + *channel + ")");

  // The owner exports a bootstrap for this relay, with the secret.
  const auto exportPath = home.home() / "bootstrap.json";
  const auto exported = home.run({"pair-init", "--relay-url", relayURL, "--export-bootstrap",
                                  exportPath.string(), "--include-relay-secret"});
  ASSERT_EQ(exported.exit.status, 0) << exported.err;
  EXPECT_NE(exported.out.find("(0600, relay secret included)"), std::string::npos) << exported.out;
  const auto bootstrap = decodeJsonText<LocalOwnerPairingBootstrap>(
      readFileIfExists(exportPath).value(), DateForm::iso8601);
  EXPECT_EQ(bootstrap.relayChannelId, *channel);
  ASSERT_TRUE(bootstrap.relayChannelSecretHex);

  // The phone pairs through the relay, opens a session and pings.
  TestPhone phone("PHONE-RELAY", "Relay Phone");
  const auto paired =
      exchange(*channel, {.kind = "pairing_request",
                          .pairingRequest = phone.pairingRequest(
                              bootstrap.tokenId, bootstrap.oneTimeCode, Date::now())});
  ASSERT_TRUE(paired && paired->pairingResponse);
  ASSERT_TRUE(paired->pairingResponse->hostIdentity);
  EXPECT_EQ(phone.openRelaySecret(*paired->pairingResponse, bootstrap.tokenId,
                                  bootstrap.oneTimeCode, bootstrap.hostFingerprintSHA256),
            *bootstrap.relayChannelSecretHex);

  const auto accepted = exchange(
      *channel, {.kind = "handshake_hello", .handshakeHello = phone.makeHello(Date::now())});
  ASSERT_TRUE(accepted && accepted->handshakeAccept);
  phone.acceptSession(*accepted->handshakeAccept, *paired->pairingResponse->hostIdentity);
  const auto pong = exchange(
      *channel,
      {.kind = "envelope",
       .envelope = phone.seal({.type = ApplicationPayloadType::ping}, *channel, Date::now())});
  ASSERT_TRUE(pong && pong->envelopes);
  ASSERT_EQ(pong->envelopes->size(), 1u);
  EXPECT_EQ(phone.open(pong->envelopes->front(), Date::now()).type, ApplicationPayloadType::pong);

  expectCleanStop(SIGTERM);
  EXPECT_TRUE(relay.waitForEndedLinks(1, 30s));
  // The link ended with its close frame, going away, before the daemon exited.
  EXPECT_EQ(relay.closeCodes(), std::vector<int>{1001});
}

// The daemon runs live terminals in its isolated tmux server, and stopping it ends them with the
// restarting notice before it exits.
TEST_F(ServeRelayTest, LiveTerminalsRunAndEndWhenTheDaemonStops) {
  if (!IsolatedTmuxServer::tmuxAvailable()) GTEST_SKIP() << "tmux is not installed";
  IsolatedTmuxServer tmux;
  auto channel = serve({"--enable-local-pty"});
  ASSERT_TRUE(channel) << daemon->out() << daemon->err();
  TestPhone phone("PHONE-TERM", "Terminal Phone");
  ASSERT_TRUE(pairAndOpenSession(*channel, phone)) << daemon->out() << daemon->err();

  RemoteApplicationPayload open{.type = ApplicationPayloadType::terminalStreamOpen};
  open.terminalStream = TerminalStreamFrame{.tmuxSessionName = "cli"};
  const auto opened =
      exchange(*channel, {.kind = "envelope", .envelope = phone.seal(open, *channel, Date::now())});
  ASSERT_TRUE(opened && opened->envelopes && opened->envelopes->size() == 1);
  const auto openReply = phone.open(opened->envelopes->front(), Date::now());
  ASSERT_TRUE(openReply.terminalStream);
  EXPECT_FALSE(openReply.terminalStream->ended.value_or(false))
      << openReply.terminalStream->notice.value_or("");

  RemoteApplicationPayload keys{.type = ApplicationPayloadType::terminalStreamData};
  const std::string typed = "echo \"$((6*7))-served\"\r";
  keys.terminalStream = TerminalStreamFrame::make("cli", asBytes(typed), std::nullopt, std::nullopt,
                                                  std::nullopt, std::nullopt);
  ASSERT_TRUE(sendStreamData(*channel, phone, keys));
  std::string output;
  EXPECT_TRUE(readPushes(*channel, phone, &RemoteApplicationPayload::terminalStream,
                         [&](const TerminalStreamFrame& frame) {
                           if (auto bytes = frame.data()) output += toString(*bytes);
                           return output.find("42-served") != std::string::npos;
                         }))
      << output;

  expectStreamEndsOnStop(*channel, phone, &RemoteApplicationPayload::terminalStream);
}

// A program in a live terminal that reads nothing while the phone keeps typing: the daemon
// holds what the terminal has not taken only up to a bound, tells the phone that the rest was
// dropped, and keeps the terminal open.
TEST_F(ServeRelayTest, KeystrokesAProgramDoesNotReadAreDroppedWithANotice) {
  if (!IsolatedTmuxServer::tmuxAvailable()) GTEST_SKIP() << "tmux is not installed";
  IsolatedTmuxServer tmux;
  auto channel = serve({"--enable-local-pty"});
  ASSERT_TRUE(channel) << daemon->out() << daemon->err();
  TestPhone phone("PHONE-IDLE", "Idle Phone");
  ASSERT_TRUE(pairAndOpenSession(*channel, phone)) << daemon->out() << daemon->err();

  RemoteApplicationPayload open{.type = ApplicationPayloadType::terminalStreamOpen};
  open.terminalStream = TerminalStreamFrame{.tmuxSessionName = "idle"};
  const auto opened = request(*channel, phone, open);
  ASSERT_TRUE(opened && opened->terminalStream);
  ASSERT_FALSE(opened->terminalStream->ended.value_or(false));
  const auto typing = [&](std::string_view text) {
    RemoteApplicationPayload keys{.type = ApplicationPayloadType::terminalStreamData};
    keys.terminalStream = TerminalStreamFrame::make("idle", asBytes(text), std::nullopt,
                                                    std::nullopt, std::nullopt, std::nullopt);
    return sendStreamData(*channel, phone, keys);
  };
  ASSERT_TRUE(typing("exec sleep 100000\r"));
  ASSERT_TRUE(eventually(
      [&] {
        return tmux.run("display-message -p -t =idle: '#{pane_current_command}'") == "sleep\n";
      },
      30s));

  const std::string piece(256 * 1024, 'x');
  for (int frame = 0; frame < 64; ++frame) ASSERT_TRUE(typing(piece));
  std::optional<std::string> notice;
  EXPECT_TRUE(readPushes(*channel, phone, &RemoteApplicationPayload::terminalStream,
                         [&](const TerminalStreamFrame& frame) {
                           if (frame.ended.value_or(false)) return true;
                           notice = frame.notice;
                           return notice.has_value();
                         }));
  EXPECT_EQ(notice,
            "Input dropped: the program in the terminal is not reading what was typed before. "
            "Send it again in a moment.");
  expectStreamEndsOnStop(*channel, phone, &RemoteApplicationPayload::terminalStream);
}

TEST_F(ServeRelayTest, TwoWayAudioAndVolumeOnTheSoundServer) {
  if (!TestPulseServer::available()) GTEST_SKIP() << "PulseAudio is not installed";
  TestPulseServer pulse;
  // An unlocked session, told by the stand-in logind whose bus address the daemon inherits.
  FakeLogind logind;
  ASSERT_TRUE(logind.ready());
  ASSERT_EQ(home.run({"capabilities", "--enable-audio"}).exit.status, 0);
  auto channel = serve();
  ASSERT_TRUE(channel) << daemon->out() << daemon->err();
  TestPhone phone("PHONE-AUDIO", "Audio Phone");
  ASSERT_TRUE(pairAndOpenSession(*channel, phone)) << daemon->out() << daemon->err();

  RemoteApplicationPayload volume{.type = ApplicationPayloadType::volumeControl};
  volume.volumeCommand = MacVolumeCommand{.action = MacVolumeAction::set, .level = 37};
  const auto status = request(*channel, phone, volume);
  ASSERT_TRUE(status && status->volumeStatus) << daemon->out() << daemon->err();
  EXPECT_EQ(*status->volumeStatus,
            (MacVolumeStatus{
                .level = 37, .muted = false, .adjustable = true, .outputName = "TestSpeaker"}));
  EXPECT_NE(pulse.pactl({"get-sink-volume", "spk"})->find(" 37% "), std::string::npos);
  pulse.pactl({"set-sink-volume", "spk", "100%"});

  TestPulseServer::Recording speaker(pulse, TestPulseServer::kSpeakerMonitor);
  RemoteApplicationPayload open{.type = ApplicationPayloadType::audioStreamOpen};
  open.audioStream = AudioStreamFrame{.streamId = "cli-audio", .listen = true, .talk = true};
  const auto opened = request(*channel, phone, open);
  ASSERT_TRUE(opened && opened->audioStream);
  EXPECT_EQ(*opened->audioStream,
            (AudioStreamFrame{.streamId = "cli-audio", .listen = true, .talk = true}));

  // The microphone: a tone arrives in numbered packets.
  pulse.play(TestPulseServer::kMicSink, TestPulseServer::tone(1000, 2.0, 9000));
  std::uint64_t expectedSequence = 1;
  EXPECT_TRUE(readPushes(
      *channel, phone, &RemoteApplicationPayload::audioStream, [&](const AudioStreamFrame& frame) {
        EXPECT_EQ(frame.sequence, expectedSequence++);
        return TestPulseServer::rms(MuLawCodec::decode(frame.audio().value_or(Bytes{}))) > 5000;
      }));

  // The speaker: the phone's voice, paced as the phone sends it.
  const auto voice = TestPulseServer::tone(440, 0.6, 12000);
  for (std::size_t at = 0; at + 960 <= voice.size(); at += 960) {
    RemoteApplicationPayload data{.type = ApplicationPayloadType::audioStreamData};
    const Bytes codes = MuLawCodec::encode(std::span(voice).subspan(at, 960));
    data.audioStream = AudioStreamFrame::make("cli-audio", std::nullopt, std::nullopt, at / 960,
                                              ByteView(codes), std::nullopt, std::nullopt);
    ASSERT_TRUE(sendStreamData(*channel, phone, data));
    std::this_thread::sleep_for(60ms);
  }
  EXPECT_TRUE(eventually(
      [&] { return TestPulseServer::loudestRms(speaker.soFar()) > 12000 / std::sqrt(2.0) * 0.8; },
      30s));
  speaker.finish();

  expectStreamEndsOnStop(*channel, phone, &RemoteApplicationPayload::audioStream);
  EXPECT_NE(daemon->out().find("Audio cli-audi started: listen=true talk=true"), std::string::npos)
      << daemon->out();
}

TEST_F(ServeRelayTest, AStoredChannelIsReusedWithoutAsking) {
  auto first = serve();
  ASSERT_TRUE(first);
  expectCleanStop(SIGINT);

  auto second = serve({"--enable-desktop-input"});
  ASSERT_TRUE(second) << daemon->out();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(relay.channelRequestCount(), 1u);
  const auto lines = linesOf(daemon->out());
  ASSERT_EQ(lines.size(), 4u) << daemon->out();
  EXPECT_EQ(lines[0], "Relay Target: " + relayURL + " (channel: " + *first + ")");
  EXPECT_EQ(lines[1], kRelayMode);
  EXPECT_EQ(lines[2], "Same-network direct mode: off (--no-lan)");
  EXPECT_EQ(lines[3],
            "Capabilities: capture=true input=true terminal=false camera=false audio=false");
  expectCleanStop(SIGTERM);
}

// A relay that issues no channels is served on the shared channel of this Mac.
TEST_F(ServeRelayTest, WithoutIssuedChannelsTheSharedChannelIsUsed) {
  relay.setChannelAnswer({.status = 404});
  auto channel = serve();
  ASSERT_TRUE(channel) << daemon->out();
  EXPECT_TRUE(std::regex_match(*channel, std::regex("ql-chan-[0-9a-f]{8}"))) << *channel;
  expectCleanStop(SIGTERM);
}

TEST_F(ServeRelayTest, ARelayURLThatCannotBeDialledIsRefused) {
  for (const std::string url : {"not a url", "relay.example/v1"}) {
    const auto result = home.run({"serve-relay", "--no-lan", "--relay-url", url});
    EXPECT_EQ(result.exit.status, 1);
    EXPECT_EQ(result.err, "Invalid relay URL: " + url + "\n");
    EXPECT_EQ(result.out.find("Relay Target"), std::string::npos);
  }
  EXPECT_EQ(relay.channelRequestCount(), 0u);
}

// A channel request that keeps failing does not hold up the stop: the wait between tries ends
// and the daemon exits cleanly.
TEST_F(ServeRelayTest, AStopDuringTheChannelRequestsWaitsIsClean) {
  relay.setChannelAnswer({.status = 500});
  daemon.emplace(home.home(),
                 std::vector<std::string>{"serve-relay", "--agent", "--relay-url", relayURL});
  ASSERT_TRUE(daemon->waitForOutput("trying again in 5 s")) << daemon->out();
  const auto lines = linesOf(daemon->out());
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(=== \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ companion started by )"
                           R"(systemd \(pid \d+\) ===)")))
      << lines[0];
  EXPECT_EQ(lines[1], "Asking the relay for this Mac's channel\u2026");
  expectCleanStop(SIGTERM);
  EXPECT_EQ(daemon->out().find("Relay Target"), std::string::npos);
  EXPECT_EQ(relay.channelRequestCount(), 1u);
}

// A relay whose listener takes connections (the system completes them) and never answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        ::listen(fd_, 8) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~SilentListener() {
    if (taken_ >= 0) ::close(taken_);
    if (fd_ >= 0) ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

  // Takes the first connection and waits until its request has begun to arrive; the
  // connection stays open and unanswered.
  bool waitForRequest(std::chrono::milliseconds timeout = 30s) {
    pollfd listening{.fd = fd_, .events = POLLIN, .revents = 0};
    if (::poll(&listening, 1, static_cast<int>(timeout.count())) != 1) return false;
    taken_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    pollfd request{.fd = taken_, .events = POLLIN, .revents = 0};
    return taken_ >= 0 && ::poll(&request, 1, static_cast<int>(timeout.count())) == 1;
  }

 private:
  int fd_ = -1;
  int taken_ = -1;
  std::uint16_t port_ = 0;
};

// Stopped while its channel request waits for an answer that never comes: the request is
// cancelled, so the daemon exits at once (not after the request's time-out) and says nothing
// more about the channel after "Stopping".
TEST_F(ServeRelayTest, AStopWhileTheChannelRequestAwaitsItsAnswerEndsItAtOnce) {
  SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  daemon.emplace(home.home(), std::vector<std::string>{
                                  "serve-relay", "--no-lan", "--relay-url",
                                  "ws://127.0.0.1:" + std::to_string(silent.port()) + "/v1/relay"});
  ASSERT_TRUE(daemon->waitForOutput("Same-network direct mode")) << daemon->out();
  ASSERT_TRUE(silent.waitForRequest()) << daemon->out();
  daemon->sendSignal(SIGTERM);
  const auto exit = daemon->waitForExit(5s);
  ASSERT_TRUE(exit) << "still waiting for the relay's answer: " << daemon->out();
  EXPECT_EQ(exit->status, 0);
  const std::string out = daemon->out();
  const auto stopping = out.find("Stopping (signal 15)\n");
  ASSERT_NE(stopping, std::string::npos) << out;
  EXPECT_EQ(out.find("relay channel", stopping), std::string::npos) << out;
  EXPECT_EQ(out.find("trying again"), std::string::npos) << out;
  EXPECT_EQ(out.find("Relay Target"), std::string::npos) << out;
}

// The daemon, the owner's words and the relay in a network namespace of the test's own (with a
// network beside its loopback, so that the daemon counts itself online): there no local model
// server answers at the daemon's fixed address, whatever runs on this computer.
std::unique_ptr<NetworkNamespace> networkApart() {
  auto network = std::make_unique<NetworkNamespace>();
  if (network->available()) network->addNetwork();
  return network;
}

class ServeRelayApartTest : public ServeRelayTest {
 protected:
  ServeRelayApartTest() : ServeRelayTest(networkApart()) {}
  void SetUp() override {
    if (!network->available()) GTEST_SKIP() << "no network namespace here: " << network->why();
  }
};

// The host services behind the relay: the status report, the owner's project list with a real
// git repository, a project action and an AI prompt answered in chunks.
TEST_F(ServeRelayApartTest, ItAnswersStatusProjectsAndAIPromptsOverTheRelay) {
  // A repository with one commit on "trunk", listed in the owner's project file.
  const auto repo = home.home() / "src" / "web_app";
  std::filesystem::create_directories(repo);
  std::ofstream(repo / "README.md") << "hello\n";
  auto launcher = makeChildProcessLauncher();
  for (std::vector<std::string> args : {std::vector<std::string>{"init", "-q", "-b", "trunk"},
                                        {"add", "."},
                                        {"commit", "-q", "-m", "first"}}) {
    args.insert(args.begin(), {"git", "-c", "user.name=Owner", "-c", "user.email=o@example.com",
                               "-c", "commit.gpgsign=false"});
    const auto done = launcher->runToExit({.executable = "/usr/bin/git",
                                           .arguments = args,
                                           .environment = {"HOME=" + home.home().string()},
                                           .workingDirectory = repo.string()},
                                          20s);
    ASSERT_TRUE(done && done->exitStatus == 0) << args[7];
  }
  std::filesystem::create_directories(home.configDir());
  std::ofstream(home.configFile("projects.json"))
      << R"([{"directoryPath":"~/src/web_app","title":"Web App","recommendedAgentId":"ql-docs"}])";

  auto channel = serve();
  ASSERT_TRUE(channel) << daemon->out() << daemon->err();
  TestPhone phone("PHONE-HOST", "Host Services Phone");
  ASSERT_TRUE(pairAndOpenSession(*channel, phone)) << daemon->out() << daemon->err();
  const auto request = [&](const RemoteApplicationPayload& payload) {
    std::vector<RemoteApplicationPayload> opened;
    const auto answer = exchange(
        *channel, {.kind = "envelope", .envelope = phone.seal(payload, *channel, Date::now())});
    EXPECT_TRUE(answer && answer->envelopes) << (answer ? answer->kind : "no answer");
    if (!answer || !answer->envelopes) return opened;
    for (const auto& envelope : *answer->envelopes) {
      opened.push_back(phone.open(envelope, Date::now()));
    }
    return opened;
  };

  const auto status = request({.type = ApplicationPayloadType::macStatusRequest});
  ASSERT_EQ(status.size(), 1u);
  ASSERT_TRUE(status[0].macStatus);
  const MacSystemStatusSnapshot& report = *status[0].macStatus;
  EXPECT_FALSE(report.hostname.empty());
  EXPECT_GT(report.cpuCoreCount, 0);
  EXPECT_GT(report.memoryTotalGB, 0);
  EXPECT_LE(report.memoryUsedGB, report.memoryTotalGB);
  EXPECT_EQ(report.agents.size(), 12u);
  EXPECT_EQ(report.opencodeVersion, "1.19.0");
  EXPECT_TRUE(report.outboundRelayConnected);
  EXPECT_EQ(report.activeEncryptedSessions, 1);
  EXPECT_EQ(report.pairedDeviceCount, 1);
  EXPECT_FALSE(report.ollamaReachable);
  EXPECT_EQ(report.installedModels.size(), 11u);
  ASSERT_TRUE(report.projectShortcuts);
  ASSERT_EQ(report.projectShortcuts->size(), 1u);
  const ProjectShortcutDefinition& project = report.projectShortcuts->front();
  EXPECT_EQ(project.id, "web-app");
  EXPECT_EQ(project.directoryPath, repo.string());

  RemoteApplicationPayload action{.type = ApplicationPayloadType::projectShortcutAction};
  action.projectAction = ProjectShortcutCommand{
      .projectId = "web-app", .action = ProjectShortcutActionKind::inspectGitAndFiles};
  const auto inspected = request(action);
  ASSERT_EQ(inspected.size(), 1u);
  ASSERT_TRUE(inspected[0].projectResult);
  EXPECT_TRUE(inspected[0].projectResult->directoryExists);
  EXPECT_EQ(inspected[0].projectResult->gitBranch, "trunk");
  EXPECT_EQ(inspected[0].projectResult->gitSummary, "Clean working tree");
  ASSERT_EQ(inspected[0].projectResult->recentCommits.size(), 1u);
  EXPECT_EQ(inspected[0].projectResult->keyFiles, std::vector<std::string>{"README.md"});

  RemoteApplicationPayload prompt{.type = ApplicationPayloadType::aiPromptRequest};
  prompt.aiRequest = QuillaneAIPromptRequest{.requestId = "ask-1",
                                             .prompt = "what changed",
                                             .selectedAgentId = "ql-auto",
                                             .projectPath = repo.string() + "/docs"};
  const auto chunks = request(prompt);
  ASSERT_GE(chunks.size(), 3u);
  for (const auto& chunk : chunks) ASSERT_TRUE(chunk.aiStreamChunk);
  // The project's recommended agent answers, with its pinned model.
  EXPECT_EQ(chunks.front().aiStreamChunk->activeAgentId, "ql-docs");
  EXPECT_EQ(chunks.front().aiStreamChunk->activeOllamaModel, "gemma4:31b");
  EXPECT_EQ(chunks.front().aiStreamChunk->requestId, "ask-1");
  EXPECT_TRUE(chunks.back().aiStreamChunk->isCompleted);
  EXPECT_TRUE(chunks.back().aiStreamChunk->executionDurationMs);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(
      chunks[1].aiStreamChunk->deltaText,
      "Local agent ql-docs (gemma4:31b) processed prompt for project " + repo.string() + "/docs.");
  const std::string audit = home.readConfigFile("audit.jsonl");
  EXPECT_NE(audit.find("PROJECT_SHORTCUT"), std::string::npos);
  EXPECT_NE(audit.find("QUILLANE_AI"), std::string::npos);

  expectCleanStop(SIGTERM);
}

// Without --no-lan the daemon also looks for phones on the same network; where it finds no
// discovery service it says so and goes on trying, and serves through the relay meanwhile.
TEST_F(ServeRelayTest, TheDirectLinkIsOnUnlessTurnedOff) {
  TempDir bus;
  // A system bus that does not exist: no browsing ever reaches this machine's network.
  daemon.emplace(home.home(), std::vector<std::string>{"serve-relay", "--relay-url", relayURL},
                 CompanionProcess::Options{.environment = {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=" +
                                                           (bus.path() / "none").string()}});
  EXPECT_TRUE(daemon->waitForOutput(
      "Same-network direct mode: on (dials the paired iPhone over Bonjour when the app is open; "
      "--no-lan turns it off)\n"))
      << daemon->out();
  EXPECT_TRUE(daemon->waitForOutput(
      "avahi-daemon is not running: the same-network direct link is off until browsing works "
      "again; serving through the relay (use --no-lan to silence this)\n"))
      << daemon->out();
  ASSERT_TRUE(relay.waitForAcceptedUpgrades(++expectedUpgrades, 30s));
  expectCleanStop(SIGTERM);
}

// The daemon on an X display of the test's own: the phone takes a snapshot of what the
// recording client drew, clicks into it, and is refused once the session locks.
TEST_F(ServeRelayTest, APhoneSeesAndControlsTheDesktopUntilItLocks) {
  if (!XvfbDisplay::installed()) GTEST_SKIP() << "Xvfb is not installed";
  TestPhone phone("PHONE-DESK", "Desk Phone");
  auto channel = serveDesktop("DesktopUnderTest", phone);
  ASSERT_TRUE(channel) << (daemon ? daemon->out() + daemon->err() : "");

  auto request = [&](RemoteApplicationPayload payload) {
    return exchange(*channel,
                    {.kind = "envelope", .envelope = phone.seal(payload, *channel, Date::now())});
  };
  auto onlyReply = [&](const std::optional<RelayWirePacket>& answer) {
    EXPECT_TRUE(answer && answer->envelopes && answer->envelopes->size() == 1);
    return phone.open(answer->envelopes->front(), Date::now());
  };

  RemoteApplicationPayload list{.type = ApplicationPayloadType::desktopDisplayListRequest};
  const auto displays = onlyReply(request(list));
  ASSERT_TRUE(displays.displayList && displays.tccSnapshot);
  ASSERT_EQ(displays.displayList->size(), 1u);
  EXPECT_EQ(displays.displayList->front().name, "Primary Display (1920\u00d71080)");
  EXPECT_EQ(*displays.tccSnapshot, (MacTCCPermissionSnapshot{.screenRecordingGranted = true,
                                                             .accessibilityGranted = true,
                                                             .sessionScreenLocked = false}));

  RemoteApplicationPayload snapshot{.type = ApplicationPayloadType::desktopFrameRequest};
  snapshot.desktopFrameRequest =
      DesktopFrameRequestCommand{.qualityPreset = DesktopStreamQualityPreset::balancedWifi};
  const auto frame = onlyReply(request(snapshot));
  ASSERT_TRUE(frame.desktopFrame);
  EXPECT_EQ(frame.desktopFrame->frameSequence, 1u);
  const auto picture = decodeJpeg(base64Decode(frame.desktopFrame->imageDataBase64).value());
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, 1190);
  EXPECT_EQ(picture->height, 670);
  EXPECT_TRUE(closeColour(picture->pixelAt(297, 167), {0, 0, 255}));
  EXPECT_TRUE(closeColour(picture->pixelAt(892, 502), {255, 255, 255}));

  RemoteApplicationPayload click{.type = ApplicationPayloadType::desktopInputEvent};
  click.desktopInput = DesktopInputEventCommand{
      .pointerAction = DesktopPointerAction::leftClick, .normalizedX = 0.75, .normalizedY = 0.25};
  const auto ack = onlyReply(request(click));
  ASSERT_TRUE(ack.desktopInputAck);
  EXPECT_TRUE(ack.desktopInputAck->applied);
  EXPECT_EQ(ack.desktopInputAck->actionSummary, "left_click @ (1440, 270)");
  EXPECT_GE(recorder->waitForLine("button_release 1"), 0);
  const auto lines = recorder->lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "motion 1440 270"), lines.end());

  ASSERT_TRUE(logind->send("locked 1"));
  const auto refused = request(snapshot);
  ASSERT_TRUE(refused && refused->errorMessage);
  EXPECT_EQ(*refused->errorMessage,
            SecurityPolicyError::plain(SecurityPolicyError::Case::macScreenLockedRefused).what());
  const auto refusedClick = request(click);
  ASSERT_TRUE(refusedClick && refusedClick->errorMessage);
  const std::string audit =
      readFileIfExists(home.home() / ".config/quillane-vestrel/audit.jsonl").value_or("");
  EXPECT_NE(audit.find("REFUSED_SCREEN_LOCKED"), std::string::npos);

  expectCleanStop(SIGTERM);
}

// The daemon streams its X display live: the phone decodes what the recording client drew at
// the fitted size, acknowledges, gets a keyframe on request, clicks inside the stream, is
// refused input while the session is locked, and gets the end frame when capture is switched
// off and when it closes the stream.
TEST_F(ServeRelayTest, APhoneWatchesTheDesktopLiveAndControlsItInsideTheStream) {
  if (!XvfbDisplay::installed()) GTEST_SKIP() << "Xvfb is not installed";
  TestPhone phone("PHONE-VIDEO", "Video Phone");
  auto channel = serveDesktop("VideoUnderTest", phone);
  ASSERT_TRUE(channel) << (daemon ? daemon->out() + daemon->err() : "");

  auto seal = [&](ApplicationPayloadType type, DesktopStreamFrame frame) {
    RemoteApplicationPayload payload{.type = type};
    payload.desktopStream = std::move(frame);
    return phone.seal(payload, *channel, Date::now());
  };
  // Everything the daemon sends is opened and kept in arrival order; answers and pushed frames
  // may come in either order, so nothing is skipped while looking for one of them.
  std::deque<RemoteApplicationPayload> inbox;
  auto nextOfType = [&](ApplicationPayloadType type) -> std::optional<RemoteApplicationPayload> {
    for (;;) {
      for (auto it = inbox.begin(); it != inbox.end(); ++it) {
        if (it->type != type) continue;
        auto payload = std::move(*it);
        inbox.erase(it);
        return payload;
      }
      auto text = relay.nextFromMac(*channel, 30s);
      if (!text) return std::nullopt;
      const auto packet = decodeJsonText<RelayWirePacket>(*text, DateForm::wireMillis);
      for (const auto& envelope :
           packet.envelopes.value_or(std::vector<EncryptedSessionEnvelope>{})) {
        inbox.push_back(phone.open(envelope, Date::now()));
      }
      if (packet.envelope) inbox.push_back(phone.open(*packet.envelope, Date::now()));
    }
  };
  auto send = [&](ApplicationPayloadType type, DesktopStreamFrame frame) {
    return relay.sendToMac(
        *channel, encodeJsonText(
                      RelayWirePacket{.kind = "envelope", .envelope = seal(type, std::move(frame))},
                      DateForm::wireMillis));
  };
  auto openStream = [&](const std::string& id) {
    EXPECT_TRUE(send(ApplicationPayloadType::desktopStreamOpen,
                     DesktopStreamFrame{.streamId = id, .maxPixelWidth = 960}));
    auto reply = nextOfType(ApplicationPayloadType::desktopStreamOpen);
    EXPECT_TRUE(reply && reply->desktopStream);
    return reply && reply->desktopStream ? *reply->desktopStream : DesktopStreamFrame{};
  };
  // Phone frames inside the stream get no answer.
  auto sendData = [&](DesktopStreamFrame frame) {
    return send(ApplicationPayloadType::desktopStreamData, std::move(frame));
  };
  // Reads pushed stream frames until `done` says so.
  auto readFrames = [&](const std::function<bool(const DesktopStreamFrame&)>& done) {
    while (auto payload = nextOfType(ApplicationPayloadType::desktopStreamData)) {
      if (payload->desktopStream && done(*payload->desktopStream)) return true;
    }
    return false;
  };

  const DesktopStreamFrame opened = openStream("live-1");
  ASSERT_FALSE(opened.ended.value_or(false)) << opened.notice.value_or("");
  EXPECT_EQ(opened.width, 960);
  EXPECT_EQ(opened.height, 540);
  EXPECT_EQ(opened.sourceWidthPoints, 1920);
  EXPECT_EQ(opened.sourceHeightPoints, 1080);
  EXPECT_EQ(opened.bitrate, 4'000'000);

  // The first frame is a keyframe that decodes to the recorder's four colours.
  H264StreamDecoder decoder;
  std::optional<DesktopStreamFrame> first;
  ASSERT_TRUE(readFrames([&](const DesktopStreamFrame& frame) {
    if (frame.frameSequence) first = frame;
    return first.has_value();
  }));
  EXPECT_EQ(first->frameSequence, 1u);
  EXPECT_EQ(first->isKeyframe, true);
  ASSERT_TRUE(first->parameterSets());
  EXPECT_EQ(first->parameterSets()->size(), 2u);
  const auto picture =
      decoder.decode(first->sample().value(), first->parameterSets(), *first->presentationMillis);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, 960);
  EXPECT_EQ(picture->height, 540);
  EXPECT_TRUE(test_pictures::near(picture->bgraAt(240, 135), 0, 0, 255));      // red
  EXPECT_TRUE(test_pictures::near(picture->bgraAt(720, 135), 0, 255, 0));      // green
  EXPECT_TRUE(test_pictures::near(picture->bgraAt(240, 405), 255, 0, 0));      // blue
  EXPECT_TRUE(test_pictures::near(picture->bgraAt(720, 405), 255, 255, 255));  // white

  // Acknowledged, with a keyframe asked for: the next change comes as a keyframe.
  ASSERT_TRUE(sendData({.streamId = "live-1", .ackSequence = 1, .requestKeyframe = true}));
  auto cover = display->startRecorder({"--class", "Cover", "--geometry", "200x200+0+0"});
  ASSERT_TRUE(cover);
  std::optional<DesktopStreamFrame> next;
  ASSERT_TRUE(readFrames([&](const DesktopStreamFrame& frame) {
    if (frame.frameSequence) next = frame;
    return next.has_value();
  }));
  EXPECT_EQ(next->frameSequence, 2u);
  EXPECT_EQ(next->isKeyframe, true);
  EXPECT_TRUE(next->parameterSets());
  EXPECT_TRUE(decoder.decode(next->sample().value(), next->parameterSets(), 0));
  cover.reset();

  // A click inside the stream reaches the recording window.
  DesktopInputEventCommand click{
      .pointerAction = DesktopPointerAction::leftClick, .normalizedX = 0.75, .normalizedY = 0.25};
  ASSERT_TRUE(sendData({.streamId = "live-1", .ackSequence = 2, .input = std::vector{click}}));
  EXPECT_GE(recorder->waitForLine("button_release 1"), 0);
  const auto lines = recorder->lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "motion 1440 270"), lines.end());

  // Locked: input is refused inside the stream, which stays open; a new stream is refused.
  ASSERT_TRUE(logind->send("locked 1"));
  ASSERT_TRUE(sendData({.streamId = "live-1", .input = std::vector{click}}));
  std::optional<std::string> refusal;
  ASSERT_TRUE(readFrames([&](const DesktopStreamFrame& frame) {
    if (frame.notice) refusal = frame.notice;
    return refusal.has_value();
  }));
  EXPECT_EQ(refusal, "The Mac is locked; input is refused until it is unlocked at the Mac.");
  ASSERT_TRUE(logind->send("locked 0"));

  // Capture switched off at the computer: the stream's next phone frame ends it.
  ASSERT_EQ(home.run({"capabilities", "--disable-desktop-capture"}).exit.status, 0);
  ASSERT_TRUE(sendData({.streamId = "live-1", .ackSequence = 2}));
  std::optional<std::string> ended;
  ASSERT_TRUE(readFrames([&](const DesktopStreamFrame& frame) {
    if (frame.ended.value_or(false)) ended = frame.notice;
    return ended.has_value();
  }));
  EXPECT_EQ(ended, "screen sharing was turned off on the Mac");
  EXPECT_EQ(openStream("live-2").notice,
            "Screen sharing is turned off on the Mac. Run: quillane-remote-companion capabilities "
            "--enable-desktop-capture");

  // Back on: a new stream, closed by the phone.
  ASSERT_EQ(home.run({"capabilities", "--enable-desktop-capture"}).exit.status, 0);
  ASSERT_TRUE(logind->send("locked 1"));
  EXPECT_EQ(openStream("live-3").notice,
            "The Mac is locked. Unlock it at the Mac first; remote unlocking is never allowed.");
  ASSERT_TRUE(logind->send("locked 0"));
  ASSERT_FALSE(openStream("live-4").ended.value_or(false));
  ASSERT_TRUE(
      send(ApplicationPayloadType::desktopStreamClose, DesktopStreamFrame{.streamId = "live-4"}));
  ended.reset();
  ASSERT_TRUE(readFrames([&](const DesktopStreamFrame& frame) {
    if (frame.ended.value_or(false)) ended = frame.notice;
    return ended.has_value();
  }));
  EXPECT_EQ(ended, "closed by phone");

  const std::string audit =
      readFileIfExists(home.home() / ".config/quillane-vestrel/audit.jsonl").value_or("");
  EXPECT_NE(audit.find("Live screen H.264 960x540 @30fps display="), std::string::npos);
  EXPECT_NE(audit.find("Live screen stream ended: screen sharing was turned off on the Mac"),
            std::string::npos);
  EXPECT_NE(audit.find("Live desktop refused: capture capability is off"), std::string::npos);

  // A stream still open when the daemon stops ends with the restarting notice.
  ASSERT_FALSE(openStream("live-5").ended.value_or(false));
  daemon->sendSignal(SIGTERM);
  ended.reset();
  ASSERT_TRUE(readFrames([&](const DesktopStreamFrame& frame) {
    if (frame.ended.value_or(false)) ended = frame.notice;
    return ended.has_value();
  }));
  EXPECT_EQ(ended, "the Mac companion is restarting");
  const auto exit = daemon->waitForExit(30s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->signal, 0);
  EXPECT_EQ(exit->status, 0);
}

// A live terminal floods a relay that reads slowly, and then not at all for a few seconds, while
// a screen and an audio stream run: the link's send queue fills, and the streams drop what it
// refuses instead of ending; once the relay reads again the screen goes on with a keyframe and
// the sound with new packets.
TEST_F(ServeRelayTest, AFullSendQueueDropsStreamFramesInsteadOfEndingTheStreams) {
  if (!XvfbDisplay::installed()) GTEST_SKIP() << "Xvfb is not installed";
  if (!IsolatedTmuxServer::tmuxAvailable()) GTEST_SKIP() << "tmux is not installed";
  if (!TestPulseServer::available()) GTEST_SKIP() << "PulseAudio is not installed";
  IsolatedTmuxServer tmux;
  TestPulseServer pulse;
  // A small receive window and a short pause before each read: the relay is slower than the
  // flood.
  relay.setMacReadPause(1ms);
  display.emplace();
  ASSERT_TRUE(display->ready());
  SpawnedProcess picture({QUILLANE_X11_MOVING_PICTURE, "--fps", "30"}, {display->environment()});
  ASSERT_GE(picture.waitForLine("ready"), 0);
  logind.emplace();
  ASSERT_TRUE(logind->ready());
  ::unsetenv("DISPLAY");
  daemonEnvironment = {display->environment()};
  ASSERT_EQ(home.run({"capabilities", "--enable-audio"}).exit.status, 0);
  auto channel = serve({"--enable-local-pty"});
  ASSERT_TRUE(channel) << (daemon ? daemon->out() + daemon->err() : "");
  TestPhone phone("PHONE-FLOOD", "Flood Phone");
  ASSERT_TRUE(pairAndOpenSession(*channel, phone)) << daemon->out() << daemon->err();

  // Everything pushed is opened in arrival order and sorted by stream.
  std::optional<std::uint64_t> lastVideo;
  std::vector<DesktopStreamFrame> videoFrames;
  std::size_t audioPackets = 0;
  std::vector<std::string> endings;
  auto take = [&](const RemoteApplicationPayload& payload) {
    if (payload.desktopStream) {
      const DesktopStreamFrame& frame = *payload.desktopStream;
      if (frame.ended.value_or(false)) endings.push_back("screen: " + frame.notice.value_or(""));
      if (frame.frameSequence) {
        videoFrames.push_back(frame);
        lastVideo = frame.frameSequence;
      }
    }
    if (payload.audioStream) {
      if (payload.audioStream->ended.value_or(false)) {
        endings.push_back("audio: " + payload.audioStream->notice.value_or(""));
      }
      if (payload.audioStream->sequence) ++audioPackets;
    }
  };
  auto ack = [&](std::uint64_t sequence) {
    RemoteApplicationPayload data{.type = ApplicationPayloadType::desktopStreamData};
    data.desktopStream = DesktopStreamFrame{.streamId = "flood-screen", .ackSequence = sequence};
    sendStreamData(*channel, phone, data);
  };
  // Reads and acknowledges until `done` holds, at most `patience`.
  auto readUntil = [&](const std::function<bool()>& done, std::chrono::seconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      auto text = relay.nextFromMac(*channel, 200ms);
      if (!text) continue;
      const auto packet = decodeJsonText<RelayWirePacket>(*text, DateForm::wireMillis);
      if (packet.requestId) continue;
      for (const auto& envelope :
           packet.envelopes.value_or(std::vector<EncryptedSessionEnvelope>{})) {
        take(phone.open(envelope, Date::now()));
      }
      if (packet.envelope) take(phone.open(*packet.envelope, Date::now()));
      if (lastVideo) ack(*lastVideo);
    }
    return done();
  };

  RemoteApplicationPayload openScreen{.type = ApplicationPayloadType::desktopStreamOpen};
  openScreen.desktopStream = DesktopStreamFrame{.streamId = "flood-screen", .maxPixelWidth = 960};
  auto screen = request(*channel, phone, openScreen);
  ASSERT_TRUE(screen && screen->desktopStream);
  ASSERT_FALSE(screen->desktopStream->ended.value_or(false)) << *screen->desktopStream->notice;
  RemoteApplicationPayload openAudio{.type = ApplicationPayloadType::audioStreamOpen};
  openAudio.audioStream = AudioStreamFrame{.streamId = "flood-audio", .listen = true};
  auto audio = request(*channel, phone, openAudio);
  ASSERT_TRUE(audio && audio->audioStream);
  ASSERT_FALSE(audio->audioStream->ended.value_or(false)) << *audio->audioStream->notice;
  ASSERT_TRUE(readUntil([&] { return lastVideo && audioPackets > 0; }, 30s));

  // The flood: far more than the send queue holds, in a live terminal.
  RemoteApplicationPayload openTerminal{.type = ApplicationPayloadType::terminalStreamOpen};
  openTerminal.terminalStream = TerminalStreamFrame{.tmuxSessionName = "flood"};
  auto terminal = request(*channel, phone, openTerminal);
  ASSERT_TRUE(terminal && terminal->terminalStream);
  ASSERT_FALSE(terminal->terminalStream->ended.value_or(false));
  RemoteApplicationPayload keys{.type = ApplicationPayloadType::terminalStreamData};
  keys.terminalStream = TerminalStreamFrame::make(
      "flood", asBytes("yes 0123456789abcdefghijklmnopqrstuvwxyz | head -c 60000000\r"),
      std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(sendStreamData(*channel, phone, keys));

  // The relay stops reading for a while; the phone acknowledges ahead of what it saw, so that
  // the screen keeps sending until the queue refuses it.
  const std::uint64_t beforeHold = *lastVideo;
  relay.holdMacReading(true);
  for (int step = 0; step < 20; ++step) {
    for (std::uint64_t ahead = 1; ahead <= 8; ++ahead) ack(beforeHold + step * 3 + ahead);
    std::this_thread::sleep_for(200ms);
  }
  relay.holdMacReading(false);

  // Both streams survived; the screen's first frame after the refusals is a keyframe, and
  // sound goes on.
  const std::size_t framesBefore = videoFrames.size();
  const std::size_t packetsAtRelease = audioPackets;
  // Recovered once frames and sound come again and the screen has sent the keyframe that follows
  // its refusals (the frames queued before the refusal arrive first, so a count of frames alone
  // may be reached before it).
  auto keyframeAfterHold = [&] {
    return std::any_of(videoFrames.begin(), videoFrames.end(), [&](const DesktopStreamFrame& f) {
      return *f.frameSequence > beforeHold && f.isKeyframe.value_or(false);
    });
  };
  auto recovered = [&] {
    return videoFrames.size() > framesBefore + 2 && audioPackets > packetsAtRelease + 20 &&
           keyframeAfterHold();
  };
  readUntil([&] { return recovered() || !endings.empty(); }, 60s);
  ASSERT_TRUE(endings.empty()) << endings.front();
  ASSERT_TRUE(recovered()) << "frames " << videoFrames.size() - framesBefore << ", sound packets "
                           << audioPackets - packetsAtRelease << ", keyframe after the hold "
                           << keyframeAfterHold();
  // Frames sent before the queue was full arrive first; then the refused one's number comes
  // again, on a keyframe.
  for (std::size_t i = 1; i < videoFrames.size(); ++i) {
    if (*videoFrames[i].frameSequence <= *videoFrames[i - 1].frameSequence) {
      ADD_FAILURE() << "frame numbers go back at " << i;
    }
  }
  const std::string audit =
      readFileIfExists(home.home() / ".config/quillane-vestrel/audit.jsonl").value_or("");
  EXPECT_EQ(audit.find("stream ended: session ended"), std::string::npos);
}

// One phone types a long text of characters the keymap lacks inside its stream: another phone's
// reply arrives while that typing is still under way, and the typing stops at its bound with a
// notice to the typist.
TEST_F(ServeRelayTest, AnotherPhonesReplyArrivesWhileOnePhonesTypingIsStillUnderWay) {
  if (!XvfbDisplay::installed()) GTEST_SKIP() << "Xvfb is not installed";
  TestPhone typist("PHONE-TYPIST", "Typist");
  auto channel = serveDesktop("TypingUnderTest", typist);
  ASSERT_TRUE(channel) << (daemon ? daemon->out() + daemon->err() : "");
  TestPhone other("PHONE-OTHER", "Other Phone");
  ASSERT_TRUE(pairAndOpenSession(*channel, other));

  auto frameData = [](ApplicationPayloadType type, DesktopStreamFrame frame) {
    RemoteApplicationPayload payload{.type = type};
    payload.desktopStream = std::move(frame);
    return payload;
  };
  // What each phone is sent, in the order the daemon sent it; requests' answers aside.
  struct Sent {
    const TestPhone* to;
    DesktopStreamFrame frame;
  };
  std::deque<Sent> sent;
  auto nextSent = [&]() -> std::optional<Sent> {
    while (sent.empty()) {
      auto text = relay.nextFromMac(*channel, 30s);
      if (!text) return std::nullopt;
      const auto packet = decodeJsonText<RelayWirePacket>(*text, DateForm::wireMillis);
      for (const auto& envelope :
           packet.envelopes.value_or(std::vector<EncryptedSessionEnvelope>{})) {
        TestPhone* to = envelope.sessionId == other.session()->sessionId() ? &other : &typist;
        const auto payload = to->open(envelope, Date::now());
        if (payload.desktopStream) sent.push_back({to, *payload.desktopStream});
      }
    }
    auto next = std::move(sent.front());
    sent.pop_front();
    return next;
  };

  ASSERT_TRUE(
      sendStreamData(*channel, typist,
                     frameData(ApplicationPayloadType::desktopStreamOpen,
                               DesktopStreamFrame{.streamId = "typing", .maxPixelWidth = 640})));
  DesktopInputEventCommand typing{.textInput = ideographsInUtf8(20000)};
  ASSERT_TRUE(sendStreamData(
      *channel, typist,
      frameData(ApplicationPayloadType::desktopStreamData,
                DesktopStreamFrame{.streamId = "typing", .input = std::vector{typing}})));
  ASSERT_TRUE(waitForTyping(0x4e2d));

  // The other phone's frame, for a stream it never opened, is answered in its stream...
  ASSERT_TRUE(sendStreamData(*channel, other,
                             frameData(ApplicationPayloadType::desktopStreamData,
                                       DesktopStreamFrame{.streamId = "none"})));
  std::optional<Sent> reply;
  while ((reply = nextSent())) {
    if (reply->to == &other) break;
    ASSERT_FALSE(reply->frame.notice) << "the typing ended first: " << *reply->frame.notice;
  }
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->frame.notice, "stream not open");
  // ... and the typing goes on after it, until its bound.
  std::optional<std::string> stopped;
  while (auto next = nextSent()) {
    if (next->to == &typist && next->frame.notice) {
      stopped = next->frame.notice;
      break;
    }
  }
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->starts_with("Typed ")) << *stopped;
  EXPECT_TRUE(
      stopped->ends_with(" of 20000 characters: one input event types for at most 5 "
                         "seconds. Send the rest in smaller pieces."))
      << *stopped;
}

// One phone sends more large typing requests at once than the relay link has request threads:
// they wait in that phone's own input queue (those past its places are refused at once), so
// another phone's ping and status report are answered while the first text is still being
// typed; and each text types for its whole bound, counted from its first character rather than
// from its wait for the keyboard.
TEST_F(ServeRelayTest, AnotherPhoneIsAnsweredWhileOnePhoneSendsManyTypingRequests) {
  if (!XvfbDisplay::installed()) GTEST_SKIP() << "Xvfb is not installed";
  TestPhone typist("PHONE-TYPIST", "Typist");
  auto channel = serveDesktop("TypingRequests", typist);
  ASSERT_TRUE(channel) << (daemon ? daemon->out() + daemon->err() : "");
  TestPhone other("PHONE-OTHER", "Other Phone");
  ASSERT_TRUE(pairAndOpenSession(*channel, other));

  const auto send = [&](TestPhone& phone, const std::string& requestId,
                        const RemoteApplicationPayload& payload) {
    return relay.sendToMac(
        *channel,
        encodeJsonText(RelayWirePacket{.kind = "envelope",
                                       .requestId = requestId,
                                       .envelope = phone.seal(payload, *channel, Date::now())},
                       DateForm::wireMillis));
  };
  RemoteApplicationPayload typing{.type = ApplicationPayloadType::desktopInputEvent};
  typing.desktopInput = DesktopInputEventCommand{.textInput = ideographsInUtf8(20000)};
  constexpr int kTypingRequests = 16;
  for (int i = 0; i < kTypingRequests; ++i) {
    ASSERT_TRUE(send(typist, "typing-" + std::to_string(i), typing));
  }
  ASSERT_GE(recorder->waitForMatch(
                [](const std::string& line) { return line.starts_with("key_press 0x1004e"); }, 30s),
            0);

  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(send(other, "other-ping", {.type = ApplicationPayloadType::ping}));
  ASSERT_TRUE(send(other, "other-status", {.type = ApplicationPayloadType::macStatusRequest}));
  std::map<std::string, std::chrono::steady_clock::duration> othersAnswers;
  std::optional<RemoteApplicationPayload> status;
  std::size_t typedBeforeOthersAnswers = 0;
  std::vector<std::string> typed;
  int refusedAtOnce = 0;
  while (othersAnswers.size() < 2 || typed.size() < 2) {
    const auto text = relay.nextFromMac(*channel, 30s);
    ASSERT_TRUE(text) << othersAnswers.size() << " answers, " << typed.size() << " typed";
    const auto packet = decodeJsonText<RelayWirePacket>(*text, DateForm::wireMillis);
    if (!packet.requestId) continue;
    if (packet.requestId->starts_with("other-")) {
      othersAnswers[*packet.requestId] = std::chrono::steady_clock::now() - asked;
      if (othersAnswers.size() == 2) typedBeforeOthersAnswers = typed.size();
      if (*packet.requestId == "other-status" && packet.envelopes && !packet.envelopes->empty()) {
        status = other.open(packet.envelopes->front(), Date::now());
      }
      continue;
    }
    ASSERT_TRUE(packet.errorMessage) << "typing requests are refused at their bound";
    if (packet.errorMessage->starts_with("Typed ")) {
      typed.push_back(*packet.errorMessage);
    } else {
      EXPECT_EQ(*packet.errorMessage,
                "This phone already has 8 input events under way on this Mac; send this one "
                "again once one of them has been answered.");
      ++refusedAtOnce;
    }
  }
  EXPECT_EQ(typedBeforeOthersAnswers, 0u) << "the other phone waited for the typing";
  EXPECT_EQ(refusedAtOnce, kTypingRequests - 8);
  ASSERT_TRUE(status && status->macStatus);
  EXPECT_TRUE(status->macStatus->tccPermissions.accessibilityGranted);
  // The second text waited for the first one's bound, then typed for a bound of its own.
  for (const auto& sentence : typed) {
    EXPECT_FALSE(sentence.starts_with("Typed 0 ")) << sentence;
  }
  for (const auto& [requestId, after] : othersAnswers) {
    std::cout << requestId << " answered after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(after).count()
              << " ms while the other phone typed\n";
  }
}

// A 3 MB file from the phone arrives in pieces over the relay and is saved byte for byte in the
// owner's Downloads.
TEST_F(ServeRelayTest, AFileFromThePhoneIsSavedInDownloads) {
  // An unlocked session, whatever the machine's own bus says.
  FakeLogind logind;
  ASSERT_TRUE(logind.ready());
  auto channel = serve({"--enable-desktop-input"});
  ASSERT_TRUE(channel) << daemon->out() << daemon->err();
  TestPhone phone("PHONE-FILES", "Files Phone");
  ASSERT_TRUE(pairAndOpenSession(*channel, phone)) << daemon->out() << daemon->err();

  Bytes file(3 * 1000 * 1000);
  for (std::size_t i = 0; i < file.size(); ++i)
    file[i] = static_cast<std::uint8_t>(i * 7 + i / 997);
  const FileTransferPlan plan(file, "holiday video.mov", "video/quicktime", "E2E-1", false);
  ASSERT_EQ(plan.chunkCount(), 12);
  // A console word while the file arrives builds the daemon's objects in a process of its own,
  // over the same folders; the transfer goes on untouched.
  const auto last = sendFile(*channel, phone, plan, [&](std::int64_t index) {
    if (index == 5) {
      EXPECT_EQ(home.run({"status"}).exit.status, 0);
    }
  });
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->completed) << last->notice.value_or("");
  EXPECT_EQ(last->receivedChunks, 12);
  EXPECT_EQ(last->savedPath, "~/Downloads/Farview Quillane/holiday video.mov");
  EXPECT_TRUE(readFileIfExists(home.home() / "Downloads/Farview Quillane/holiday video.mov") ==
              toString(file));
  expectCleanStop(SIGTERM);
}

// 99 bytes sent as a picture for the clipboard, whose EXIF block puts its first directory 4 GB
// away: the file is saved, the clipboard gets no picture, and the daemon serves on.
TEST_F(ServeRelayTest, ACraftedPictureForTheClipboardLeavesTheDaemonServing) {
  FakeLogind logind;
  ASSERT_TRUE(logind.ready());
  auto channel = serve({"--enable-desktop-input"});
  ASSERT_TRUE(channel) << daemon->out() << daemon->err();
  TestPhone phone("PHONE-PICTURE", "Picture Phone");
  ASSERT_TRUE(pairAndOpenSession(*channel, phone)) << daemon->out() << daemon->err();

  Bytes crafted{0xFF, 0xD8, 0xFF, 0xE1, 0x00, 95,   'E',  'x',  'i',  'f',
                0,    0,    'M',  'M',  0x00, 0x2A, 0xFF, 0xFF, 0xFF, 0xFE};
  crafted.resize(99, 0x00);
  const auto result =
      sendFile(*channel, phone, FileTransferPlan(crafted, "photo.jpg", "image/jpeg", "PIC", true));
  ASSERT_TRUE(result) << daemon->err();
  EXPECT_TRUE(result->completed) << result->notice.value_or("");
  EXPECT_EQ(readFileIfExists(home.home() / "Downloads/Farview Quillane/photo.jpg"),
            toString(crafted));
  // A picture of thousands of scans, each a pass over the whole picture: saved, and refused for
  // the clipboard before it is decoded.
  const Bytes scans = jpegOfRepeatedScans(64, 64, 3000);
  const auto refused =
      sendFile(*channel, phone, FileTransferPlan(scans, "scans.jpg", "image/jpeg", "SCN", true));
  ASSERT_TRUE(refused) << daemon->err();
  EXPECT_TRUE(refused->completed) << refused->notice.value_or("");
  EXPECT_EQ(readFileIfExists(home.home() / "Downloads/Farview Quillane/scans.jpg"),
            toString(scans));
  const std::string notice =
      "The picture scans.jpg goes on the clipboard as a file only: a JPEG of 3000 scans has more "
      "than the 100 scans the clipboard takes.";
  EXPECT_TRUE(eventually([&] { return daemon->out().find(notice) != std::string::npos; }))
      << daemon->out();
  const auto next = sendFile(
      *channel, phone, FileTransferPlan(toBytes("after"), "after.txt", std::nullopt, "N", false));
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->completed);
  expectCleanStop(SIGTERM);
}

// Anyone on the relay channel can put a paired phone's id in an envelope. A flood of envelopes
// with the phone's id and session but not its signature, more than the phone's own allowance,
// neither spends that allowance nor stalls the phone: its live-stream data (here a ping without
// request id, answered in order behind the flood) and its requests are served.
TEST_F(ServeRelayTest, AFloodOfForgedEnvelopesInAPhonesNameDoesNotLockItOut) {
  auto channel = serve();
  ASSERT_TRUE(channel) << daemon->out() << daemon->err();
  TestPhone phone("PHONE-VICTIM", "Victim Phone");
  ASSERT_TRUE(pairAndOpenSession(*channel, phone));

  EncryptedSessionEnvelope forged =
      phone.seal({.type = ApplicationPayloadType::ping}, *channel, Date::now());
  forged.ciphertextBase64 =
      phone.seal({.type = ApplicationPayloadType::pong}, *channel, Date::now()).ciphertextBase64;
  for (std::uint64_t i = 0; i < 6100; ++i) {
    forged.sequenceNumber = 1'000'000 + i;
    forged.timestamp = Date::now();
    ASSERT_TRUE(relay.sendToMac(
        *channel, encodeJsonText(RelayWirePacket{.kind = "envelope", .envelope = forged},
                                 DateForm::wireMillis)));
  }

  ASSERT_TRUE(sendStreamData(*channel, phone, {.type = ApplicationPayloadType::ping}));
  bool ponged = false;
  while (!ponged) {
    const auto text = relay.nextFromMac(*channel, 30s);
    ASSERT_TRUE(text) << "the phone's ping behind the flood was not answered";
    const auto packet = decodeJsonText<RelayWirePacket>(*text, DateForm::wireMillis);
    for (const auto& envelope :
         packet.envelopes.value_or(std::vector<EncryptedSessionEnvelope>{})) {
      ponged = ponged || (!packet.requestId &&
                          phone.open(envelope, Date::now()).type == ApplicationPayloadType::pong);
    }
  }
  const auto pong = request(*channel, phone, {.type = ApplicationPayloadType::ping});
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->type, ApplicationPayloadType::pong);
  expectCleanStop(SIGTERM);
}

// Someone on the channel floods it with envelopes in random names until the failure bound is
// spent and refusals go unanswered. Two paired phones whose sessions have ended (replaced by
// newer ones, as after their 900 s) are still told so: their envelopes carry their signatures,
// so the refusals are their own. Their new sessions serve on. At the stop, the owner finds the
// refusals the flood left unanswered in one line of the audit log and on standard error.
TEST_F(ServeRelayTest, PhonesAreToldTheirSessionsEndedWhileForgeriesFloodTheChannel) {
  auto channel = serve();
  ASSERT_TRUE(channel) << daemon->out() << daemon->err();
  TestPhone phoneA("PHONE-FLOOD-A", "Phone A");
  TestPhone phoneB("PHONE-FLOOD-B", "Phone B");
  ASSERT_TRUE(pairAndOpenSession(*channel, phoneA));
  ASSERT_TRUE(pairAndOpenSession(*channel, phoneB));
  // Each phone's envelope on a session that then ends.
  std::vector<EncryptedSessionEnvelope> gone;
  for (TestPhone* phone : {&phoneA, &phoneB}) {
    gone.push_back(phone->seal({.type = ApplicationPayloadType::ping}, *channel, Date::now()));
    const PeerPublicIdentity host = phone->session()->remoteIdentity();
    const auto accepted = exchange(
        *channel, {.kind = "handshake_hello", .handshakeHello = phone->makeHello(Date::now())});
    ASSERT_TRUE(accepted && accepted->handshakeAccept);
    phone->acceptSession(*accepted->handshakeAccept, host);
  }

  // Forgeries until their refusals are no longer answered: the failure bound is spent.
  EncryptedSessionEnvelope forged = gone[0];
  std::vector<std::string> flood;
  constexpr int kForged = 400;
  for (int i = 0; i < kForged; ++i) {
    forged.senderDeviceId = "forged-" + std::to_string(i);
    flood.push_back(encodeJsonText(
        RelayWirePacket{
            .kind = "envelope", .requestId = "f" + std::to_string(i), .envelope = forged},
        DateForm::wireMillis));
  }
  ASSERT_TRUE(relay.sendAllToMac(*channel, std::move(flood)));
  for (std::int64_t answered = 0; answered < 300;) {  // the failure bound of all ids together
    const auto text = relay.nextFromMac(*channel, 30s);
    ASSERT_TRUE(text) << answered << " forgeries answered";
    const auto answer = decodeJsonText<RelayWirePacket>(*text, DateForm::wireMillis);
    if (answer.requestId && answer.requestId->starts_with("f")) ++answered;
  }

  for (const auto& envelope : gone) {
    RelayWirePacket packet{
        .kind = "envelope", .requestId = "gone-" + envelope.senderDeviceId, .envelope = envelope};
    ASSERT_TRUE(relay.sendToMac(*channel, encodeJsonText(packet, DateForm::wireMillis)));
    for (;;) {
      const auto text = relay.nextFromMac(*channel, 30s);
      ASSERT_TRUE(text) << envelope.senderDeviceId << " was not told its session ended";
      const auto answer = decodeJsonText<RelayWirePacket>(*text, DateForm::wireMillis);
      if (answer.requestId != packet.requestId) continue;
      EXPECT_EQ(answer.errorMessage,
                "Encrypted session has expired and requires re-authentication.");
      break;
    }
  }
  for (TestPhone* phone : {&phoneA, &phoneB}) {
    const auto pong = request(*channel, *phone, {.type = ApplicationPayloadType::ping});
    ASSERT_TRUE(pong) << phone->deviceId();
    EXPECT_EQ(pong->type, ApplicationPayloadType::pong);
  }

  expectCleanStop(SIGTERM);
  const std::string audit = home.readConfigFile("audit.jsonl");
  const auto line = audit.find("\"INBOUND_FLOOD\"");
  ASSERT_NE(line, std::string::npos) << audit.substr(audit.size() > 2000 ? audit.size() - 2000 : 0);
  EXPECT_NE(audit.find("refusals without an answer", line), std::string::npos);
  EXPECT_NE(daemon->err().find("refusals without an answer"), std::string::npos) << daemon->err();
}

// Pairing requests for unknown tokens with huge ids, as anyone on the relay channel can send:
// the daemon keeps bounded texts (in memory, in its limiter and in the audit log), not the ids.
// Parsing such messages takes memory that the allocator keeps for the next ones, so what counts
// is that more of them take no more.
TEST_F(ServeRelayTest, HugeIdsInRefusedPairingRequestsAreNotKept) {
  auto channel = serve();
  ASSERT_TRUE(channel) << daemon->out() << daemon->err();
  TestPhone phone;
  const std::string huge(1536 * 1024, 'D');  // both ids fit one relay message
  auto refuseMany = [&](int from, int count) {
    for (int i = from; i < from + count; ++i) {
      PairingRequestPayload request{
          .tokenId = "pair-" + std::to_string(i) + huge,
          .pairingAuthHMACBase64 = "AAAA",
          .clientIdentity = phone.identity().publicIdentity(),
          .timestamp = Date::now(),
          .clientSignatureBase64 = "AAAA",
      };
      request.clientIdentity.deviceId = std::to_string(i) + huge;
      const auto answer =
          exchange(*channel, {.kind = "pairing_request", .pairingRequest = request});
      ASSERT_TRUE(answer) << daemon->err();
      EXPECT_EQ(answer->kind, "error");
    }
  };
  refuseMany(0, 12);
  const std::size_t afterTwelve = daemon->residentKilobytes();
  ASSERT_GT(afterTwelve, 0u);
  // Kept ids would take 3 MiB more for each request (a bound that means nothing under the
  // address sanitizer, whose quarantine holds what was freed).
  refuseMany(12, 24);
  if (!kAddressSanitized) {
    EXPECT_LT(daemon->residentKilobytes(), afterTwelve + 16 * 1024)
        << "kB after twelve " << afterTwelve;
  }
  EXPECT_LT(std::filesystem::file_size(home.configFile("audit.jsonl")), 2u * 1024 * 1024);
  expectCleanStop(SIGTERM);
}

// Anyone on the relay channel can send pairing requests in made-up names, with made-up tokens as
// long as a message holds, by the hundred. Each is refused and answered, but only the allowance of
// unproven senders gets lines of its own: the history written before the flood stays in
// audit.jsonl (not rotated out to audit.jsonl.1), and the owner's flood line, in the log and on
// standard error, says how many were left out and of what kind. Hellos in made-up names are
// refused with no line at all.
TEST_F(ServeRelayTest, AFloodOfForgedPairingRequestsLeavesTheAuditHistoryInPlace) {
  auto channel = serve();
  ASSERT_TRUE(channel) << daemon->out() << daemon->err();
  TestPhone phone("PHONE-HISTORY", "History Phone");
  ASSERT_TRUE(pairAndOpenSession(*channel, phone));
  const std::string history = home.readConfigFile("audit.jsonl");
  for (const char* outcome : {"\"PAIRED_SUCCESS\"", "\"ESTABLISHED_E2EE\""}) {
    ASSERT_NE(history.find(outcome), std::string::npos) << history;
  }

  // Each refusal's line would hold its token (up to 8 KiB of it): 700 of them pass the 4 MiB at
  // which the log is moved aside.
  constexpr int kForged = 700;
  constexpr int kPerBatch = 50;
  std::string padding;  // never one run the redaction would take for key material
  while (padding.size() < 7000) padding += "x-";
  TestPhone forger;
  int answered = 0;
  for (int sent = 0; sent < kForged;) {
    std::vector<std::string> batch;
    for (int i = 0; i < kPerBatch && sent < kForged; ++i, ++sent) {
      auto request =
          forger.pairingRequest("pair-" + std::to_string(sent) + padding, "AAAA-AAAA", Date::now());
      request.clientIdentity.deviceId = "forged-" + std::to_string(sent);
      batch.push_back(encodeJsonText(RelayWirePacket{.kind = "pairing_request",
                                                     .requestId = "f" + std::to_string(sent),
                                                     .pairingRequest = request},
                                     DateForm::wireMillis));
      auto hello = forger.makeHello(Date::now());
      hello.clientDeviceId = "forged-hello-" + std::to_string(sent);
      batch.push_back(encodeJsonText(RelayWirePacket{.kind = "handshake_hello",
                                                     .requestId = "h" + std::to_string(sent),
                                                     .handshakeHello = hello},
                                     DateForm::wireMillis));
    }
    ASSERT_TRUE(relay.sendAllToMac(*channel, std::move(batch)));
    while (answered < 2 * sent) {
      const auto text = relay.nextFromMac(*channel, 30s);
      ASSERT_TRUE(text) << answered << " forgeries answered";
      const auto answer = decodeJsonText<RelayWirePacket>(*text, DateForm::wireMillis);
      if (!answer.requestId || answer.requestId->starts_with("req-")) continue;
      EXPECT_EQ(answer.kind, "error") << *text;
      if (answer.requestId->starts_with("f")) {
        EXPECT_EQ(answer.errorMessage, "Pairing challenge token not found.");
      }
      ++answered;
    }
  }
  // The phone is served on.
  const auto pong = request(*channel, phone, {.type = ApplicationPayloadType::ping});
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->type, ApplicationPayloadType::pong);

  expectCleanStop(SIGTERM);
  const std::string audit = home.readConfigFile("audit.jsonl");
  EXPECT_TRUE(audit.starts_with(history)) << "the history before the flood left audit.jsonl";
  EXPECT_FALSE(std::filesystem::exists(home.configFile("audit.jsonl.1")));
  const std::string flood = audit.substr(std::min(history.size(), audit.size()));
  std::size_t lines = 0, forgedLines = 0;
  for (std::size_t at = 0; (at = flood.find('\n', at)) != std::string::npos; ++at) ++lines;
  for (std::size_t at = 0; (at = flood.find("\"deviceId\":\"forged-", at)) != std::string::npos;
       ++at) {
    ++forgedLines;
  }
  EXPECT_EQ(flood.find("forged-hello"), std::string::npos);
  // The allowance of a minute (more only when the flood took longer than a minute here), and the
  // flood line for the rest.
  EXPECT_GE(forgedLines, static_cast<std::size_t>(UnprovenRefusalAudit::kLinesPerMinute));
  EXPECT_LE(forgedLines, static_cast<std::size_t>(UnprovenRefusalAudit::kLinesPerHour));
  std::size_t leftOut = 0;
  const std::regex counted(
      R"((\d+) refusals? without a line of their own \(PAIRING REJECTED_UNKNOWN_TOKEN (\d+)\))");
  for (std::sregex_iterator it(flood.begin(), flood.end(), counted), end; it != end; ++it) {
    EXPECT_EQ((*it)[1].str(), (*it)[2].str());
    leftOut += std::stoul((*it)[1].str());
  }
  const std::string lastLines = flood.substr(flood.size() > 3000 ? flood.size() - 3000 : 0);
  EXPECT_EQ(leftOut + forgedLines, static_cast<std::size_t>(kForged)) << lastLines;
  // The flood line names the sender ids the forgeries claimed.
  const auto line = flood.find("\"INBOUND_FLOOD\"");
  ASSERT_NE(line, std::string::npos) << lastLines;
  EXPECT_NE(flood.find("distinct sender ids (an id a message claims is not proof of who sent it), "
                       "the most claimed: \\\"forged-",
                       line),
            std::string::npos)
      << lastLines;
  EXPECT_TRUE(std::regex_search(daemon->err(), counted)) << daemon->err();
  // The allowance and the flood lines; nothing more per forgery.
  EXPECT_LE(lines, forgedLines + 3) << lastLines;
}

// ---- a stop while work is under way ---------------------------------------------------------

TEST_F(ServeRelayTest, AStopEndsTypingUnderWayAndTheDaemonExitsAtOnce) {
  if (!XvfbDisplay::installed()) GTEST_SKIP() << "Xvfb is not installed";
  TestPhone phone("PHONE-TYPE-STOP", "Typist");
  auto channel = serveDesktop("TypingStopped", phone);
  ASSERT_TRUE(channel) << (daemon ? daemon->out() + daemon->err() : "");
  // One request types twenty thousand characters; its answer never comes before the stop.
  RemoteApplicationPayload typing{.type = ApplicationPayloadType::desktopInputEvent};
  typing.desktopInput = DesktopInputEventCommand{.textInput = ideographsInUtf8(20000)};
  ASSERT_TRUE(relay.sendToMac(
      *channel,
      encodeJsonText(RelayWirePacket{.kind = "envelope",
                                     .requestId = "typing",
                                     .envelope = phone.seal(typing, *channel, Date::now())},
                     DateForm::wireMillis)));
  ASSERT_TRUE(waitForTyping(0x4e01));
  expectPromptExit();
}

TEST_F(ServeRelayTest, AStopEndsADesktopStreamWhoseInputIsUnderWayAndTheDaemonExitsAtOnce) {
  if (!XvfbDisplay::installed()) GTEST_SKIP() << "Xvfb is not installed";
  TestPhone phone("PHONE-STREAM-STOP", "Watcher");
  auto channel = serveDesktop("StreamStopped", phone);
  ASSERT_TRUE(channel) << (daemon ? daemon->out() + daemon->err() : "");
  auto frameData = [](ApplicationPayloadType type, DesktopStreamFrame frame) {
    RemoteApplicationPayload payload{.type = type};
    payload.desktopStream = std::move(frame);
    return payload;
  };
  ASSERT_TRUE(
      sendStreamData(*channel, phone,
                     frameData(ApplicationPayloadType::desktopStreamOpen,
                               DesktopStreamFrame{.streamId = "watch", .maxPixelWidth = 640})));
  ASSERT_TRUE(
      readPushes(*channel, phone, &RemoteApplicationPayload::desktopStream,
                 [](const DesktopStreamFrame& frame) { return frame.frameSequence.has_value(); }));
  // A click and then long text inside the stream: the input runs on the input threads.
  DesktopInputEventCommand click{
      .pointerAction = DesktopPointerAction::leftClick, .normalizedX = 0.25, .normalizedY = 0.25};
  DesktopInputEventCommand text{.textInput = ideographsInUtf8(20000)};
  ASSERT_TRUE(sendStreamData(
      *channel, phone,
      frameData(ApplicationPayloadType::desktopStreamData,
                DesktopStreamFrame{
                    .streamId = "watch", .ackSequence = 1, .input = std::vector{click, text}})));
  ASSERT_TRUE(waitForTyping(0x4e01));
  expectPromptExit();
}

// The daemon asks the local model server at its fixed address; the test, its relay, the daemon
// and a model server that never answers run in a network namespace of their own, where that
// address is the test's to take. A private address on a veth pair gives the daemon a usable
// network (with loopback alone it would drop its relay link every few seconds).
class PrivateNetwork {
 protected:
  PrivateNetwork() {
    original_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (original_ < 0 || ::unshare(CLONE_NEWNET) != 0) {
      why_ = std::string("no network namespace of the test's own: ") + std::strerror(errno);
      return;
    }
    entered_ = true;
    if (std::system("ip link set lo up && ip link add qlstop0 type veth peer name qlstop1 && "
                    "ip addr add 192.0.2.10/24 dev qlstop0 && ip link set qlstop0 up && "
                    "ip link set qlstop1 up") != 0) {
      why_ = "the ip program could not set up the test's network namespace";
    }
  }
  ~PrivateNetwork() {
    // Threads made in the namespace have ended by now; the namespace goes with its last user.
    if (entered_) ::setns(original_, CLONE_NEWNET);
    if (original_ >= 0) ::close(original_);
  }

  // Why the namespace is not there, or empty.
  std::string why_;

 private:
  int original_ = -1;
  bool entered_ = false;
};

// Takes the model server's address and reads requests there, answering none of them.
class SilentModelServer {
 public:
  SilentModelServer()
      : acceptor_(io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                                      11434)) {
    thread_ = std::thread([this] {
      for (;;) {
        auto socket = std::make_shared<boost::asio::ip::tcp::socket>(io_);
        boost::system::error_code error;
        acceptor_.accept(*socket, error);
        if (error || stopping_) return;
        char buffer[4096];
        if (socket->read_some(boost::asio::buffer(buffer), error) > 0) ++requests_;
        held_.push_back(socket);
      }
    });
  }
  ~SilentModelServer() {
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  int requests() const { return requests_; }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> held_;
  std::thread thread_;
};

// Declared first, the namespace is entered before the fixture's relay starts.
class ServeRelayInPrivateNetworkTest : protected PrivateNetwork, public ServeRelayTest {};

TEST_F(ServeRelayInPrivateNetworkTest, AStopEndsAnAIPromptTheModelServerNeverAnswers) {
  if (!why_.empty()) GTEST_SKIP() << why_;
  SilentModelServer modelServer;
  auto channel = serve();
  ASSERT_TRUE(channel) << daemon->out() << daemon->err();
  TestPhone phone("PHONE-ASK-STOP", "Asking Phone");
  ASSERT_TRUE(pairAndOpenSession(*channel, phone)) << daemon->out() << daemon->err();
  RemoteApplicationPayload prompt{.type = ApplicationPayloadType::aiPromptRequest};
  prompt.aiRequest = QuillaneAIPromptRequest{
      .requestId = "ask-stop", .prompt = "what changed", .selectedAgentId = "ql-fast"};
  ASSERT_TRUE(relay.sendToMac(
      *channel,
      encodeJsonText(RelayWirePacket{.kind = "envelope",
                                     .requestId = "asking",
                                     .envelope = phone.seal(prompt, *channel, Date::now())},
                     DateForm::wireMillis)));
  ASSERT_TRUE(eventually([&] { return modelServer.requests() == 1; }, 30s));
  expectPromptExit();
}

}  // namespace
}  // namespace quillane
