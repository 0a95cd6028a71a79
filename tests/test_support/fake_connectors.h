#pragma once
// Test doubles of the two transports as the coordinator sees them. The test sets what each
// reports and reads back what was pushed.
#include <algorithm>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/services/lan_phone_connector.h"
#include "core/services/outbound_relay_connector.h"

namespace quillane {

class FakeOutboundRelayConnector : public OutboundRelayConnector {
 public:
  // Mirrors the real connector: an empty list is taken without sending; otherwise the batch is
  // taken only while connected.
  bool pushEnvelopes(std::vector<EncryptedSessionEnvelope> envelopes, PushPacing pacing) override {
    return pushEnvelopes(std::move(envelopes), LivePush{.pacing = pacing});
  }
  bool pushEnvelopes(std::vector<EncryptedSessionEnvelope> envelopes, LivePush push) override {
    std::lock_guard guard(lock_);
    if (envelopes.empty()) return true;
    if (!connected_) return false;
    if (full_ && push.pacing == PushPacing::failWhenFull) return false;
    pushed_.push_back(std::move(envelopes));
    lost_.push_back(std::move(push.onLost));
    streams_.push_back(std::move(push.stream));
    return true;
  }
  // As the real one: no room while full or between links.
  bool hasSendRoomOrWait(const std::string& stream, std::function<void()> resume) override {
    std::lock_guard guard(lock_);
    asked_.push_back(stream);
    if (!full_ && connected_) return true;
    waiting_.push_back(std::move(resume));
    return false;
  }
  // The link ends with the last `count` batches it took unwritten: they leave what was pushed
  // and their streams hear of it.
  void loseLastBatches(std::size_t count) {
    std::vector<PushLost> lost;
    {
      std::lock_guard guard(lock_);
      connected_ = false;
      count = std::min(count, pushed_.size());
      pushed_.resize(pushed_.size() - count);
      lost.assign(lost_.end() - static_cast<std::ptrdiff_t>(count), lost_.end());
      lost_.resize(lost_.size() - count);
      streams_.resize(streams_.size() - count);
    }
    for (auto& onLost : lost) {
      if (onLost) onLost();
    }
  }
  // While full, pushes that may fail are refused as by a link at its send bound; emptying it
  // resumes those who waited for room.
  void setFull(bool full) {
    std::unique_lock guard(lock_);
    full_ = full;
    auto resumed = takeWaitersIfRoomLocked();
    guard.unlock();
    for (auto& resume : resumed) resume();
  }
  bool isConnected() override {
    std::lock_guard guard(lock_);
    return connected_;
  }
  std::optional<PairingRelayCredentials> pairingRelayCredentials() override {
    std::lock_guard guard(lock_);
    return credentials_;
  }

  // A link that opens resumes those who waited for one.
  void setConnected(bool connected) {
    std::unique_lock guard(lock_);
    connected_ = connected;
    auto resumed = takeWaitersIfRoomLocked();
    guard.unlock();
    for (auto& resume : resumed) resume();
  }
  void setPairingRelayCredentials(std::optional<PairingRelayCredentials> credentials) {
    std::lock_guard guard(lock_);
    credentials_ = std::move(credentials);
  }
  std::vector<std::vector<EncryptedSessionEnvelope>> pushedBatches() const {
    std::lock_guard guard(lock_);
    return pushed_;
  }
  // The stream each pushed batch was pushed for, and each stream room was asked for.
  std::vector<std::string> pushedStreams() const {
    std::lock_guard guard(lock_);
    return streams_;
  }
  std::vector<std::string> roomAskedFor() const {
    std::lock_guard guard(lock_);
    return asked_;
  }

 private:
  // The waiters to resume once there is room (called after the lock is left, as the real
  // connector never calls out under its lock).
  std::vector<std::function<void()>> takeWaitersIfRoomLocked() {
    std::vector<std::function<void()>> resumed;
    if (!full_ && connected_) resumed.swap(waiting_);
    return resumed;
  }

  mutable std::mutex lock_;
  bool connected_ = false;
  bool full_ = false;
  std::vector<std::function<void()>> waiting_;
  std::vector<PushLost> lost_;
  std::vector<std::string> streams_;
  std::vector<std::string> asked_;
  std::optional<PairingRelayCredentials> credentials_;
  std::vector<std::vector<EncryptedSessionEnvelope>> pushed_;
};

class FakeLANPhoneConnector : public LANPhoneConnector {
 public:
  // Mirrors the real connector: not taken for an empty list or a phone without a proven link,
  // no room while the test makes the link full (and the pacing says fail); otherwise the batch
  // is taken unless the test makes pushes fail.
  PushOutcome pushToPhone(const std::vector<EncryptedSessionEnvelope>& envelopes,
                          const std::string& toPhone, const LivePush& push) override {
    std::unique_lock guard(lock_);
    if (!links_.contains(toPhone)) return PushOutcome::notTaken;
    if (full_ && push.pacing == PushPacing::failWhenFull) {
      auto drained = std::move(onRefusedForRoom_);
      guard.unlock();
      if (drained) drained();
      return PushOutcome::noRoom;
    }
    if (envelopes.empty() || failPushes_) return PushOutcome::notTaken;
    pushed_.emplace_back(toPhone, envelopes);
    return PushOutcome::taken;
  }
  bool isConnected(const std::string& toPhone) override {
    std::lock_guard guard(lock_);
    return links_.contains(toPhone);
  }

  void link(const std::string& phoneDeviceId) {
    std::lock_guard guard(lock_);
    links_.insert(phoneDeviceId);
  }

  void setFailPushes(bool fail) {
    std::lock_guard guard(lock_);
    failPushes_ = fail;
  }
  // Pushes are refused as by a link that holds its send bound.
  void setFull(bool full) {
    std::lock_guard guard(lock_);
    full_ = full;
  }
  // Runs once, right after the next push refused for room is decided and before it is
  // reported: where a link's queue may drain (call setFull(false) there).
  void onNextRefusalForRoom(std::function<void()> drained) {
    std::lock_guard guard(lock_);
    onRefusedForRoom_ = std::move(drained);
  }
  std::vector<std::pair<std::string, std::vector<EncryptedSessionEnvelope>>> pushedBatches() const {
    std::lock_guard guard(lock_);
    return pushed_;
  }

 private:
  mutable std::mutex lock_;
  std::set<std::string> links_;
  bool failPushes_ = false;
  bool full_ = false;
  std::function<void()> onRefusedForRoom_;
  std::vector<std::pair<std::string, std::vector<EncryptedSessionEnvelope>>> pushed_;
};

}  // namespace quillane
