#pragma once
// What a front (the relay link, the direct link, the loopback HTTP server) hands the daemon,
// and the little it reads of it: this computer's identity, the registry of paired phones and the
// audit logger. MacCompanionCoordinator implements it.
//
//   auto relay = std::make_shared<WebSocketRelayConnector>(coordinator, url, channel, ...);
//   // on a frame: coordinator->handleEncryptedEnvelope(envelope, true, false, now)
//
// A front holds its dispatcher (shared) for its own life; the dispatcher never holds a front
// (the push router knows the links weakly), so the two never hold each other. Every operation
// may be called from any thread, several at once.
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shared/crypto/device_key_pair_material.h"
#include "shared/json/json_coding.h"
#include "shared/records/encrypted_session_envelope.h"
#include "shared/records/pairing_records.h"
#include "shared/records/session_handshake.h"
#include "shared/text/date.h"

namespace quillane {

class PairedDeviceRegistry;
class SanitizedAuditLogger;

class CompanionRequestDispatcher {
 public:
  // Runs a job on some other thread, later.
  using JobExecutor = std::function<void(std::function<void()>)>;
  // The sealed replies of one envelope, or (with no replies) the refusal that ended it.
  using EnvelopeRepliesHandler = std::function<void(std::vector<EncryptedSessionEnvelope> replies,
                                                    std::exception_ptr refusal)>;

  virtual ~CompanionRequestDispatcher() = default;

  // ---- what a front reads ----
  virtual const DeviceKeyPairMaterial& hostIdentity() const = 0;
  // The registry the links read channel secrets and phone keys from.
  virtual const std::shared_ptr<PairedDeviceRegistry>& deviceRegistry() const = 0;
  virtual const std::shared_ptr<SanitizedAuditLogger>& auditLogger() const = 0;
  // An audit entry in the name of this computer (the relay link's connection events).
  void recordHostAudit(std::string_view category, std::string_view outcome,
                       const std::string& summary, Date now);

  // ---- what a front hands over ----
  // Admits a phone's session, or throws the refusal with its sentence.
  virtual SessionHandshakeAccept handleSessionHandshake(const SessionHandshakeHello& hello,
                                                        double sessionTTLSeconds, Date now) = 0;
  // The pairing manager's redemption with this computer's identity, registry, handshake limiter
  // and audit logger; its errors are rethrown unchanged.
  virtual PairingResponsePayload handlePairingRequest(const PairingRequestPayload& request,
                                                      Date now) = 0;
  // Opens one phone envelope, applies the rate, device and policy checks, dispatches it and
  // returns the sealed replies in order (possibly none). Throws the first refusal unchanged, or
  // an EnvelopeFloodError, which fronts leave unanswered, for an envelope that proves no sender
  // while too many such have come (see EnvelopeAllowance).
  virtual std::vector<EncryptedSessionEnvelope> handleEncryptedEnvelope(
      const EncryptedSessionEnvelope& envelope, bool preferFastLocalModelForLatency,
      bool dryRunDesktopInput, Date now) = 0;
  // The same for a front that must not wait on outside programs: the envelope is opened and
  // checked on the caller's thread; a status request, project action or AI prompt is then
  // dispatched and sealed through the slow-request executor (when set), and an input event in
  // its phone's input queue (when set), where `done` runs; every other request is answered on
  // the caller's thread before this returns. `done` runs once, unless the executor drops the
  // job at shutdown.
  //
  // A caller that must not wait at all (a link's I/O thread) also gives `unlessQuick`: every
  // other payload that is not a live terminal's keystrokes (which are typed without waiting) is
  // then dispatched through it instead of on the caller's thread, and so is the ending of a revoked
  // sender's sessions. It is called, at most once, before this returns.
  virtual void handleEncryptedEnvelopeAsync(const EncryptedSessionEnvelope& envelope,
                                            bool preferFastLocalModelForLatency,
                                            bool dryRunDesktopInput, Date now,
                                            EnvelopeRepliesHandler done,
                                            const JobExecutor& unlessQuick = {}) = 0;
  // Charges a message that should have been an envelope but does not decode as one as an
  // envelope that proves no sender, in the name of the sender id it claims (the empty id when it
  // claims none; see EnvelopeAllowance): never to a phone's own allowance. The message is then
  // dropped or refused by the front as before.
  virtual void chargeUndecodableEnvelope(const std::string& claimedSenderDeviceId, Date now) = 0;

  // The sender id a message claims: the "senderDeviceId" text of its "envelope" member, else its
  // own; empty when it names none.
  static std::string claimedSenderDeviceId(const Json& message);
};

}  // namespace quillane
