#pragma once
// The built daemon serving a test phone over the test relay, as its owner runs it: a home
// folder of its own, `serve-relay` on the test relay (no direct link), a phone paired with a
// code the owner exports and its session opened, then requests answered, stream data sent and
// pushed frames read as the phone does. Every wait is bounded.
//
// Header-only: test support files are compiled into each test binary that includes them.
#include <chrono>
#include <deque>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "shared/json/json_coding.h"
#include "shared/records/pairing_records.h"
#include "shared/records/relay_wire_packet.h"
#include "shared/records/terminal_records.h"
#include "shared/storage/secure_file.h"
#include "test_support/companion_process.h"
#include "test_support/temp_dir.h"
#include "test_support/test_phone.h"
#include "test_support/test_relay.h"

namespace quillane {

class RelayServedDaemon {
 public:
  // `environment` is added to the daemon's ("DISPLAY=:5", say).
  explicit RelayServedDaemon(std::vector<std::string> environment = {})
      : environment_(std::move(environment)) {}

  const std::filesystem::path& home() const { return home_.path(); }
  // The owner's one-shot command words, in the daemon's home.
  CompanionProcess::Result run(const std::vector<std::string>& args) {
    return CompanionProcess::run(home(), args, {.environment = environment_});
  }

  // Starts `serve-relay` with `extraArgs` and waits until it is on the relay; false when it is
  // not.
  bool serve(const std::vector<std::string>& extraArgs = {}) {
    std::vector<std::string> args{"serve-relay", "--relay-url", relayURL, "--no-lan"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    daemon.emplace(home(), args, CompanionProcess::Options{.environment = environment_});
    if (!daemon->waitForOutput("Relay Target: ") || !daemon->waitForOutput(")\n")) return false;
    std::smatch match;
    const std::string out = daemon->out();
    if (!std::regex_search(out, match, std::regex(R"(Relay Target: \S+ \(channel: (\S+)\)\n)"))) {
      return false;
    }
    channel = match[1].str();
    return relay.waitForAcceptedUpgrades(++upgrades_, std::chrono::seconds(30));
  }

  // Sends a packet as the phone and returns the daemon's answer with the same request id;
  // pushed frames that come first are kept for `nextPush`.
  std::optional<RelayWirePacket> exchange(RelayWirePacket packet) {
    packet.requestId = "req-" + std::to_string(++requests_);
    if (!relay.sendToMac(channel, encodeJsonText(packet, DateForm::wireMillis))) {
      return std::nullopt;
    }
    for (;;) {
      auto text = relay.nextFromMac(channel, std::chrono::seconds(30));
      if (!text) return std::nullopt;
      auto answer = decodeJsonText<RelayWirePacket>(*text, DateForm::wireMillis);
      if (answer.requestId == packet.requestId) return answer;
      keepPushes(answer);
    }
  }

  // Pairs `phone` with a code the owner exports for this relay, then opens its session.
  bool pairAndOpenSession(TestPhone& phone) {
    const auto exportPath = home() / "bootstrap.json";
    if (run({"pair-init", "--relay-url", relayURL, "--export-bootstrap", exportPath.string()})
            .exit.status != 0) {
      return false;
    }
    const auto bootstrap = decodeJsonText<LocalOwnerPairingBootstrap>(
        readFileIfExists(exportPath).value_or("{}"), DateForm::iso8601);
    const auto paired = exchange({.kind = "pairing_request",
                                  .pairingRequest = phone.pairingRequest(
                                      bootstrap.tokenId, bootstrap.oneTimeCode, Date::now())});
    if (!paired || !paired->pairingResponse || !paired->pairingResponse->hostIdentity) return false;
    // As the phone does: the host answering must be the one the owner's code was made for.
    if (paired->pairingResponse->hostIdentity->keyFingerprintSHA256 !=
        bootstrap.hostFingerprintSHA256) {
      return false;
    }
    const auto accepted =
        exchange({.kind = "handshake_hello", .handshakeHello = phone.makeHello(Date::now())});
    if (!accepted || !accepted->handshakeAccept) return false;
    phone.acceptSession(*accepted->handshakeAccept, *paired->pairingResponse->hostIdentity);
    return true;
  }

  // Sends one request as the phone and opens its single reply.
  std::optional<RemoteApplicationPayload> request(TestPhone& phone,
                                                  const RemoteApplicationPayload& payload) {
    const auto answer =
        exchange({.kind = "envelope", .envelope = phone.seal(payload, channel, Date::now())});
    if (!answer || !answer->envelopes || answer->envelopes->size() != 1) return std::nullopt;
    return phone.open(answer->envelopes->front(), Date::now());
  }

  // Opens a live terminal named `name` for `phone` and starts a loop in it that prints "tick"
  // every 0.2 s; false when the terminal did not open.
  bool openTickingTerminal(TestPhone& phone, const std::string& name) {
    RemoteApplicationPayload open{.type = ApplicationPayloadType::terminalStreamOpen};
    open.terminalStream = TerminalStreamFrame{.tmuxSessionName = name};
    const auto opened = request(phone, open);
    if (!opened || !opened->terminalStream || opened->terminalStream->ended.value_or(false)) {
      return false;
    }
    RemoteApplicationPayload keys{.type = ApplicationPayloadType::terminalStreamData};
    keys.terminalStream =
        TerminalStreamFrame::make(name, asBytes("while :; do echo tick; sleep 0.2; done\r"),
                                  std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    return sendStreamData(phone, keys);
  }

  // Sends stream data as the phone does: an "envelope" packet without a request id.
  bool sendStreamData(TestPhone& phone, const RemoteApplicationPayload& payload) {
    return relay.sendToMac(
        channel,
        encodeJsonText(RelayWirePacket{.kind = "envelope",
                                       .envelope = phone.seal(payload, channel, Date::now())},
                       DateForm::wireMillis));
  }

  // The next pushed payload for `phone` (one without a request id), waiting at most `timeout`.
  std::optional<RemoteApplicationPayload> nextPush(TestPhone& phone,
                                                   std::chrono::milliseconds timeout) {
    auto envelope = nextPushedEnvelope(timeout);
    if (!envelope) return std::nullopt;
    return phone.open(*envelope, Date::now());
  }

  // The next pushed envelope (one without a request id), whichever phone's session it belongs
  // to, waiting at most `timeout`.
  std::optional<EncryptedSessionEnvelope> nextPushedEnvelope(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pushed_.empty()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto text = relay.nextFromMac(channel, left);
      if (!text) return std::nullopt;
      keepPushes(decodeJsonText<RelayWirePacket>(*text, DateForm::wireMillis));
    }
    auto envelope = std::move(pushed_.front());
    pushed_.pop_front();
    return envelope;
  }

  // The daemon's resident memory in kilobytes, as /proc tells it; 0 when unknown.
  long residentKilobytes() const {
    if (!daemon) return 0;
    std::ifstream status("/proc/" + std::to_string(daemon->pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
  }

  TestRelay relay;
  std::string relayURL = relay.url("/v1/relay");
  std::string channel;
  std::optional<CompanionProcess> daemon;

 private:
  // Keeps the envelopes of a pushed packet (one without a request id) for nextPushedEnvelope.
  void keepPushes(const RelayWirePacket& packet) {
    if (packet.requestId) return;
    for (const auto& envelope :
         packet.envelopes.value_or(std::vector<EncryptedSessionEnvelope>{})) {
      pushed_.push_back(envelope);
    }
    if (packet.envelope) pushed_.push_back(*packet.envelope);
  }

  TempDir home_;
  std::vector<std::string> environment_;
  std::size_t upgrades_ = 0;
  int requests_ = 0;
  // Pushed envelopes not taken yet, in the order they came.
  std::deque<EncryptedSessionEnvelope> pushed_;
};

}  // namespace quillane
