// A 100 MB file from the phone in 400 pieces through the daemon in-process: each piece's
// envelope checked and opened by the coordinator, the piece checked, written and hashed by the
// file receiver, the file finished and saved, each answer sealed. Beside it, the work those same
// pieces cannot avoid: opening their envelopes, decoding their base64, writing the bytes and
// hashing them. BM_FileReceiveOverFloor runs both alternately and reports "ratio".

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_phone_session.h"
#include "core/coordinator/mac_companion_coordinator.h"
#include "core/files/downloads_file_receiver.h"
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
#include "shared/records/file_transfer_plan.h"
#include "shared/text/uuid.h"
#include "test_support/daemon_security_core.h"

namespace quillane {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFileBytes = FileTransferChunk::maxFileBytes;  // 100 MB, 400 pieces
// Request times advance by this much per piece, within the daemon's frame limits.
constexpr double kPieceSpacingSeconds = 0.06;
constexpr double kSessionRenewSeconds = 600;
constexpr const char* kChannel = "chan-bench";

struct Prepared {
  EncryptedSessionEnvelope envelope;
  Date at;
};

// A daemon over stores in a fresh folder with the real file receiver, one paired phone with a
// session, and a second, standalone pair of session ends for the floor.
class FileReceiveRig {
 public:
  FileReceiveRig()
      : folder_(fs::temp_directory_path() / ("quillane-bench-" + Uuid::random().lowerText())),
        phone_("phone-" + Uuid::random().lowerText(), "Bench Phone", PeerRole::iphoneClient,
               Ed25519PrivateKey::generate(), X25519PrivateKey::generate(), now_),
        host_("host-" + Uuid::random().lowerText(), "Bench Mac", PeerRole::macCompanion,
              Ed25519PrivateKey::generate(), X25519PrivateKey::generate(), now_),
        file_(secureRandomBytes(kFileBytes)) {
    fs::create_directories(folder_);
    auto registry = std::make_shared<PairedDeviceRegistry>(folder_ / "paired-devices.json");
    auto capabilities = std::make_shared<CapabilityAuthorizationStore>(
        CapabilityAuthorizationPolicy{.updatedAt = now_}, folder_ / "capabilities.json");
    capabilities->updatePolicy({.desktopInputAuthorized = true}, nullptr, "owner", now_);
    registry->registerPairedDevice(phone_.publicIdentity());
    auto services = daemonSecurityCore(folder_, host_, registry, capabilities);
    coordinator_ = coordinatorOver(std::move(services));
    coordinator_->setFileReceiver(DownloadsFileReceiver::make(
        {.downloadsDirectory = folder_ / "Downloads", .homeDirectory = folder_}));
    openSessions();
  }

  ~FileReceiveRig() {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  // Seals the whole file's pieces under a new transfer id, for the daemon and for the floor.
  void prepare() {
    if (now_ - sessionOpenedAt_ + 2 * kPieceSpacingSeconds * 400 > kSessionRenewSeconds) {
      openSessions();
    }
    const FileTransferPlan plan(file_, "bench.bin", std::nullopt,
                                "BENCH-" + std::to_string(++transfers_), false);
    forDaemon_.clear();
    forFloor_.clear();
    for (std::int64_t i = 0; i < plan.chunkCount(); ++i) {
      RemoteApplicationPayload piece{.type = ApplicationPayloadType::fileTransferChunk};
      piece.fileChunk = plan.chunk(i);
      now_ = now_ + kPieceSpacingSeconds;
      forDaemon_.push_back({phoneSession_->sealPayload(piece, kChannel, now_), now_});
      forFloor_.push_back({floorPhone_->sealPayload(piece, kChannel, now_), now_});
    }
  }

  // Hands every piece to the daemon; false unless the file was saved whole.
  bool runDaemon() {
    std::vector<EncryptedSessionEnvelope> replies;
    // A dry run skips only the console lock check, which has no probe here.
    for (const auto& [envelope, at] : forDaemon_) {
      replies = coordinator_->handleEncryptedEnvelope(envelope, true, true, at);
    }
    return replies.size() == 1;
  }

  // Opens, decodes, writes and hashes the same pieces.
  std::string runFloor() {
    const fs::path path = folder_ / "floor.bin";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Sha256Hasher hasher;
    for (const auto& [envelope, at] : forFloor_) {
      const RemoteApplicationPayload payload = floorHost_->openEnvelope(envelope, at);
      const auto data = base64Decode(payload.fileChunk->dataBase64);
      if (::write(fd, data->data(), data->size()) != static_cast<ssize_t>(data->size())) break;
      hasher.update(*data);
    }
    ::close(fd);
    return hexEncode(hasher.finish());
  }

  // Removes the saved files, so that every round saves under the same name.
  void clearSaved() {
    std::error_code ignored;
    fs::remove(folder_ / "Downloads/Farview Quillane/bench.bin", ignored);
    fs::remove(folder_ / "floor.bin", ignored);
  }

  bool savedWhole() const {
    std::error_code error;
    return fs::file_size(folder_ / "Downloads/Farview Quillane/bench.bin", error) == kFileBytes;
  }

 private:
  void openSessions() {
    phoneSession_ = openBenchPhoneSession(*coordinator_, phone_, now_);

    // The floor's two ends, made directly from the same kind of keys and nonces.
    const X25519PrivateKey phoneEphemeral = X25519PrivateKey::generate();
    const X25519PrivateKey hostEphemeral = X25519PrivateKey::generate();
    const std::string clientNonce = CryptoUtilities::randomNonceBase64(16);
    const std::string hostNonce = CryptoUtilities::randomNonceBase64(16);
    const std::string sessionId = Uuid::random().upperText();
    floorPhone_ = std::make_shared<E2EESessionContext>(
        sessionId, phone_, host_.publicIdentity(), phoneEphemeral,
        base64Encode(ByteView(hostEphemeral.publicKey().raw())), clientNonce, hostNonce,
        std::nullopt, now_, now_ + 900);
    floorHost_ = std::make_shared<E2EESessionContext>(
        sessionId, host_, phone_.publicIdentity(), hostEphemeral,
        base64Encode(ByteView(phoneEphemeral.publicKey().raw())), clientNonce, hostNonce,
        std::nullopt, now_, now_ + 900);
    sessionOpenedAt_ = now_;
  }

  fs::path folder_;
  Date now_ = Date::fromSecondsSince1970(1'780'000'000);
  Date sessionOpenedAt_;
  DeviceKeyPairMaterial phone_;
  DeviceKeyPairMaterial host_;
  Bytes file_;
  std::shared_ptr<MacCompanionCoordinator> coordinator_;
  std::shared_ptr<E2EESessionContext> phoneSession_;
  std::shared_ptr<E2EESessionContext> floorPhone_;
  std::shared_ptr<E2EESessionContext> floorHost_;
  std::vector<Prepared> forDaemon_;
  std::vector<Prepared> forFloor_;
  int transfers_ = 0;
};

void BM_FileReceive100MB(benchmark::State& state) {
  FileReceiveRig rig;
  for (auto _ : state) {
    state.PauseTiming();
    rig.clearSaved();
    rig.prepare();
    state.ResumeTiming();
    if (!rig.runDaemon() || !rig.savedWhole()) state.SkipWithError("the file was not saved");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFileBytes));
}
BENCHMARK(BM_FileReceive100MB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FileReceive100MBFloor(benchmark::State& state) {
  FileReceiveRig rig;
  for (auto _ : state) {
    state.PauseTiming();
    rig.clearSaved();
    rig.prepare();
    state.ResumeTiming();
    benchmark::DoNotOptimize(rig.runFloor());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFileBytes));
}
BENCHMARK(BM_FileReceive100MBFloor)->Unit(benchmark::kMillisecond)->Iterations(3);

// Both in alternation on the same pieces' sizes; "ratio" is the daemon's time over the floor's.
void BM_FileReceiveOverFloor(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  FileReceiveRig rig;
  Clock::duration daemonTime{};
  Clock::duration floorTime{};
  for (auto _ : state) {
    rig.clearSaved();
    rig.prepare();
    const auto daemonStart = Clock::now();
    const bool saved = rig.runDaemon();
    const auto floorStart = Clock::now();
    benchmark::DoNotOptimize(rig.runFloor());
    const auto end = Clock::now();
    if (!saved || !rig.savedWhole()) state.SkipWithError("the file was not saved");
    daemonTime += floorStart - daemonStart;
    floorTime += end - floorStart;
  }
  const double rounds = static_cast<double>(state.iterations());
  state.counters["daemon_ms"] =
      std::chrono::duration<double, std::milli>(daemonTime).count() / rounds;
  state.counters["floor_ms"] =
      std::chrono::duration<double, std::milli>(floorTime).count() / rounds;
  state.counters["ratio"] =
      static_cast<double>(daemonTime.count()) / static_cast<double>(floorTime.count());
}
BENCHMARK(BM_FileReceiveOverFloor)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace quillane
