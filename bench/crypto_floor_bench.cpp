// The cost floor of the primitives every session and pairing step stands on: one Ed25519
// signature and verification, one X25519 agreement, and ChaCha20-Poly1305 sealing of a small
// and a large message.

#include <benchmark/benchmark.h>

#include "shared/crypto/crypto_primitives.h"
#include "shared/crypto/secure_random.h"

namespace quillane {
namespace {

const Bytes kSignedMessage = toBytes(
    "quillane-hello-1|PHONE-1|AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=|AAAAAAAAAAAAAAAAAAAAAA=="
    "|"
    "1700000000000");

void BM_Ed25519Sign(benchmark::State& state) {
  Ed25519PrivateKey key = Ed25519PrivateKey::generate();
  for (auto _ : state) benchmark::DoNotOptimize(key.sign(kSignedMessage));
}
BENCHMARK(BM_Ed25519Sign);

void BM_Ed25519Verify(benchmark::State& state) {
  Ed25519PrivateKey key = Ed25519PrivateKey::generate();
  Ed25519PublicKey publicKey = key.publicKey();
  Bytes signature = key.sign(kSignedMessage);
  for (auto _ : state) {
    bool valid = publicKey.isValidSignature(signature, kSignedMessage);
    if (!valid) state.SkipWithError("signature did not verify");
    benchmark::DoNotOptimize(valid);
  }
}
BENCHMARK(BM_Ed25519Verify);

void BM_X25519Agreement(benchmark::State& state) {
  X25519PrivateKey mine = X25519PrivateKey::generate();
  X25519PublicKey peer = X25519PrivateKey::generate().publicKey();
  for (auto _ : state) benchmark::DoNotOptimize(mine.sharedSecret(peer));
}
BENCHMARK(BM_X25519Agreement);

void BM_ChaChaPolySeal(benchmark::State& state) {
  Bytes key = secureRandomBytes(32);
  Bytes nonce = secureRandomBytes(12);
  Bytes plaintext = secureRandomBytes(static_cast<std::size_t>(state.range(0)));
  Bytes aad = toBytes("sess-1|ch-1|PHONE-1|C2H|7|1700000000000");
  for (auto _ : state) benchmark::DoNotOptimize(chaChaPolySeal(key, nonce, plaintext, aad));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ChaChaPolySeal)->Arg(1024)->Arg(256 * 1024);

}  // namespace
}  // namespace quillane
