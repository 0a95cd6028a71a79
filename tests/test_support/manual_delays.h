#pragma once
// Delayed calls (DelayedCall) that run only when the test says so: the test sees which waits
// were asked for and runs the calls as if their time had come.
//
// Header-only: test support files are compiled into each test binary that includes them.
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/screen_sharing_session.h"

namespace quillane {

class ManualDelays {
 public:
  DelayedCall delay() {
    return [this](std::chrono::milliseconds wait, std::function<void()> call) {
      std::lock_guard guard(lock_);
      auto cancelled = std::make_shared<bool>(false);
      pending_.push_back({wait, std::move(call), cancelled});
      return std::function<void()>([this, cancelled] {
        std::lock_guard inner(lock_);
        *cancelled = true;
      });
    };
  }
  // The longest wait asked for among the calls not yet run or cancelled.
  std::optional<std::chrono::milliseconds> longestPending() {
    std::lock_guard guard(lock_);
    std::optional<std::chrono::milliseconds> longest;
    for (const auto& entry : pending_) {
      if (!*entry.cancelled && (!longest || entry.wait > *longest)) longest = entry.wait;
    }
    return longest;
  }
  // Runs every call not cancelled, as if their time had come.
  void runAll() {
    std::deque<Entry> due;
    {
      std::lock_guard guard(lock_);
      due.swap(pending_);
    }
    for (auto& entry : due) {
      if (!*entry.cancelled) entry.call();
    }
  }

 private:
  struct Entry {
    std::chrono::milliseconds wait;
    std::function<void()> call;
    std::shared_ptr<bool> cancelled;
  };
  std::mutex lock_;
  std::deque<Entry> pending_;
};

}  // namespace quillane
