#pragma once
// The daemon's end-to-end encrypted sessions, and the handshake's checks that admit a new one:
// a table from session id to E2EESessionContext, guarded by one lock of its own. It knows
// nothing of streams, fronts or audits: the operations that end sessions return their ids, and
// the caller closes their streams once the table's lock is released.
//
//   EncryptedSessionTable sessions(hostIdentity, registry, handshakeLimiter);
//   auto admitted = sessions.admit(hello, 900, now);   // throws the refusal
//   closeStreams(admitted.endedSessionIds, "superseded by a new session");
//   auto live = sessions.liveSession(admitted.accept.sessionId, now);
//
// Expired sessions stay in the table, invisible to every "live" read, until a handshake sweeps
// them or one of the removals ends them; ending a session forces its expiry first, so a holder
// of its context seals and opens nothing more. Held (shared) by the request dispatcher and the
// push router; it holds only the services it was given. Every operation may be called from any
// thread; the lock is held for table work and the contexts' expiry checks only, never while
// calling out. A context's own lock is taken inside the table's, never the reverse.
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shared/crypto/device_key_pair_material.h"
#include "shared/records/session_handshake.h"
#include "shared/text/bytes.h"
#include "shared/text/date.h"

namespace quillane {

class E2EESessionContext;
class PairedDeviceRegistry;
class SlidingWindowRateLimiter;

class EncryptedSessionTable {
 public:
  // A hello further than this from `now`, either way, is refused.
  static constexpr double kHandshakeClockSkewSeconds = 120;

  // `registry` says which phones are paired and their keys; `handshakeLimiter` counts each
  // phone's handshakes ("handshake:" + device id).
  EncryptedSessionTable(DeviceKeyPairMaterial hostIdentity,
                        std::shared_ptr<PairedDeviceRegistry> registry,
                        std::shared_ptr<SlidingWindowRateLimiter> handshakeLimiter);
  EncryptedSessionTable(const EncryptedSessionTable&) = delete;
  EncryptedSessionTable& operator=(const EncryptedSessionTable&) = delete;

  // A session admitted by a handshake.
  struct AdmittedSession {
    SessionHandshakeAccept accept;
    // The phone's device id as the registry holds it.
    std::string phoneDeviceId;
    // The sessions it replaced: the phone's older ones and every expired one. They are out of
    // the table and expired; their streams are the caller's to close.
    std::vector<std::string> endedSessionIds;
  };
  // Checks, in order: that the phone is paired and active, the clock skew (120 s passes), the
  // phone's signature with the key recorded at pairing; then refuses a hello that was already
  // accepted once (SecurityPolicyError::commandForbiddenBySecurityRule) and counts the phone's
  // handshake against its limit; then makes the session and signs the accept. Only then, under
  // the lock, it ends the phone's older sessions and every expired one and stores the new
  // session. Any failure leaves the table as it was.
  AdmittedSession admit(const SessionHandshakeHello& hello, double sessionTTLSeconds, Date now);

  // The phone's sessions, expired or not, in ascending text order.
  std::vector<std::string> sessionIdsOfDevice(const std::string& deviceId) const;
  // Ends each listed session the table holds.
  void endSessions(const std::vector<std::string>& sessionIds);

  // The session under that id, expired or not; null when the table holds none.
  std::shared_ptr<E2EESessionContext> find(const std::string& sessionId) const;
  // The session when the table holds it and it is not expired at `now`; nothing is removed.
  std::shared_ptr<E2EESessionContext> liveSession(const std::string& sessionId, Date now) const;
  // The sessions that are not expired at `now`.
  std::size_t activeSessionCount(Date now) const;
  // The phone's sessions that are not expired at `now`, in ascending text order.
  std::vector<std::string> activeSessionIdsForDevice(const std::string& deviceId, Date now) const;
  // The table's entries, expired ones included.
  std::size_t storedSessionCount() const;
  // The phones holding an entry of the table, expired ones included, each once, in ascending
  // text order.
  std::vector<std::string> deviceIdsWithSessions() const;

  // The bytes the phone signs: the hello label, then the device id, the ephemeral key, the
  // nonce and the timestamp's rounded milliseconds, joined by "|". Absent when the timestamp
  // has no signed 64-bit millisecond form.
  static std::optional<Bytes> canonicalBytesForSessionHello(
      std::string_view clientDeviceId, std::string_view ephemeralClientAgreementPubBase64,
      std::string_view clientNonceBase64, Date timestamp);
  // The bytes the host signs in its accept, likewise. Absent when a date has no millisecond
  // form.
  static std::optional<Bytes> canonicalBytesForSessionAccept(
      std::string_view sessionId, std::string_view hostDeviceId, std::string_view clientDeviceId,
      std::string_view ephemeralHostAgreementPubBase64, std::string_view hostNonceBase64,
      std::string_view transcriptHashHex, Date issuedAt, Date expiresAt);

 private:
  // The phone's session ids in ascending text order: those not expired at `liveAt` when given,
  // else all.
  std::vector<std::string> idsOfDevice(const std::string& deviceId,
                                       std::optional<Date> liveAt) const;
  // Forces each listed session's expiry and removes it; called with the lock held.
  void endSessionsLocked(const std::vector<std::string>& sessionIds);
  // Whether a hello with these signed bytes was accepted before; called with the lock held.
  bool helloAlreadyAcceptedLocked(const std::string& helloDigest) const;
  // Remembers an accepted hello until it can no longer pass the skew check, and forgets those
  // that cannot; called with the lock held.
  void rememberAcceptedHelloLocked(const std::string& helloDigest, Date helloTimestamp, Date now);

  const DeviceKeyPairMaterial hostIdentity_;
  const std::shared_ptr<PairedDeviceRegistry> registry_;
  const std::shared_ptr<SlidingWindowRateLimiter> handshakeLimiter_;

  mutable std::mutex lock_;
  std::unordered_map<std::string, std::shared_ptr<E2EESessionContext>> sessions_;
  // SHA-256 hex of the signed bytes of each accepted hello to its timestamp.
  std::unordered_map<std::string, Date> acceptedHellos_;
};

}  // namespace quillane
