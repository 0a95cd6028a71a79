#pragma once
// The daemon's side of the direct link's mutual proof on one dialled connection, without the
// connection: it reads the phone's proof messages in the order they came and says what to do
// with each. The phone challenges with a nonce, the daemon answers with a nonce of its own and
// its proof over the phone's, and the phone proves itself over the daemon's nonce; each nonce
// is held only until the proof that uses it arrives, whatever that proof's fate.
//
//   DirectLinkProof proof({channelId, secretHex, hostDeviceId, phoneDeviceId});
//   auto outcome = proof.read(message);
//   switch (outcome.step) {
//     case DirectLinkProof::Step::answer:   send(outcome.answer); break;
//     case DirectLinkProof::Step::proven:   makeItThePhonesLink(); break;
//     case DirectLinkProof::Step::rejected: audit(...); [[fallthrough]];
//     case DirectLinkProof::Step::end:      endTheConnection(); break;
//     case DirectLinkProof::Step::ignore:   break;
//   }
//
// Not thread-safe: one message at a time, as a connection's messages are read.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillane {

class DirectLinkProof {
 public:
  // Who proves what to whom: the phone's channel and secret as the registry holds them.
  struct Parties {
    std::string channelId;
    std::string secretHex;
    std::string hostDeviceId;
    std::string phoneDeviceId;
  };
  enum class Step {
    // Not a proof message (a session packet sent too early, say): the connection stays.
    ignore,
    // Send `answer` (the daemon's proof) on the connection.
    answer,
    // The phone proved itself: the connection becomes its link.
    proven,
    // The phone's proof failed (wrong, or no challenge was answered before it): audited, and
    // the connection ends.
    rejected,
    // A challenge without a usable nonce, or a proof message the phone may not send: the
    // connection ends, unaudited.
    end,
  };
  struct Outcome {
    Step step = Step::ignore;
    std::string answer;
  };

  // `freshNonce` makes the daemon's nonces (LANDirect::freshNonce when empty).
  explicit DirectLinkProof(Parties parties, std::function<std::string()> freshNonce = {});

  Outcome read(std::string_view message);

 private:
  const Parties parties_;
  const std::function<std::string()> freshNonce_;
  // The nonce of the last challenge answered, until the phone's proof takes it.
  std::optional<std::string> macNonce_;
};

}  // namespace quillane
