#pragma once
// The built daemon, the test relay and a phone on a slow link, as a phone on a cellular or busy
// Wi-Fi link meets them: all three inside a `ShapedLinkNamespace` whose loopback carries a few
// Mbit/s, both legs of the relay path sharing it (or, through a relay that queues in its memory,
// an unshaped loopback and the relay pacing the phone's leg itself, see RelayQueues). The
// daemon serves the relay with terminals on
// and an X display of the rig's own showing a moving picture; two phones (one viewer, one at the
// terminal) are paired and hold sessions over one phone link, so that the terminal's session
// carries nothing but its terminal and every one of its envelopes can be accounted for. A run
// may give the typist more terminals, the microphone (a rig with sound) and pings of its own, to
// measure how the link is shared between the two phones.
//
// `run` plays the phones for a while and measures on the phone's side what a person would see:
// how long each ping and status request took to be answered, how long the video went silent,
// what the terminal delivered, and whether the daemon's link to the relay was ever torn down.
//
//   SlowLinkRig rig(1500);
//   if (!rig.skipReason().empty()) GTEST_SKIP() << rig.skipReason();
//   ASSERT_EQ(rig.start(), "");
//   const SlowLinkReport report = rig.run({.duration = std::chrono::seconds(60)});
//
// Made, run and destroyed on one thread: that thread is inside the namespace meanwhile. Every
// wait is bounded. Header-only: test support files are compiled into each includer.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "shared/json/json_coding.h"
#include "shared/records/pairing_records.h"
#include "shared/records/policy_records.h"
#include "shared/records/relay_wire_packet.h"
#include "shared/storage/secure_file.h"
#include "test_support/companion_process.h"
#include "test_support/fake_logind.h"
#include "test_support/isolated_tmux_server.h"
#include "test_support/relay_phone_link.h"
#include "test_support/shaped_link_namespace.h"
#include "test_support/slow_link_report.h"
#include "test_support/spawned_process.h"
#include "test_support/temp_dir.h"
#include "test_support/test_phone.h"
#include "test_support/test_pulse_server.h"
#include "test_support/test_relay.h"
#include "test_support/xvfb_display.h"

namespace quillane {

// Where the relay queues what the daemon sends while the phone's link is slow.
enum class RelayQueues {
  // Nowhere: it reads the daemon's link only as fast as it writes to the phone, with small
  // buffers, so the phone's pace reaches the daemon at once.
  none,
  // In its kernel: it reads as fast as it writes, but leaves the receive buffers of the
  // daemon's links at the kernel's size.
  inKernel,
  // In its memory: it reads everything at once and answers pings at once, and holds what the
  // phone's link has not taken in an unbounded queue of its own (the loopback is not shaped;
  // the relay itself delivers to the phone at the rate, 150 ms later). Only the phone's
  // acknowledgements show that queue.
  inMemory,
};

// What the phones do during a run.
struct SlowLinkLoad {
  std::chrono::seconds duration{60};
  // The viewer's pings and status requests, each on its own schedule.
  std::chrono::milliseconds pingEvery{1000};
  std::chrono::milliseconds statusEvery{5000};
  // The terminal prints without pause for the whole run (`yes`), then a closing mark.
  bool floodTerminal = true;
  // The viewer streams the screen (else it only asks).
  bool streamScreen = true;
  // The relay stops reading the daemon's link `holdAfter` into the run, for `holdFor`.
  std::chrono::seconds holdAfter{0};
  std::chrono::seconds holdFor{0};
  // After the run, how long replies, the terminal's closing mark and queued data may take.
  std::chrono::seconds drainLimit{120};
  // The typist's terminals (each floods when the terminal does), whether it also listens to the
  // microphone (the rig must have been made with sound, `setSound`), and how often it pings
  // (never when zero).
  int terminals = 1;
  bool typistListens = false;
  std::chrono::milliseconds typistPingEvery{0};
};

class SlowLinkRig {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SlowLinkRig(int rateKbit) : link_(rateKbit), rateKbit_(rateKbit) {
    if (!link_.available()) {
      skipReason_ = "no shaped network namespace here: " + link_.why();
    } else if (!IsolatedTmuxServer::tmuxAvailable()) {
      skipReason_ = "tmux is not installed";
    } else if (!XvfbDisplay::installed()) {
      skipReason_ = "Xvfb is not installed";
    } else {
      inside_.emplace(link_);
    }
  }

  ~SlowLinkRig() {
    // The phones' link and the daemon go before the relay, all of them before the namespace.
    phoneLink_.reset();
    daemon_.reset();
    relay_.reset();
  }

  SlowLinkRig(const SlowLinkRig&) = delete;
  SlowLinkRig& operator=(const SlowLinkRig&) = delete;

  // Why the rig cannot run here; empty when it can.
  const std::string& skipReason() const { return skipReason_; }
  // Before `start`: where the relay queues (see RelayQueues).
  void setRelayQueues(RelayQueues queues) { relayQueues_ = queues; }
  // Before `start`: the daemon gets a sound server of the rig's own and may open audio; false
  // when sound cannot run here.
  bool setSound(bool sound) {
    sound_ = sound && TestPulseServer::available();
    return sound_ == sound;
  }
  int rateKbit() const { return rateKbit_; }
  bool setRate(int rateKbit) {
    rateKbit_ = rateKbit;
    if (relayQueues_ == RelayQueues::inMemory) {
      if (relay_) relay_->setMemoryQueue(memoryQueue());
      return true;
    }
    return link_.setRate(rateKbit);
  }

  // Starts as `start` does when the rig can run here; empty when it started, else why it cannot
  // run here or what did not start.
  std::string startHere() { return skipReason_.empty() ? start() : skipReason_; }

  // Starts the display, the relay and the daemon, pairs both phones and opens their sessions;
  // empty when all went well, else what did not.
  std::string start() {
    display_.emplace();
    if (!display_->ready()) return "Xvfb did not start";
    picture_ = std::make_unique<SpawnedProcess>(
        std::vector<std::string>{QUILLANE_X11_MOVING_PICTURE, "--fps", "15"},
        std::vector{display_->environment()});
    if (picture_->waitForLine("ready") < 0) return "the moving picture did not start";
    logind_.emplace();
    if (!logind_->ready()) return "the stand-in logind did not start";
    if (sound_) {
      pulse_.emplace();
      if (CompanionProcess::run(home_.path(), {"capabilities", "--enable-audio"}).exit.status !=
          0) {
        return "could not turn sound on";
      }
    }
    relay_ = std::make_unique<TestRelay>();
    if (relayQueues_ == RelayQueues::inMemory) {
      if (!link_.unshape()) return "could not take the shaping off the loopback";
      relay_->setMemoryQueue(memoryQueue());
    } else {
      // As a relay serving a slow phone does: the phone's pace reaches the daemon.
      relay_->setPacedForwarding(true);
      relay_->setKernelMacReceiveBuffer(relayQueues_ == RelayQueues::inKernel);
    }
    relayURL_ = relay_->url("/v1/relay");
    daemon_.emplace(home_.path(),
                    std::vector<std::string>{"serve-relay", "--relay-url", relayURL_, "--no-lan",
                                             "--enable-local-pty"},
                    CompanionProcess::Options{.environment = {display_->environment()}});
    if (!daemon_->waitForLineStarting("Relay Target: ") ||
        !daemon_->waitForLineStarting("Capabilities: ")) {
      return "the daemon did not serve: " + daemon_->out() + daemon_->err();
    }
    std::smatch match;
    const std::string out = daemon_->out();
    if (!std::regex_search(out, match, std::regex(R"(Relay Target: \S+ \(channel: (\S+)\)\n)"))) {
      return "no channel in the daemon's banner: " + out;
    }
    channel_ = match[1].str();
    if (!relay_->waitForAcceptedUpgrades(1, std::chrono::seconds(60))) {
      return "the daemon did not reach the relay";
    }
    phoneLink_ = std::make_unique<RelayPhoneLink>(*relay_, channel_, viewer_.deviceId());
    if (!relay_->waitForPhoneLinks(channel_, 1, std::chrono::seconds(30))) {
      return "the phone did not reach the relay";
    }
    for (TestPhone* phone : {&viewer_, &typist_}) {
      if (auto failed = pairAndOpenSession(*phone)) return *failed;
    }
    return "";
  }

  // Opens the viewer's desktop stream (CELLULAR_SAVER, unless the load says not) and the
  // typist's terminal, starts the flood when asked, then plays the phones for `load.duration`
  // and drains; what was seen.
  SlowLinkReport run(const SlowLinkLoad& load) {
    report_ = SlowLinkReport{};
    RemoteApplicationPayload openScreen{.type = ApplicationPayloadType::desktopStreamOpen};
    openScreen.desktopStream = DesktopStreamFrame{
        .streamId = kScreenStream, .qualityPreset = DesktopStreamQualityPreset::cellularSaver};
    if (load.streamScreen && !call(viewer_, openScreen, "open the desktop stream")) return report_;
    terminalNames_.clear();
    terminalTails_.clear();
    marked_.clear();
    for (int i = 0; i < load.terminals; ++i) {
      terminalNames_.push_back(i == 0 ? kTerminal : kTerminal + ("-" + std::to_string(i + 1)));
      RemoteApplicationPayload openTerminal{.type = ApplicationPayloadType::terminalStreamOpen};
      openTerminal.terminalStream = TerminalStreamFrame{.tmuxSessionName = terminalNames_.back()};
      if (!call(typist_, openTerminal, "open the terminal " + terminalNames_.back())) {
        return report_;
      }
    }
    if (load.typistListens) {
      RemoteApplicationPayload openSound{.type = ApplicationPayloadType::audioStreamOpen};
      openSound.audioStream = AudioStreamFrame{.streamId = "slow-sound", .listen = true};
      if (!call(typist_, openSound, "open the sound")) return report_;
    }

    const auto seconds = std::to_string(load.duration.count());
    if (load.floodTerminal) {
      // The closing mark is printed by the shell, so the typed command's echo does not match.
      for (const auto& name : terminalNames_) {
        typeInTerminal("timeout " + seconds + " yes 0123456789abcdefghijklmnopqrstuvwxyz; echo " +
                           std::string(kMarkStart) + "$((6*7))\r",
                       name);
      }
    }
    const auto linkBaseline = linkSentBytes();
    relay_->takeMostHeldForPhone();
    const Clock::time_point started = Clock::now();
    const Clock::time_point ends = started + load.duration;
    Clock::time_point nextPing = started, nextStatus = started, nextTypistPing = started;
    bool holding = false, held = false;
    while (Clock::now() < ends) {
      const auto now = Clock::now();
      if (now >= nextPing) {
        ask(ApplicationPayloadType::ping, report_.pings);
        nextPing += load.pingEvery;
      }
      if (now >= nextStatus) {
        ask(ApplicationPayloadType::macStatusRequest, report_.statuses);
        nextStatus += load.statusEvery;
      }
      if (load.typistPingEvery.count() > 0 && now >= nextTypistPing) {
        ask(ApplicationPayloadType::ping, report_.typistPings, typist_);
        nextTypistPing += load.typistPingEvery;
      }
      if (load.holdFor.count() > 0 && !held && !holding && now >= started + load.holdAfter) {
        relay_->holdMacReading(true);
        holding = true;
      }
      if (holding && now >= started + load.holdAfter + load.holdFor) {
        relay_->holdMacReading(false);
        holding = false;
        held = true;
      }
      receive(std::chrono::milliseconds(20), started, ends);
    }
    if (holding) relay_->holdMacReading(false);
    // A stream gone quiet before the end is silent up to the end.
    report_.longestTerminalRunBetweenPictures =
        std::max(report_.longestTerminalRunBetweenPictures, terminalSincePicture_);
    if (lastPictureAt_) {
      report_.longestPictureGap = std::max(
          report_.longestPictureGap, std::chrono::duration<double>(ends - *lastPictureAt_).count());
    }
    report_.longestVideoSilence =
        std::max(report_.longestVideoSilence,
                 std::chrono::duration<double>(ends - lastVideoAt_.value_or(started)).count());
    report_.runSeconds = std::chrono::duration<double>(Clock::now() - started).count();
    report_.linkBytes = linkSentBytes() - linkBaseline;
    report_.mostHeldByRelay = relay_->takeMostHeldForPhone();

    // Everything asked is answered and the terminal reaches its closing mark, or the limit.
    const auto drainEnds = Clock::now() + load.drainLimit;
    const auto settled = [&] {
      return report_.pings.unanswered() == 0 && report_.statuses.unanswered() == 0 &&
             report_.typistPings.unanswered() == 0 &&
             (!load.floodTerminal || report_.terminalMarkSeen);
    };
    while (!settled() && Clock::now() < drainEnds) {
      receive(std::chrono::milliseconds(100), started, ends);
    }
    if (const auto missing = missingTypistEnvelope(); missing && report_.terminalGap.empty()) {
      report_.terminalGap = "terminal session envelope " + std::to_string(*missing) + " never came";
    }
    report_.daemonLinks = relay_->acceptedUpgradeCount();
    report_.endedDaemonLinks = relay_->closeCodes().size();
    report_.daemonOutput = daemon_->out() + daemon_->err();
    std::ifstream audit(home_.path() / ".config/quillane-vestrel/audit.jsonl");
    for (std::string line; std::getline(audit, line);) {
      if (line.find("\"DISCONNECTED\"") == std::string::npos) continue;
      const auto summary =
          decodeJsonText<SanitizedAuditLogEntry>(line, DateForm::iso8601).sanitizedSummary;
      report_.linkDrops.push_back(summary);
    }
    return report_;
  }

 private:
  static constexpr const char* kScreenStream = "slow-screen";
  static constexpr const char* kTerminal = "slow";
  static constexpr std::string_view kMarkStart = "FLOOD-OVER-";
  static constexpr std::string_view kMark = "FLOOD-OVER-42";

  // Sends a packet on the phone link and waits for the answer with its request id, handling
  // everything that arrives first.
  std::optional<RelayWirePacket> exchange(RelayWirePacket packet) {
    packet.requestId = "setup-" + std::to_string(++requests_);
    phoneLink_->send(packet);
    return phoneLink_->reply(packet.requestId, std::chrono::seconds(60));
  }

  std::optional<std::string> pairAndOpenSession(TestPhone& phone) {
    const auto exportPath = home_.path() / ("bootstrap-" + phone.deviceId() + ".json");
    const auto exported = CompanionProcess::run(
        home_.path(),
        {"pair-init", "--relay-url", relayURL_, "--export-bootstrap", exportPath.string()});
    if (exported.exit.status != 0) return "pair-init failed: " + exported.err;
    const auto bootstrap = decodeJsonText<LocalOwnerPairingBootstrap>(
        readFileIfExists(exportPath).value_or("{}"), DateForm::iso8601);
    const auto paired = exchange({.kind = "pairing_request",
                                  .pairingRequest = phone.pairingRequest(
                                      bootstrap.tokenId, bootstrap.oneTimeCode, Date::now())});
    if (!paired || !paired->pairingResponse || !paired->pairingResponse->hostIdentity) {
      return "pairing " + phone.deviceId() + " failed";
    }
    const auto accepted =
        exchange({.kind = "handshake_hello", .handshakeHello = phone.makeHello(Date::now())});
    if (!accepted || !accepted->handshakeAccept) return "no session for " + phone.deviceId();
    phone.acceptSession(*accepted->handshakeAccept, *paired->pairingResponse->hostIdentity);
    return std::nullopt;
  }

  // A request of the viewer's (or the given phone's), timed from its sending to its answer's
  // arrival.
  void ask(ApplicationPayloadType type, SlowLinkReport::Requests& requests) {
    ask(type, requests, viewer_);
  }
  void ask(ApplicationPayloadType type, SlowLinkReport::Requests& requests, TestPhone& phone) {
    const std::string id = "ask-" + std::to_string(++requests_);
    requests.sent[id] = Clock::now();
    requests.streamBytesAtSending[id] = report_.streamBytes;
    phoneLink_->send({.kind = "envelope",
                      .requestId = id,
                      .envelope = phone.seal({.type = type}, channel_, Date::now())});
  }

  // Sends a request and handles what arrives until its answer; false (with the failure noted)
  // when none comes within a minute or it refuses.
  bool call(TestPhone& phone, const RemoteApplicationPayload& payload, const std::string& what) {
    const std::string id = "call-" + std::to_string(++requests_);
    calls_[id] = std::nullopt;
    phoneLink_->send({.kind = "envelope",
                      .requestId = id,
                      .envelope = phone.seal(payload, channel_, Date::now())});
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!calls_[id] && Clock::now() < deadline) {
      receive(std::chrono::milliseconds(100), Clock::now(), Clock::now());
    }
    const auto reply = calls_[id];
    calls_.erase(id);
    bool refused = !reply;
    if (reply && reply->desktopStream) refused = reply->desktopStream->ended.value_or(false);
    if (reply && reply->terminalStream) refused = reply->terminalStream->ended.value_or(false);
    if (reply && reply->audioStream) refused = reply->audioStream->ended.value_or(false);
    if (refused) report_.faults.push_back("could not " + what);
    return !refused;
  }

  void typeInTerminal(const std::string& keys, const std::string& name = kTerminal) {
    RemoteApplicationPayload data{.type = ApplicationPayloadType::terminalStreamData};
    data.terminalStream = TerminalStreamFrame::make(name, asBytes(keys), std::nullopt, std::nullopt,
                                                    std::nullopt, std::nullopt);
    phoneLink_->send({.kind = "envelope", .envelope = typist_.seal(data, channel_, Date::now())});
  }

  // Handles one message from the daemon, if one comes within `wait`. Video silences count only
  // between `runStart` and `runEnd`.
  void receive(std::chrono::milliseconds wait, Clock::time_point runStart,
               Clock::time_point runEnd) {
    auto text = phoneLink_->nextText(wait);
    if (!text) return;
    const auto arrived = Clock::now();
    RelayWirePacket packet;
    try {
      packet = decodeJsonText<RelayWirePacket>(*text, DateForm::wireMillis);
    } catch (const std::exception& error) {
      report_.faults.push_back(std::string("a message that is no packet: ") + error.what());
      return;
    }
    std::vector<EncryptedSessionEnvelope> envelopes =
        packet.envelopes.value_or(std::vector<EncryptedSessionEnvelope>{});
    if (packet.envelope) envelopes.push_back(*packet.envelope);
    std::optional<RemoteApplicationPayload> first;
    for (const auto& envelope : envelopes) {
      auto payload = open(envelope);
      if (!payload) continue;
      if (!first) first = *payload;
      if (!packet.requestId) take(*payload, arrived, runStart, runEnd);
    }
    if (!packet.requestId) return;
    if (auto call = calls_.find(*packet.requestId); call != calls_.end()) {
      call->second = first.value_or(RemoteApplicationPayload{});
      return;
    }
    for (auto* requests : {&report_.pings, &report_.statuses, &report_.typistPings}) {
      auto sent = requests->sent.find(*packet.requestId);
      if (sent == requests->sent.end()) continue;
      requests->seconds.push_back(std::chrono::duration<double>(arrived - sent->second).count());
      requests->sent.erase(sent);
      auto before = requests->streamBytesAtSending.extract(*packet.requestId);
      if (!before.empty())
        requests->streamBytesBefore.push_back(report_.streamBytes - before.mapped());
    }
  }

  // Opens an envelope with the phone whose session it belongs to; each of the typist's
  // terminals must come in order, and none of its session's envelopes may be missing (`run`
  // looks for a missing one once all came).
  std::optional<RemoteApplicationPayload> open(const EncryptedSessionEnvelope& envelope) {
    for (TestPhone* phone : {&viewer_, &typist_}) {
      if (!phone->session() || phone->session()->sessionId() != envelope.sessionId) continue;
      std::optional<RemoteApplicationPayload> payload;
      try {
        payload = phone->open(envelope, Date::now());
      } catch (const std::exception& error) {
        report_.faults.push_back(std::string("an envelope did not open: ") + error.what());
        return std::nullopt;
      }
      if (phone == &typist_) {
        typistSequences_.insert(envelope.sequenceNumber);
        if (payload->terminalStream) {
          const std::string& name = payload->terminalStream->tmuxSessionName;
          std::uint64_t& last = typistLastOfTerminal_[name];
          if (envelope.sequenceNumber < last && report_.terminalGap.empty()) {
            report_.terminalGap = "terminal " + name + " envelope " +
                                  std::to_string(envelope.sequenceNumber) + " came after " +
                                  std::to_string(last);
          }
          last = std::max(last, envelope.sequenceNumber);
        }
      }
      return payload;
    }
    report_.faults.push_back("an envelope of an unknown session");
    return std::nullopt;
  }

  // The first envelope of the typist's session that did not come, numbered from 1 up to the
  // last that did; none when all came.
  std::optional<std::uint64_t> missingTypistEnvelope() const {
    if (typistSequences_.empty()) return std::nullopt;
    for (std::uint64_t number = 1; number <= *typistSequences_.rbegin(); ++number) {
      if (!typistSequences_.contains(number)) return number;
    }
    return std::nullopt;
  }

  // A pushed payload: video frames are acknowledged and timed, terminal output counted.
  void take(const RemoteApplicationPayload& payload, Clock::time_point arrived,
            Clock::time_point runStart, Clock::time_point runEnd) {
    if (const auto& frame = payload.desktopStream) {
      if (frame->ended.value_or(false)) {
        report_.streamEnds.push_back("desktop: " + frame->notice.value_or(""));
      }
      if (arrived >= runStart && arrived <= runEnd) {
        const auto since = lastVideoAt_.value_or(runStart);
        report_.longestVideoSilence = std::max(
            report_.longestVideoSilence, std::chrono::duration<double>(arrived - since).count());
      }
      lastVideoAt_ = arrived;
      if (frame->frameSequence) {
        ++report_.videoFrames;
        if (arrived >= runStart && arrived <= runEnd) {
          ++report_.picturesInRun;
          if (lastPictureAt_) {
            report_.longestTerminalRunBetweenPictures =
                std::max(report_.longestTerminalRunBetweenPictures, terminalSincePicture_);
            report_.longestPictureGap =
                std::max(report_.longestPictureGap,
                         std::chrono::duration<double>(arrived - *lastPictureAt_).count());
          }
          lastPictureAt_ = arrived;
          terminalSincePicture_ = 0;
        }
        const std::uint64_t pictureBytes = frame->sampleBase64.value_or("").size() * 3 / 4;
        report_.streamBytes += pictureBytes;
        if (arrived <= runEnd) report_.videoBytes += pictureBytes;
        RemoteApplicationPayload ack{.type = ApplicationPayloadType::desktopStreamData};
        ack.desktopStream =
            DesktopStreamFrame{.streamId = kScreenStream, .ackSequence = *frame->frameSequence};
        phoneLink_->send(
            {.kind = "envelope", .envelope = viewer_.seal(ack, channel_, Date::now())});
      }
    }
    if (const auto& frame = payload.terminalStream) {
      if (frame->ended.value_or(false)) {
        report_.streamEnds.push_back("terminal: " + frame->notice.value_or(""));
      }
      if (auto bytes = frame->data()) {
        if (arrived <= runEnd) report_.terminalBytesInRun += bytes->size();
        if (lastPictureAt_ && arrived <= runEnd) terminalSincePicture_ += bytes->size();
        report_.terminalBytes += bytes->size();
        report_.streamBytes += bytes->size();
        std::string& tail = terminalTails_[frame->tmuxSessionName];
        tail += toString(*bytes);
        if (tail.find(kMark) != std::string::npos) marked_.insert(frame->tmuxSessionName);
        if (tail.size() > 64) tail.erase(0, tail.size() - 64);
        report_.terminalMarkSeen = marked_.size() == terminalNames_.size();
      }
    }
    if (const auto& frame = payload.audioStream) {
      if (frame->ended.value_or(false)) {
        report_.streamEnds.push_back("sound: " + frame->notice.value_or(""));
      }
      if (arrived <= runEnd) report_.soundBytesInRun += frame->audio().value_or(Bytes{}).size();
    }
  }

  TestRelay::MemoryQueue memoryQueue() const {
    return {.bytesPerSecond = rateKbit_ * 1000.0 / 8, .latency = std::chrono::milliseconds(150)};
  }

  // Bytes the slow link has carried: the shaped loopback's, or what a relay that queues in its
  // memory handed to the phone's link.
  std::uint64_t linkSentBytes() {
    return relayQueues_ == RelayQueues::inMemory ? relay_->deliveredToPhones()
                                                 : loopbackSentBytes();
  }

  // Bytes the rig's loopback has carried (each leg of the relay path counts once).
  static std::uint64_t loopbackSentBytes() {
    std::ifstream dev("/proc/thread-self/net/dev");
    for (std::string line; std::getline(dev, line);) {
      const auto colon = line.find(':');
      if (colon == std::string::npos || line.substr(0, colon).find("lo") == std::string::npos) {
        continue;
      }
      std::istringstream fields(line.substr(colon + 1));
      std::uint64_t value = 0, sent = 0;
      for (int i = 0; i < 9 && fields >> value; ++i) sent = value;  // the 9th: bytes sent
      return sent;
    }
    return 0;
  }

  ShapedLinkNamespace link_;
  int rateKbit_;
  RelayQueues relayQueues_ = RelayQueues::none;
  std::string skipReason_;
  std::optional<ShapedLinkNamespace::Inside> inside_;
  IsolatedTmuxServer tmux_;
  std::optional<XvfbDisplay> display_;
  std::unique_ptr<SpawnedProcess> picture_;
  std::optional<FakeLogind> logind_;
  std::unique_ptr<TestRelay> relay_;
  std::string relayURL_;
  TempDir home_;
  std::optional<CompanionProcess> daemon_;
  std::string channel_;
  std::unique_ptr<RelayPhoneLink> phoneLink_;
  TestPhone viewer_{"PHONE-SLOW-VIEW", "Viewer on a slow link"};
  TestPhone typist_{"PHONE-SLOW-TERM", "Typist on a slow link"};
  int requests_ = 0;
  std::map<std::string, std::optional<RemoteApplicationPayload>> calls_;
  // The typist's envelopes that came, and the last of each of its terminals.
  std::set<std::uint64_t> typistSequences_;
  std::map<std::string, std::uint64_t> typistLastOfTerminal_;
  std::optional<Clock::time_point> lastVideoAt_;
  // The last picture of the run, and the terminal bytes that arrived after it.
  std::optional<Clock::time_point> lastPictureAt_;
  std::uint64_t terminalSincePicture_ = 0;
  // The typist's terminals, the last 64 bytes of each one's output, and those whose closing
  // mark arrived.
  std::vector<std::string> terminalNames_;
  std::map<std::string, std::string> terminalTails_;
  std::set<std::string> marked_;
  bool sound_ = false;
  std::optional<TestPulseServer> pulse_;
  SlowLinkReport report_;
};

}  // namespace quillane
