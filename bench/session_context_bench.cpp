// What one session message costs: sealing and opening a PING and a file piece of 256 KiB,
// beside the floor of the primitives every message needs (one Ed25519 signature and its
// verification, and two ChaCha20-Poly1305 seals of a PING-sized message). Sealing and opening a
// PING should cost at most 1.3 times that floor.

#include <benchmark/benchmark.h>

#include <memory>

#include "shared/crypto/e2ee_session_context.h"
#include "shared/crypto/secure_random.h"
#include "shared/json/json_coding.h"

namespace quillane {
namespace {

const Date kIssuedAt = Date::fromSecondsSince1970(1'760'000'000);

DeviceKeyPairMaterial benchIdentity(const char* id, PeerRole role) {
  return DeviceKeyPairMaterial(id, id, role, Ed25519PrivateKey::generate(),
                               X25519PrivateKey::generate(), kIssuedAt);
}

struct BenchSession {
  std::unique_ptr<E2EESessionContext> phone;
  std::unique_ptr<E2EESessionContext> mac;
};

BenchSession benchSession() {
  auto phone = benchIdentity("PHONE-1", PeerRole::iphoneClient);
  auto mac = benchIdentity("MAC-1", PeerRole::macCompanion);
  auto phoneEphemeral = X25519PrivateKey::generate();
  auto macEphemeral = X25519PrivateKey::generate();
  const auto clientNonce = base64Encode(secureRandomBytes(16));
  const auto hostNonce = base64Encode(secureRandomBytes(16));
  const std::string sessionId = "sess-0b5e0c7a-51d3-4c47-9a77-6f8f3c1d2e4b";
  BenchSession session;
  session.mac = std::make_unique<E2EESessionContext>(
      sessionId, mac, phone.publicIdentity(), macEphemeral,
      base64Encode(phoneEphemeral.publicKey().raw()), clientNonce, hostNonce, std::nullopt,
      kIssuedAt, kIssuedAt + 900);
  session.phone = std::make_unique<E2EESessionContext>(
      sessionId, phone, mac.publicIdentity(), phoneEphemeral,
      base64Encode(macEphemeral.publicKey().raw()), clientNonce, hostNonce,
      session.mac->transcriptHashHex(), kIssuedAt, kIssuedAt + 900);
  return session;
}

void sealAndOpen(benchmark::State& state, const RemoteApplicationPayload& payload) {
  auto session = benchSession();
  const Date now = kIssuedAt + 10;
  for (auto _ : state) {
    auto envelope = session.phone->sealPayload(payload, "ql-chan-bench", now);
    benchmark::DoNotOptimize(session.mac->openEnvelope(envelope, now));
  }
}

void BM_SessionSealOpenPing(benchmark::State& state) {
  RemoteApplicationPayload ping;
  ping.type = ApplicationPayloadType::ping;
  sealAndOpen(state, ping);
}
BENCHMARK(BM_SessionSealOpenPing);

void BM_SessionSealOpenFileChunk256KiB(benchmark::State& state) {
  RemoteApplicationPayload piece;
  piece.type = ApplicationPayloadType::fileTransferChunk;
  const Bytes data = secureRandomBytes(FileTransferChunk::maxChunkBytes);
  piece.fileChunk = FileTransferChunk::make("2B0C8F0E-9C7A-4D2B-8E61-3F5A9D1C7B42", "photo.heic",
                                            "image/heic", 4 * FileTransferChunk::maxChunkBytes, 1,
                                            4, data, std::nullopt, std::nullopt);
  sealAndOpen(state, piece);
  state.SetBytesProcessed(state.iterations() * FileTransferChunk::maxChunkBytes);
}
BENCHMARK(BM_SessionSealOpenFileChunk256KiB);

// The floor: what any signed and encrypted PING must spend on primitives alone.
void BM_PrimitiveFloorPing(benchmark::State& state) {
  RemoteApplicationPayload ping;
  ping.type = ApplicationPayloadType::ping;
  const std::string plaintext = encodeJsonText(ping, DateForm::wireMillis);
  const Bytes aad = toBytes(
      "sess-0b5e0c7a-51d3-4c47-9a77-6f8f3c1d2e4b|ql-chan-bench|PHONE-1|C2H|1|1760000010000");
  const Bytes key = secureRandomBytes(32);
  const Bytes nonce = secureRandomBytes(12);
  const auto signingKey = Ed25519PrivateKey::generate();
  const auto verifyingKey = signingKey.publicKey();
  for (auto _ : state) {
    auto first = chaChaPolySeal(key, nonce, asBytes(plaintext), aad);
    auto second = chaChaPolySeal(key, nonce, asBytes(plaintext), aad);
    Bytes signature = signingKey.sign(aad);
    bool valid = verifyingKey.isValidSignature(signature, aad);
    if (!valid) state.SkipWithError("signature did not verify");
    benchmark::DoNotOptimize(first);
    benchmark::DoNotOptimize(second);
  }
}
BENCHMARK(BM_PrimitiveFloorPing);

}  // namespace
}  // namespace quillane
