#pragma once
// What the fuzz targets of the daemon's own inputs share: a coordinator over the real security
// core with every store in memory, a private scratch folder, and a loopback TCP exchange with a
// bounded wait.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/coordinator/companion_wiring.h"
#include "core/coordinator/mac_companion_coordinator.h"
#include "core/security/capability_authorization_store.h"
#include "core/security/explicit_approval_queue.h"
#include "core/security/paired_device_registry.h"
#include "core/security/sanitized_audit_logger.h"
#include "core/security/single_use_pairing_manager.h"
#include "core/security/sliding_window_rate_limiter.h"
#include "shared/crypto/crypto_primitives.h"
#include "shared/crypto/device_key_pair_material.h"

namespace quillane::fuzz {

// Built once per process; its limits are wide so that inputs are judged, not counted.
inline std::shared_ptr<MacCompanionCoordinator> inMemoryCoordinator() {
  static const std::shared_ptr<MacCompanionCoordinator> coordinator = [] {
    const Date now = Date::now();
    CompanionCoordinatorServices services{
        .hostIdentity =
            DeviceKeyPairMaterial("host-fuzz", "Fuzz Mac", PeerRole::macCompanion,
                                  Ed25519PrivateKey::generate(), X25519PrivateKey::generate(), now),
        .pairingManager = std::make_shared<SingleUsePairingManager>(3, std::nullopt),
        .deviceRegistry = std::make_shared<PairedDeviceRegistry>(),
        .capabilityStore = std::make_shared<CapabilityAuthorizationStore>(
            CapabilityAuthorizationPolicy{.desktopCaptureAuthorized = true, .updatedAt = now}),
        .authRateLimiter = std::make_shared<SlidingWindowRateLimiter>(1'000'000'000, 1),
        .frameRateLimiter = std::make_shared<SlidingWindowRateLimiter>(1'000'000'000, 1),
        .streamRateLimiter = std::make_shared<SlidingWindowRateLimiter>(1'000'000'000, 1),
        .approvalQueue = std::make_shared<ExplicitApprovalQueue>(),
        .auditLogger = std::make_shared<SanitizedAuditLogger>(),
    };
    return CompanionWiring::build(std::move(services)).coordinator;
  }();
  return coordinator;
}

// A folder of this process's own under the system's temporary folder, made once.
inline const std::filesystem::path& scratchFolder() {
  static const std::filesystem::path folder = [] {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quillane-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return std::filesystem::path(pattern);
  }();
  return folder;
}

// Sends `bytes` to 127.0.0.1:`port`, ends the sending side and returns what comes back until
// the peer closes (or two seconds pass without a byte).
inline std::string exchangeOverLoopback(std::uint16_t port, std::string_view bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  timeval wait{.tv_sec = 2, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string received;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return received;
}

}  // namespace quillane::fuzz
