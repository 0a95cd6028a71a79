// What a large message costs end to end against what its cryptography and encodings cannot
// avoid. One round: the phone seals a payload carrying `size` bytes (a file piece of 256 KiB or a
// video sample of 1.4 MB), the envelope goes over the wire as JSON text, the daemon parses and
// opens it and takes the bytes out; the daemon seals the same payload as its reply, and the phone
// does the same with it. The floor of one round: for each direction, base64 of the data, one
// ChaCha20-Poly1305 seal and open of the plaintext's size, one Ed25519 signature and its check
// over exactly the signed bytes, and base64 of the ciphertext both ways. Target: the round costs
// at most twice its floor.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <span>
#include <stdexcept>

#include "platform/large_buffer_allocation.h"
#include "shared/crypto/e2ee_session_context.h"
#include "shared/crypto/secure_random.h"
#include "shared/json/json_coding.h"
#include "shared/records/encrypted_session_envelope.h"
#include "shared/records/remote_application_payload.h"
#include "shared/text/large_buffer_pool.h"

namespace quillane {
namespace {

const Date kIssuedAt = Date::fromSecondsSince1970(1'760'000'000);
constexpr std::int64_t kFilePiece = 256 * 1024;
constexpr std::int64_t kVideoSample = 1'400'000;
constexpr std::string_view kChannel = "qlc-0123456789abcdef0123456789abcdef";

// The benchmark process allocates as the daemon does (its `main` makes the same call).
const bool kAllocatorAsInTheDaemon = [] {
  setUpAllocatorForDaemon();
  return true;
}();

DeviceKeyPairMaterial benchIdentity(const char* id, PeerRole role) {
  return DeviceKeyPairMaterial(id, id, role, Ed25519PrivateKey::generate(),
                               X25519PrivateKey::generate(), kIssuedAt);
}

// A file piece at the file-transfer size, a video sample at any other size.
RemoteApplicationPayload payloadCarrying(std::int64_t size) {
  const Bytes data = secureRandomBytes(static_cast<std::size_t>(size));
  if (size == kFilePiece) {
    return RemoteApplicationPayload{
        .type = ApplicationPayloadType::fileTransferChunk,
        .fileChunk = FileTransferChunk::make("2B0C8F0E-9C7A-4D2B-8E61-3F5A9D1C7B42", "photo.heic",
                                             "image/heic", 4 * kFilePiece, 1, 4, data, std::nullopt,
                                             std::nullopt)};
  }
  RemoteApplicationPayload payload{.type = ApplicationPayloadType::desktopStreamData};
  payload.desktopStream = DesktopStreamFrame{
      .streamId = "video-0b5e0c7a-51d3-4c47-9a77-6f8f3c1d2e4b",
      .width = 2560,
      .height = 1600,
      .frameSequence = 912,
      .isKeyframe = true,
      .presentationMillis = 30'400,
      .sampleBase64 = base64Encode(data),
  };
  return payload;
}

std::size_t carriedBytes(const RemoteApplicationPayload& payload) {
  if (payload.fileChunk) return payload.fileChunk->data()->size();
  return payload.desktopStream->sample()->size();
}

class LargePayloadRound {
 public:
  explicit LargePayloadRound(std::int64_t size) : payload_(payloadCarrying(size)) {
    auto phone = benchIdentity("PHONE-1", PeerRole::iphoneClient);
    auto mac = benchIdentity("MAC-1", PeerRole::macCompanion);
    auto phoneEphemeral = X25519PrivateKey::generate();
    auto macEphemeral = X25519PrivateKey::generate();
    const auto clientNonce = base64Encode(secureRandomBytes(16));
    const auto hostNonce = base64Encode(secureRandomBytes(16));
    const std::string sessionId = "sess-0b5e0c7a-51d3-4c47-9a77-6f8f3c1d2e4b";
    // Long enough for any run; the clock does not move.
    mac_ = std::make_unique<E2EESessionContext>(
        sessionId, mac, phone.publicIdentity(), macEphemeral,
        base64Encode(phoneEphemeral.publicKey().raw()), clientNonce, hostNonce, std::nullopt,
        kIssuedAt, kIssuedAt + 86400);
    phone_ = std::make_unique<E2EESessionContext>(
        sessionId, phone, mac.publicIdentity(), phoneEphemeral,
        base64Encode(macEphemeral.publicKey().raw()), clientNonce, hostNonce,
        mac_->transcriptHashHex(), kIssuedAt, kIssuedAt + 86400);
  }

  // One round trip; returns the bytes the phone got back. Each side spends its buffers as the
  // daemon does: the link gives a packet's text back once written, the connector the envelope's
  // ciphertext text once the packet is written, the push path a frame's sample text once sealed.
  std::size_t runOnce() {
    RemoteApplicationPayload atDaemon = carry(*phone_, *mac_, payload_);
    benchmark::DoNotOptimize(carriedBytes(atDaemon));
    RemoteApplicationPayload atPhone = carry(*mac_, *phone_, atDaemon);
    spend(atDaemon);
    const std::size_t carried = carriedBytes(atPhone);
    spend(atPhone);
    return carried;
  }

  // A sealed envelope of the payload, for sizing the floor.
  EncryptedSessionEnvelope sample() { return phone_->sealPayload(payload_, kChannel, now_); }
  const RemoteApplicationPayload& payload() const { return payload_; }

 private:
  // `payload` sealed by `from`, over the wire as JSON text, opened by `to`.
  RemoteApplicationPayload carry(E2EESessionContext& from, E2EESessionContext& to,
                                 const RemoteApplicationPayload& payload) {
    EncryptedSessionEnvelope sealed = from.sealPayload(payload, kChannel, now_);
    std::string wire = encodeJsonText(sealed, DateForm::wireMillis);
    sharedLargeTextPool().giveBack(std::move(sealed.ciphertextBase64));
    RemoteApplicationPayload opened =
        to.openEnvelope(decodeJsonText<EncryptedSessionEnvelope>(wire, DateForm::wireMillis), now_);
    sharedLargeTextPool().giveBack(std::move(wire));
    return opened;
  }

  static void spend(RemoteApplicationPayload& payload) {
    if (payload.desktopStream && payload.desktopStream->sampleBase64) {
      sharedLargeTextPool().giveBack(std::move(*payload.desktopStream->sampleBase64));
    }
  }

  RemoteApplicationPayload payload_;
  std::unique_ptr<E2EESessionContext> phone_;
  std::unique_ptr<E2EESessionContext> mac_;
  Date now_ = kIssuedAt + 10;
};

// The primitives of one round at the sizes the round really has. Their outputs go into buffers
// made once: making and dropping buffers is not what the primitives cost, and how much it costs
// depends on the allocator's settings, which would move the floor instead of the round.
class LargePayloadFloor {
 public:
  explicit LargePayloadFloor(LargePayloadRound& round)
      : signingKey_(Ed25519PrivateKey::generate()),
        verifyKey_(signingKey_.publicKey()),
        key_(secureRandomBytes(32)),
        nonce_(secureRandomBytes(12)) {
    const EncryptedSessionEnvelope envelope = round.sample();
    data_ = secureRandomBytes(carriedBytes(round.payload()));
    plaintext_ = secureRandomBytes(base64Decode(envelope.ciphertextBase64)->size());
    aad_ = *envelope.authenticatedAdditionalData();
    opened_.resize(plaintext_.size());
  }

  void runOnce() {
    for (int direction = 0; direction < 2; ++direction) {
      // Sender: the data's text, the cipher straight into the signed bytes, the signature, the
      // ciphertext's text.
      base64EncodeTo(data_, dataText_);
      benchmark::DoNotOptimize(dataText_.data());
      signedBytes_.assign(aad_.begin(), aad_.end());
      signedBytes_.insert(signedBytes_.end(), nonce_.begin(), nonce_.end());
      const std::size_t cipherStart = signedBytes_.size();
      signedBytes_.resize(cipherStart + plaintext_.size() + 16);
      const std::span<std::uint8_t> ciphertext(signedBytes_.data() + cipherStart,
                                               plaintext_.size());
      const auto tag = chaChaPolySealInto(key_, nonce_, plaintext_, aad_, ciphertext);
      std::copy(tag.begin(), tag.end(), ciphertext.end());
      const Bytes signature = signingKey_.sign(signedBytes_);
      base64EncodeTo(ciphertext, cipherText_);
      // Receiver: the ciphertext's bytes, the check, the cipher, the data's bytes.
      received_.clear();
      if (!base64DecodeAppend(cipherText_, received_) ||
          !verifyKey_.isValidSignature(signature, signedBytes_) ||
          !chaChaPolyOpenInto(key_, nonce_, received_, tag, aad_, opened_)) {
        throw std::runtime_error("the floor's message did not open");
      }
      benchmark::DoNotOptimize(opened_.data());
      dataOut_.clear();
      base64DecodeAppend(dataText_, dataOut_);
      benchmark::DoNotOptimize(dataOut_.data());
    }
  }

 private:
  Ed25519PrivateKey signingKey_;
  Ed25519PublicKey verifyKey_;
  Bytes key_;
  Bytes nonce_;
  Bytes data_;
  Bytes plaintext_;
  Bytes aad_;
  std::string dataText_;
  Bytes signedBytes_;
  std::string cipherText_;
  Bytes received_;
  Bytes opened_;
  Bytes dataOut_;
};

void BM_LargePayload(benchmark::State& state) {
  LargePayloadRound round(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(round.runOnce());
  state.SetBytesProcessed(state.iterations() * 2 * state.range(0));
}
BENCHMARK(BM_LargePayload)->Arg(kFilePiece)->Arg(kVideoSample)->Unit(benchmark::kMillisecond);

void BM_LargePayloadFloor(benchmark::State& state) {
  LargePayloadRound round(state.range(0));
  LargePayloadFloor floor(round);
  for (auto _ : state) floor.runOnce();
  state.SetBytesProcessed(state.iterations() * 2 * state.range(0));
}
BENCHMARK(BM_LargePayloadFloor)->Arg(kFilePiece)->Arg(kVideoSample)->Unit(benchmark::kMillisecond);

// Rounds and floors alternating; "ratio" is the round's time over the floor's time.
void BM_LargePayloadOverFloor(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  LargePayloadRound round(state.range(0));
  LargePayloadFloor floor(round);
  Clock::duration roundTime{};
  Clock::duration floorTime{};
  for (auto _ : state) {
    const auto roundStart = Clock::now();
    benchmark::DoNotOptimize(round.runOnce());
    const auto floorStart = Clock::now();
    floor.runOnce();
    const auto end = Clock::now();
    roundTime += floorStart - roundStart;
    floorTime += end - floorStart;
  }
  const double rounds = static_cast<double>(state.iterations());
  state.counters["round_ms"] =
      std::chrono::duration<double, std::milli>(roundTime).count() / rounds;
  state.counters["floor_ms"] =
      std::chrono::duration<double, std::milli>(floorTime).count() / rounds;
  state.counters["ratio"] =
      static_cast<double>(roundTime.count()) / static_cast<double>(floorTime.count());
}
BENCHMARK(BM_LargePayloadOverFloor)
    ->Arg(kFilePiece)
    ->Arg(kVideoSample)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillane
