#include "core/transport/direct_link_proof.h"

#include <utility>

#include "shared/crypto/crypto_utilities.h"
#include "shared/lan/lan_direct.h"

namespace quillane {

DirectLinkProof::DirectLinkProof(Parties parties, std::function<std::string()> freshNonce)
    : parties_(std::move(parties)),
      freshNonce_(freshNonce ? std::move(freshNonce) : [] { return LANDirect::freshNonce(); }) {}

DirectLinkProof::Outcome DirectLinkProof::read(std::string_view data) {
  using Message = LANDirect::AuthMessage;
  auto message = Message::parse(data);
  if (!message) return {};
  const auto& [channelId, secretHex, host, phone] = parties_;

  if (message->kind == Message::challenge) {
    if (!message->nonce || message->nonce->size() < LANDirect::minNonceLength) {
      return {.step = Step::end};
    }
    // A repeated challenge replaces the nonce: only the latest answer can be proved over.
    macNonce_ = freshNonce_();
    const Message answer{
        .kind = std::string(Message::macProof),
        .nonce = macNonce_,
        .proof = LANDirect::macProof(secretHex, channelId, host, phone, *message->nonce)};
    return {.step = Step::answer, .answer = answer.encoded()};
  }

  if (message->kind == Message::phoneProof) {
    const auto macNonce = std::exchange(macNonce_, std::nullopt);
    const bool proven =
        macNonce && message->proof &&
        CryptoUtilities::constantTimeEqual(
            *message->proof, LANDirect::phoneProof(secretHex, channelId, host, phone, *macNonce));
    return {.step = proven ? Step::proven : Step::rejected};
  }

  // Any other proof kind, a daemon's proof sent by the phone included.
  return {.step = Step::end};
}

}  // namespace quillane
