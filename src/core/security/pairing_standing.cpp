#include "core/security/pairing_standing.h"

#include <set>
#include <system_error>
#include <utility>

#include "core/security/paired_device_registry.h"
#include "core/security/paired_phone_list_unavailable_error.h"
#include "core/storage/state_file.h"
#include "shared/security/security_policy_error.h"

namespace quillane {

PairingStanding::PairingStanding(std::shared_ptr<PairedDeviceRegistry> registry,
                                 std::shared_ptr<TimeSource> time)
    : registry_(std::move(registry)), time_(std::move(time)) {}

std::optional<double> PairingStanding::missingForSeconds() {
  const auto& file = registry_->storageFileURL();
  if (!file) return std::nullopt;
  std::error_code error;
  // A file that cannot even be looked at counts as standing: its trouble is the registry's.
  const bool missing = !std::filesystem::exists(*file, error) && !error;
  const auto now = time_->steadyNow();
  std::lock_guard guard(lock_);
  if (!missing) {
    missingSince_.reset();
    maybeMissing_.store(false);
    return std::nullopt;
  }
  // Found missing after nobody looked for a while: it may have stood meanwhile, so it counts as
  // missing from now.
  maybeMissing_.store(true);
  if (!missingSince_ ||
      TimeSource::secondsBetween(lastFoundMissing_, now) > kMissingFileSettleSeconds * 4) {
    missingSince_ = now;
  }
  lastFoundMissing_ = now;
  return TimeSource::secondsBetween(*missingSince_, now);
}

void PairingStanding::noteFileStands() {
  if (!maybeMissing_.load()) return;
  std::lock_guard guard(lock_);
  missingSince_.reset();
  maybeMissing_.store(false);
}

PeerPublicIdentity PairingStanding::verifyActiveDevice(const std::string& deviceId) {
  // Looked at twice at most: a file that is back by the time it is found missing may hold the
  // phone again.
  for (bool again = false;; again = true) {
    try {
      PeerPublicIdentity identity = registry_->verifyActiveDevice(deviceId);
      // Only a file that stands holds a phone.
      noteFileStands();
      return identity;
    } catch (const SecurityPolicyError& refusal) {
      if (refusal.errorCase() != SecurityPolicyError::Case::deviceNotPaired) throw;
      const auto missingFor = missingForSeconds();
      if (!missingFor) {
        if (again) throw;
        continue;
      }
      if (*missingFor < kMissingFileSettleSeconds) {
        ++undecidedRefusals_;
        throw PairedPhoneListUnavailableError(PairedPhoneListUnavailableError::Case::beingChanged);
      }
      throw;
    } catch (const StateFileError&) {
      // The owner's console names the file; the phone hears only that it may send again.
      throw PairedPhoneListUnavailableError(PairedPhoneListUnavailableError::Case::unreadable);
    }
  }
}

PairingStanding::Survey PairingStanding::survey(const std::vector<std::string>& deviceIds) {
  for (bool again = false;; again = true) {
    std::set<std::string> active;
    for (const auto& record : registry_->listDevices()) {
      if (!record.isRevoked) active.insert(record.identity.deviceId);
    }
    Survey survey;
    for (const auto& deviceId : deviceIds) {
      if (!active.contains(deviceId)) survey.gone.push_back(deviceId);
    }
    const auto missingFor = missingForSeconds();
    if (survey.gone.empty()) return survey;
    if (!missingFor) {
      if (again) return survey;
      continue;
    }
    if (*missingFor < kMissingFileSettleSeconds) {
      survey.gone.clear();
      survey.undecidedFor = kMissingFileSettleSeconds - *missingFor;
    }
    return survey;
  }
}

}  // namespace quillane
