// The whole path of one phone envelope inside the daemon (both rate limits, the registry check
// against its file, opening, the policy read from its file, the dispatch of a PING and the
// sealing of its PONG) beside the floor it cannot go below: one Ed25519 verification, one
// signature and two ChaCha20-Poly1305 operations of the same sizes. The third benchmark runs
// both in alternating batches and reports path time over floor time as "ratio", so that load on
// the machine weighs on both alike.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_phone_session.h"
#include "core/coordinator/mac_companion_coordinator.h"
#include "core/security/capability_authorization_store.h"
#include "core/security/explicit_approval_queue.h"
#include "core/security/paired_device_registry.h"
#include "core/security/sanitized_audit_logger.h"
#include "core/security/single_use_pairing_manager.h"
#include "core/security/sliding_window_rate_limiter.h"
#include "shared/crypto/crypto_primitives.h"
#include "shared/crypto/crypto_utilities.h"
#include "shared/crypto/e2ee_session_context.h"
#include "shared/crypto/secure_random.h"
#include "shared/text/uuid.h"
#include "test_support/daemon_security_core.h"

namespace quillane {
namespace {

// Request times advance by this much per envelope, so that the daemon's limits (6000 envelopes
// and 1200 frames per 60 s) are never reached while their windows stay full.
constexpr double kEnvelopeSpacingSeconds = 0.06;
// A session lives 900 s; a new one is opened well before that.
constexpr double kSessionRenewSeconds = 600;
constexpr std::size_t kBatch = 256;

// A daemon with its stores in a fresh folder, one paired phone and its session.
class EnvelopePathRig {
 public:
  EnvelopePathRig()
      : folder_(makeFolder()),
        phone_("phone-" + Uuid::random().lowerText(), "Bench Phone", PeerRole::iphoneClient,
               Ed25519PrivateKey::generate(), X25519PrivateKey::generate(), now_) {
    auto registry = std::make_shared<PairedDeviceRegistry>(folder_ / "paired-devices.json");
    auto capabilities = std::make_shared<CapabilityAuthorizationStore>(
        CapabilityAuthorizationPolicy{.desktopCaptureAuthorized = true, .updatedAt = now_},
        folder_ / "capabilities.json");
    // A stored policy, as the daemon has once the owner set one.
    capabilities->updatePolicy({.desktopCaptureAuthorized = true}, nullptr, "owner", now_);
    registry->registerPairedDevice(phone_.publicIdentity());
    auto services = daemonSecurityCore(
        folder_,
        DeviceKeyPairMaterial("host-" + Uuid::random().lowerText(), "Bench Mac",
                              PeerRole::macCompanion, Ed25519PrivateKey::generate(),
                              X25519PrivateKey::generate(), now_),
        registry, capabilities);
    coordinator_ = coordinatorOver(std::move(services));
    openSession();
  }

  ~EnvelopePathRig() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // Seals the next `count` pings on the phone, at successive request times.
  void prepare(std::size_t count) {
    pending_.clear();
    // A new session supersedes the old one, so a batch is sealed within one session.
    if (now_ + kEnvelopeSpacingSeconds * static_cast<double>(count) - sessionOpenedAt_ >
        kSessionRenewSeconds) {
      openSession();
    }
    for (std::size_t i = 0; i < count; ++i) {
      now_ = now_ + kEnvelopeSpacingSeconds;
      pending_.push_back(
          {phoneSession_->sealPayload({.type = ApplicationPayloadType::ping}, "chan-bench", now_),
           now_});
    }
  }

  // Hands every prepared envelope to the daemon; the sealed PONGs are kept.
  void runPrepared() {
    for (const auto& [envelope, at] : pending_) {
      auto replies = coordinator_->handleEncryptedEnvelope(envelope, true, false, at);
      benchmark::DoNotOptimize(replies);
      lastReplies_ = std::move(replies);
    }
  }

  const EncryptedSessionEnvelope& samplePing() const { return pending_.front().envelope; }
  const EncryptedSessionEnvelope& samplePong() const { return lastReplies_.at(0); }

 private:
  struct Prepared {
    EncryptedSessionEnvelope envelope;
    Date at;
  };

  static std::filesystem::path makeFolder() {
    auto folder =
        std::filesystem::temp_directory_path() / ("quillane-bench-" + Uuid::random().lowerText());
    std::filesystem::create_directories(folder);
    return folder;
  }

  void openSession() {
    phoneSession_ = openBenchPhoneSession(*coordinator_, phone_, now_);
    sessionOpenedAt_ = now_;
  }

  std::filesystem::path folder_;
  Date now_ = Date::fromSecondsSince1970(1'780'000'000);
  Date sessionOpenedAt_;
  DeviceKeyPairMaterial phone_;
  std::shared_ptr<MacCompanionCoordinator> coordinator_;
  std::shared_ptr<E2EESessionContext> phoneSession_;
  std::vector<Prepared> pending_;
  std::vector<EncryptedSessionEnvelope> lastReplies_;
};

// The cryptographic work of one envelope and its reply, at the sizes they really have.
class CryptoFloor {
 public:
  CryptoFloor(const EncryptedSessionEnvelope& ping, const EncryptedSessionEnvelope& pong)
      : signingKey_(Ed25519PrivateKey::generate()),
        verifyKey_(signingKey_.publicKey()),
        key_(secureRandomBytes(32)),
        nonce_(secureRandomBytes(12)) {
    const Bytes pingText = secureRandomBytes(base64Decode(ping.ciphertextBase64)->size());
    pongText_ = secureRandomBytes(base64Decode(pong.ciphertextBase64)->size());
    pingAad_ = *ping.authenticatedAdditionalData();
    pongAad_ = *pong.authenticatedAdditionalData();
    sealedPing_ = chaChaPolySeal(key_, nonce_, pingText, pingAad_);
    pingSigned_ = signedBytes(pingAad_, sealedPing_);
    pingSignature_ = signingKey_.sign(pingSigned_);
    pongSigned_ = signedBytes(pongAad_, chaChaPolySeal(key_, nonce_, pongText_, pongAad_));
  }

  void runOnce() {
    if (!verifyKey_.isValidSignature(pingSignature_, pingSigned_)) {
      throw std::runtime_error("floor signature did not verify");
    }
    auto opened = chaChaPolyOpen(key_, nonce_, sealedPing_.ciphertext, sealedPing_.tag, pingAad_);
    benchmark::DoNotOptimize(opened);
    auto sealed = chaChaPolySeal(key_, nonce_, pongText_, pongAad_);
    benchmark::DoNotOptimize(sealed);
    auto signature = signingKey_.sign(pongSigned_);
    benchmark::DoNotOptimize(signature);
  }

 private:
  Bytes signedBytes(const Bytes& aad, const ChaChaPolySealed& sealed) const {
    Bytes out = aad;
    out.insert(out.end(), nonce_.begin(), nonce_.end());
    out.insert(out.end(), sealed.ciphertext.begin(), sealed.ciphertext.end());
    out.insert(out.end(), sealed.tag.begin(), sealed.tag.end());
    return out;
  }

  Ed25519PrivateKey signingKey_;
  Ed25519PublicKey verifyKey_;
  Bytes key_;
  Bytes nonce_;
  Bytes pongText_;
  Bytes pingAad_;
  Bytes pongAad_;
  ChaChaPolySealed sealedPing_;
  Bytes pingSigned_;
  Bytes pingSignature_;
  Bytes pongSigned_;
};

void BM_EnvelopePath(benchmark::State& state) {
  EnvelopePathRig rig;
  for (auto _ : state) {
    state.PauseTiming();
    rig.prepare(kBatch);
    state.ResumeTiming();
    rig.runPrepared();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kBatch));
}
BENCHMARK(BM_EnvelopePath)->Unit(benchmark::kMicrosecond);

void BM_CryptoFloor(benchmark::State& state) {
  EnvelopePathRig rig;
  rig.prepare(1);
  rig.runPrepared();
  CryptoFloor floor(rig.samplePing(), rig.samplePong());
  for (auto _ : state) {
    for (std::size_t i = 0; i < kBatch; ++i) floor.runOnce();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kBatch));
}
BENCHMARK(BM_CryptoFloor)->Unit(benchmark::kMicrosecond);

// Alternating batches of both; "ratio" is the path's time over the floor's time.
void BM_EnvelopePathOverCryptoFloor(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  EnvelopePathRig rig;
  rig.prepare(1);
  rig.runPrepared();
  CryptoFloor floor(rig.samplePing(), rig.samplePong());
  Clock::duration pathTime{};
  Clock::duration floorTime{};
  for (auto _ : state) {
    rig.prepare(kBatch);
    const auto pathStart = Clock::now();
    rig.runPrepared();
    const auto floorStart = Clock::now();
    for (std::size_t i = 0; i < kBatch; ++i) floor.runOnce();
    const auto end = Clock::now();
    pathTime += floorStart - pathStart;
    floorTime += end - floorStart;
  }
  const double envelopes = static_cast<double>(state.iterations() * kBatch);
  state.counters["path_us"] =
      std::chrono::duration<double, std::micro>(pathTime).count() / envelopes;
  state.counters["floor_us"] =
      std::chrono::duration<double, std::micro>(floorTime).count() / envelopes;
  state.counters["ratio"] =
      static_cast<double>(pathTime.count()) / static_cast<double>(floorTime.count());
}
BENCHMARK(BM_EnvelopePathOverCryptoFloor)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillane
