// The daemon's side of the direct link's proof, message by message, without a connection.
#include "core/transport/direct_link_proof.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/lan/lan_direct.h"

namespace quillane {
namespace {

using Step = DirectLinkProof::Step;
using Message = LANDirect::AuthMessage;

const DirectLinkProof::Parties kParties{.channelId = "qlc-channel",
                                        .secretHex = std::string(64, 'c'),
                                        .hostDeviceId = "host-device",
                                        .phoneDeviceId = "phone-device"};
const std::string kPhoneNonce = "phone-nonce-0123456789ab";

std::string challenge(const std::string& nonce) {
  return Message{.kind = std::string(Message::challenge), .nonce = nonce}.encoded();
}

// The phone's proof over the daemon's nonce, made with `parties`.
std::string phoneProof(const std::string& macNonce,
                       const DirectLinkProof::Parties& parties = kParties) {
  return Message{
      .kind = std::string(Message::phoneProof),
      .proof = LANDirect::phoneProof(parties.secretHex, parties.channelId, parties.hostDeviceId,
                                     parties.phoneDeviceId, macNonce)}
      .encoded();
}

TEST(DirectLinkProofTest, EachMessageOfTheExchangeLeadsToItsStep) {
  auto with = [](auto change) {
    auto parties = kParties;
    change(parties);
    return parties;
  };
  struct Case {
    const char* name;
    // The messages the phone sends, in order; "{mac nonce N}" stands for a phone proof over
    // the daemon's N-th nonce (1-based), made with the right parties.
    std::vector<std::string> messages;
    std::vector<Step> steps;
  };
  const std::string macNonce1 = "{mac nonce 1}";
  const std::string macNonce2 = "{mac nonce 2}";
  const Case cases[] = {
      {"the whole exchange", {challenge(kPhoneNonce), macNonce1}, {Step::answer, Step::proven}},
      {"not JSON", {"hello"}, {Step::ignore}},
      {"a session packet before the proof",
       {R"({"kind":"envelope","requestId":"r"})"},
       {Step::ignore}},
      {"a challenge nonce of 16 characters", {challenge(std::string(16, 'n'))}, {Step::answer}},
      {"a challenge nonce of 15 characters", {challenge(std::string(15, 'n'))}, {Step::end}},
      {"a challenge without nonce", {Message{.kind = "lan_challenge"}.encoded()}, {Step::end}},
      {"a phone proof before any challenge", {phoneProof("never-issued")}, {Step::rejected}},
      {"a phone proof without its proof",
       {challenge(kPhoneNonce), Message{.kind = "lan_phone_proof"}.encoded()},
       {Step::answer, Step::rejected}},
      {"the daemon's proof sent by the phone",
       {Message{.kind = "lan_mac_proof", .nonce = kPhoneNonce, .proof = std::string(64, 'a')}
            .encoded()},
       {Step::end}},
      {"another proof kind", {Message{.kind = "lan_other"}.encoded()}, {Step::end}},
      {"two challenges: the first answer's nonce no longer counts",
       {challenge(kPhoneNonce), challenge(kPhoneNonce), macNonce1},
       {Step::answer, Step::answer, Step::rejected}},
      {"two challenges: the second answer's nonce does",
       {challenge(kPhoneNonce), challenge(kPhoneNonce), macNonce2},
       {Step::answer, Step::answer, Step::proven}},
      {"a proof repeated: its nonce was taken by the first",
       {challenge(kPhoneNonce), macNonce1, macNonce1},
       {Step::answer, Step::proven, Step::rejected}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int issued = 0;
    DirectLinkProof proof(kParties, [&] { return "mac-nonce-" + std::to_string(++issued); });
    ASSERT_EQ(c.messages.size(), c.steps.size());
    for (std::size_t i = 0; i < c.messages.size(); ++i) {
      std::string message = c.messages[i];
      if (message == macNonce1) message = phoneProof("mac-nonce-1");
      if (message == macNonce2) message = phoneProof("mac-nonce-2");
      EXPECT_EQ(proof.read(message).step, c.steps[i]) << "message " << i;
    }
  }

  // A proof over the right nonce but made by another party fails.
  const DirectLinkProof::Parties others[] = {
      with([](auto& p) { p.secretHex = std::string(64, 'f'); }),
      with([](auto& p) { p.channelId = "qlc-other"; }),
      with([](auto& p) { p.hostDeviceId = "other-host"; }),
      with([](auto& p) { p.phoneDeviceId = "other-phone"; }),
  };
  for (const auto& parties : others) {
    DirectLinkProof proof(kParties, [] { return std::string("mac-nonce"); });
    ASSERT_EQ(proof.read(challenge(kPhoneNonce)).step, Step::answer);
    EXPECT_EQ(proof.read(phoneProof("mac-nonce", parties)).step, Step::rejected)
        << parties.channelId << " " << parties.hostDeviceId << " " << parties.phoneDeviceId;
  }
}

TEST(DirectLinkProofTest, TheAnswerCarriesAFreshNonceAndTheDaemonsProofOverThePhones) {
  DirectLinkProof proof(kParties);
  const auto first = proof.read(challenge(kPhoneNonce));
  const auto second = proof.read(challenge(kPhoneNonce));
  ASSERT_EQ(first.step, Step::answer);
  const auto answer = Message::parse(first.answer);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, Message::macProof);
  ASSERT_TRUE(answer->nonce);
  EXPECT_GE(answer->nonce->size(), LANDirect::minNonceLength);
  EXPECT_NE(answer->nonce, Message::parse(second.answer)->nonce);
  EXPECT_EQ(answer->proof,
            LANDirect::macProof(kParties.secretHex, kParties.channelId, kParties.hostDeviceId,
                                kParties.phoneDeviceId, kPhoneNonce));
}

}  // namespace
}  // namespace quillane
