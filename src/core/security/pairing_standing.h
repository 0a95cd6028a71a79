#pragma once
// The one rule for "this phone is no longer paired and active", asked by every path that finds
// it out: the envelope path for each envelope (and each queued request as it starts), and the
// revoke watch after each change of the registry's file. A phone is gone when the registry marks
// it revoked, or when the registry's file stands and does not hold it.
//
// A moment of the file is not the truth, though: the owner (or a tool) removes it and writes it
// again, or moves it aside and back, and meanwhile it holds nobody. So while the file is missing
// the phones it lacks are undecided, and count as gone only once it has stayed missing for
// kMissingFileSettleSeconds, whichever path looks first; a file that cannot be read (damaged,
// or written in place and not complete yet) decides nothing at all. An undecided phone's
// requests are refused with a sentence it may send again on (PairedPhoneListUnavailableError),
// which names no file of this computer.
//
//   PairingStanding standing(registry, time);
//   auto identity = standing.verifyActiveDevice(id);   // SecurityPolicyError: gone, end it
//   auto survey = standing.survey(phonesWithSessions);  // the watch: who is gone, or when to
//                                                        // look again
//
// Any thread. The lock guards only when the file was found missing; it is never held while the
// registry or the file system is asked.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/time/time_source.h"
#include "shared/records/peer_public_identity.h"

namespace quillane {

class PairedDeviceRegistry;

class PairingStanding {
 public:
  // How long the registry's file must stay missing before the phones it held count as gone: a
  // file written again or a folder restored by two renames is without one for a moment.
  static constexpr double kMissingFileSettleSeconds = 0.25;

  PairingStanding(std::shared_ptr<PairedDeviceRegistry> registry, std::shared_ptr<TimeSource> time);
  PairingStanding(const PairingStanding&) = delete;
  PairingStanding& operator=(const PairingStanding&) = delete;

  const std::shared_ptr<PairedDeviceRegistry>& registry() const { return registry_; }

  // The identity of a paired, active phone. Throws the registry's SecurityPolicyError
  // (deviceRevoked, deviceNotPaired) when the phone is gone, and
  // PairedPhoneListUnavailableError while that cannot be told (the file missing for less than
  // the settle time, or unreadable).
  PeerPublicIdentity verifyActiveDevice(const std::string& deviceId);

  struct Survey {
    // Those of the phones asked about that are gone.
    std::vector<std::string> gone;
    // Above zero when some of them are undecided (the file missing for less than the settle
    // time): the seconds after which they are gone unless the file is back.
    double undecidedFor = 0;
  };
  // The standing of several phones at one read of the registry. Throws the registry's
  // StateFileError while its file cannot be read.
  Survey survey(const std::vector<std::string>& deviceIds);

  // How many requests were refused so far while the file was missing for a moment; a caller
  // that keeps the last count tells whether any were refused since (as with the registry's
  // refusals for its file's trouble).
  std::uint64_t refusalsWhileUndecided() const { return undecidedRefusals_.load(); }

 private:
  // How long the file has been found missing (from the first time any path found it so), or
  // absent while it stands or the registry has no file.
  std::optional<double> missingForSeconds();
  // The registry held a phone, so its file stands (cheap while it was not found missing).
  void noteFileStands();

  const std::shared_ptr<PairedDeviceRegistry> registry_;
  const std::shared_ptr<TimeSource> time_;

  std::mutex lock_;
  std::optional<TimeSource::SteadyTime> missingSince_;
  TimeSource::SteadyTime lastFoundMissing_{};
  // Set when the file was found missing, until it is found standing again.
  std::atomic<bool> maybeMissing_{false};
  std::atomic<std::uint64_t> undecidedRefusals_{0};
};

}  // namespace quillane
