// The built daemon on the test relay with two phones, as their owner runs it: each phone's input
// events are typed in the order it sent them; a phone revoked while its typing waits in its
// queue types no more, and every answer it gets says what was typed; and a phone brought back
// at once after its revoke (paired again with a code made before, or un-revoked by hand) keeps
// the session it opens then.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "shared/crypto/e2ee_session_context.h"
#include "shared/json/json_coding.h"
#include "shared/records/pairing_records.h"
#include "shared/records/relay_wire_packet.h"
#include "shared/records/terminal_records.h"
#include "shared/storage/secure_file.h"
#include "test_support/fake_logind.h"
#include "test_support/isolated_tmux_server.h"
#include "test_support/relay_served_daemon.h"
#include "test_support/test_phone.h"
#include "test_support/untypable_text.h"
#include "test_support/xvfb_display.h"

namespace quillane {
namespace {

using namespace std::chrono_literals;

// The first key a press line of the recording client names, e.g. 0x61 for "key_press 0x61 0x0";
// absent for other lines.
std::optional<unsigned> pressedKeysym(const std::string& line) {
  unsigned keysym = 0;
  if (std::sscanf(line.c_str(), "key_press 0x%x", &keysym) != 1) return std::nullopt;
  return keysym;
}

RemoteApplicationPayload typing(std::string text) {
  RemoteApplicationPayload payload{.type = ApplicationPayloadType::desktopInputEvent};
  payload.desktopInput = DesktopInputEventCommand{.textInput = std::move(text)};
  return payload;
}

class QueuedWorkAndRevokeTest : public ::testing::Test {
 protected:
  // An X display with the recording client, the daemon on it with input on, and both phones
  // paired with open sessions; false when something did not start.
  bool serveDesktop() {
    if (!display.ready() || !logind.ready()) return false;
    recorder = display.startRecorder({"--class", "QueuedTyping"});
    if (!recorder) return false;
    rig.emplace(std::vector<std::string>{display.environment()});
    return rig->serve({"--enable-desktop-input"}) && rig->pairAndOpenSession(typist) &&
           rig->pairAndOpenSession(other);
  }

  // Sends a request without waiting for its answer.
  bool send(TestPhone& phone, const std::string& requestId,
            const RemoteApplicationPayload& payload) {
    return rig->relay.sendToMac(
        rig->channel,
        encodeJsonText(RelayWirePacket{.kind = "envelope",
                                       .requestId = requestId,
                                       .envelope = phone.seal(payload, rig->channel, Date::now())},
                       DateForm::wireMillis));
  }
  // The answers to the requests whose ids start with `prefix`, by id, once `count` came;
  // absent when they did not within 30 s each.
  std::optional<std::map<std::string, RelayWirePacket>> answers(const std::string& prefix,
                                                                std::size_t count) {
    std::map<std::string, RelayWirePacket> found;
    while (found.size() < count) {
      auto text = rig->relay.nextFromMac(rig->channel, 30s);
      if (!text) return std::nullopt;
      auto packet = decodeJsonText<RelayWirePacket>(*text, DateForm::wireMillis);
      if (packet.requestId && packet.requestId->starts_with(prefix)) {
        found.emplace(*packet.requestId, std::move(packet));
      }
    }
    return found;
  }
  // The keys the recording client saw pressed, in order, once it saw `last` pressed.
  std::vector<unsigned> pressedUntil(unsigned last) {
    const auto seen = [last](const std::string& line) { return pressedKeysym(line) == last; };
    if (recorder->waitForMatch(seen, 60s) < 0) return {};
    std::vector<unsigned> pressed;
    for (const auto& line : recorder->lines()) {
      if (auto keysym = pressedKeysym(line)) pressed.push_back(*keysym);
    }
    return pressed;
  }

  XvfbDisplay display;
  // An unlocked session, whatever the machine's own bus says.
  FakeLogind logind;
  std::unique_ptr<SpawnedProcess> recorder;
  std::optional<RelayServedDaemon> rig;
  TestPhone typist{"PHONE-TYPIST", "Typist"};
  TestPhone other{"PHONE-OTHER", "Other Phone"};
};

// Both phones send eight texts back to back, interleaved: each phone's are typed whole, in the
// order it sent them (the other phone's may come between).
TEST_F(QueuedWorkAndRevokeTest, EachPhonesTextsAreTypedInTheOrderItSentThem) {
  if (!XvfbDisplay::installed()) GTEST_SKIP() << "Xvfb is not installed";
  ASSERT_TRUE(serveDesktop()) << display.whyNotReady()
                              << (rig && rig->daemon ? rig->daemon->err() : "");
  constexpr std::size_t kTexts = 8;
  constexpr std::size_t kLength = 3000;
  // The typist's texts are all "a", all "b", ... "h"; the other phone's "i" to "p".
  for (std::size_t i = 0; i < kTexts; ++i) {
    ASSERT_TRUE(send(typist, "typed-" + std::to_string(i),
                     typing(std::string(kLength, static_cast<char>('a' + i)))));
    ASSERT_TRUE(send(other, "typed-other-" + std::to_string(i),
                     typing(std::string(kLength, static_cast<char>('i' + i)))));
  }
  const auto answered = answers("typed-", 2 * kTexts);
  ASSERT_TRUE(answered) << rig->daemon->err();
  for (const auto& [requestId, packet] : *answered) {
    EXPECT_FALSE(packet.errorMessage) << requestId << ": " << *packet.errorMessage;
  }
  // A last key from the typist: every key before it has reached the window by then.
  ASSERT_TRUE(rig->request(typist, typing("z")));
  const std::vector<unsigned> pressed = pressedUntil('z');

  for (const auto& [phone, first] : {std::pair{"typist", 'a'}, std::pair{"other", 'i'}}) {
    SCOPED_TRACE(phone);
    std::string runs;
    std::map<char, std::size_t> counts;
    for (unsigned keysym : pressed) {
      if (keysym < static_cast<unsigned>(first) || keysym >= first + kTexts) continue;
      const char key = static_cast<char>(keysym);
      ++counts[key];
      if (runs.empty() || runs.back() != key) runs += key;
    }
    std::string sent;
    for (std::size_t i = 0; i < kTexts; ++i) sent += static_cast<char>(first + i);
    EXPECT_EQ(runs, sent) << "the order the texts were typed in";
    for (const auto& [key, count] : counts) EXPECT_EQ(count, kLength) << key;
  }
}

// The typist sends eight texts that each take seconds to type (characters no keymap has), and
// the owner revokes it once the first is being typed: nothing more of it is typed after its
// text under way, the texts that had not started are refused as revoked, and what each answer
// says was typed is what reached the window. The other phone is served on.
TEST_F(QueuedWorkAndRevokeTest, ARevokedPhonesQueuedTypingEndsAndEveryAnswerSaysWhatWasTyped) {
  if (!XvfbDisplay::installed()) GTEST_SKIP() << "Xvfb is not installed";
  ASSERT_TRUE(serveDesktop()) << display.whyNotReady()
                              << (rig && rig->daemon ? rig->daemon->err() : "");
  constexpr std::size_t kTexts = 8;
  constexpr std::size_t kLength = 2500;
  constexpr unsigned kFirst = 0x4e00;
  constexpr unsigned kRemapped = 0x1000000;
  for (std::size_t i = 0; i < kTexts; ++i) {
    ASSERT_TRUE(send(typist, "typed-" + std::to_string(i),
                     typing(ideographsInUtf8(kLength, kFirst + i * kLength))));
  }
  ASSERT_GE(
      recorder->waitForMatch(
          [](const std::string& line) { return pressedKeysym(line) == kRemapped + kFirst; }, 30s),
      0);
  const auto revoked = rig->run({"revoke", "PHONE-TYPIST"});
  ASSERT_EQ(revoked.exit.status, 0) << revoked.err;

  const auto answered = answers("typed-", kTexts);
  ASSERT_TRUE(answered) << rig->daemon->err();
  const std::string refusal = "Device PHONE-TYPIST has been revoked by the Mac owner.";
  const std::regex partly(R"(Typed (\d+) of 2500 characters: (.*))");
  std::size_t typedInAll = 0;
  std::vector<std::size_t> notStarted;
  int stoppedUnderWay = 0;
  for (std::size_t i = 0; i < kTexts; ++i) {
    const RelayWirePacket& packet = answered->at("typed-" + std::to_string(i));
    SCOPED_TRACE(i);
    std::smatch match;
    if (!packet.errorMessage) {
      ASSERT_TRUE(packet.envelopes && packet.envelopes->size() == 1u);
      const auto ack = typist.open(packet.envelopes->front(), Date::now()).desktopInputAck;
      ASSERT_TRUE(ack && ack->applied);
      typedInAll += kLength;
    } else if (*packet.errorMessage == refusal) {
      notStarted.push_back(i);
    } else {
      ASSERT_TRUE(std::regex_match(*packet.errorMessage, match, partly)) << *packet.errorMessage;
      typedInAll += std::stoul(match[1].str());
      stoppedUnderWay +=
          match[2].str() == "this phone was revoked on the Mac, so the rest was not typed.";
    }
  }
  EXPECT_LE(stoppedUnderWay, 1);
  ASSERT_FALSE(notStarted.empty());
  EXPECT_EQ(notStarted.back(), kTexts - 1) << "the last text was typed after the revoke";

  // The other phone is answered and types; its key comes after every key of the typist.
  const auto pong = rig->request(other, {.type = ApplicationPayloadType::ping});
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->type, ApplicationPayloadType::pong);
  ASSERT_TRUE(rig->request(other, typing("z")));
  const std::vector<unsigned> pressed = pressedUntil('z');
  std::size_t typistsKeys = 0;
  for (unsigned keysym : pressed) {
    if (keysym < kRemapped + kFirst || keysym >= kRemapped + kFirst + kTexts * kLength) continue;
    ++typistsKeys;
    // A key the keymap lacks can be read with the keymap of the key before it, never after.
    const std::size_t text = (keysym - kRemapped - kFirst) / kLength;
    EXPECT_TRUE(std::find(notStarted.begin(), notStarted.end(), text) == notStarted.end())
        << "a key of text " << text << ", refused as not started, was typed";
  }
  EXPECT_EQ(typistsKeys, typedInAll);
}

// A phone revoked while it holds a live terminal, then brought back at once, with a new
// session: the terminal of its old session ends as revoked, and the new session is served on
// after the daemon has ended the old one.
TEST(RevokedPhoneBroughtBackTest, ThePhonesNewSessionOutlivesTheEndOfItsOldOne) {
  if (!IsolatedTmuxServer::tmuxAvailable()) GTEST_SKIP() << "tmux is not installed";
  IsolatedTmuxServer tmux;
  RelayServedDaemon rig;
  TestPhone phone{"PHONE-BACK", "Back Phone"};
  TestPhone other{"PHONE-STAYS", "Staying Phone"};
  ASSERT_TRUE(rig.serve({"--enable-local-pty"})) << rig.daemon->err();
  ASSERT_TRUE(rig.pairAndOpenSession(phone)) << rig.daemon->err();
  ASSERT_TRUE(rig.pairAndOpenSession(other)) << rig.daemon->err();
  const auto configFile = [&](const char* name) {
    return rig.home() / ".config/quillane-vestrel" / name;
  };
  const auto sessionsEnded = [&] {
    std::size_t count = 0;
    const std::string audit = readFileIfExists(configFile("audit.jsonl")).value_or("");
    for (std::size_t at = 0; (at = audit.find("\"SESSIONS_ENDED\"", at)) != std::string::npos;
         ++at) {
      ++count;
    }
    return count;
  };
  // The answer to a ping on the phone's session: "PONG", or the refusal's words.
  const auto ping = [&](TestPhone& who) -> std::string {
    const auto answer = rig.exchange(
        {.kind = "envelope",
         .envelope = who.seal({.type = ApplicationPayloadType::ping}, rig.channel, Date::now())});
    if (!answer) return "no answer";
    if (answer->errorMessage) return *answer->errorMessage;
    if (!answer->envelopes || answer->envelopes->size() != 1) return "no reply";
    return std::string(rawValue(who.open(answer->envelopes->front(), Date::now()).type));
  };

  enum class BroughtBack { pairedAgainWithAnEarlierCode, unrevokedByHand };
  for (const BroughtBack back :
       {BroughtBack::pairedAgainWithAnEarlierCode, BroughtBack::unrevokedByHand}) {
    SCOPED_TRACE(static_cast<int>(back));
    RemoteApplicationPayload open{.type = ApplicationPayloadType::terminalStreamOpen};
    open.terminalStream = TerminalStreamFrame{.tmuxSessionName = "back"};
    const auto opened = rig.request(phone, open);
    ASSERT_TRUE(opened && opened->terminalStream && !opened->terminalStream->ended.value_or(false));
    const auto codeFile = rig.home() / "earlier-code.json";
    ASSERT_EQ(
        rig.run({"pair-init", "--relay-url", rig.relayURL, "--export-bootstrap", codeFile.string()})
            .exit.status,
        0);
    const std::size_t endedBefore = sessionsEnded();

    ASSERT_EQ(rig.run({"revoke", "PHONE-BACK"}).exit.status, 0);
    // The daemon has found the revoke once the old session's terminal ends.
    std::optional<TerminalStreamFrame> last;
    while (!last || !last->ended.value_or(false)) {
      const auto pushed = rig.nextPush(phone, 30s);
      ASSERT_TRUE(pushed) << "the old terminal goes on";
      if (pushed->terminalStream) last = pushed->terminalStream;
    }
    EXPECT_EQ(last->notice, "device revoked");

    std::optional<PeerPublicIdentity> host;
    if (back == BroughtBack::pairedAgainWithAnEarlierCode) {
      const auto code = decodeJsonText<LocalOwnerPairingBootstrap>(
          readFileIfExists(codeFile).value_or("{}"), DateForm::iso8601);
      const auto paired = rig.exchange(
          {.kind = "pairing_request",
           .pairingRequest = phone.pairingRequest(code.tokenId, code.oneTimeCode, Date::now())});
      ASSERT_TRUE(paired && paired->pairingResponse) << (paired ? *paired->errorMessage : "");
      host = paired->pairingResponse->hostIdentity;
    } else {
      auto registry =
          nlohmann::json::parse(readFileIfExists(configFile("paired-devices.json")).value());
      registry["PHONE-BACK"]["isRevoked"] = false;
      registry["PHONE-BACK"].erase("revokedAt");
      writeFileAtomically(configFile("paired-devices.json"), registry.dump());
      host = phone.session()->remoteIdentity();
    }
    ASSERT_TRUE(host);
    const auto accepted =
        rig.exchange({.kind = "handshake_hello", .handshakeHello = phone.makeHello(Date::now())});
    ASSERT_TRUE(accepted && accepted->handshakeAccept)
        << (accepted ? accepted->errorMessage.value_or("") : "no answer");
    phone.acceptSession(*accepted->handshakeAccept, *host);

    // Served on while the daemon ends the old session, and after.
    do {
      ASSERT_EQ(ping(phone), "PONG");
    } while (sessionsEnded() == endedBefore);
    EXPECT_EQ(ping(phone), "PONG");
    EXPECT_EQ(ping(other), "PONG");
  }
}

}  // namespace
}  // namespace quillane
