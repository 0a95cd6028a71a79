#pragma once
// A pause after a failed attempt: attempts within the pause fail at once with the first
// failure's reason instead of asking again (a desktop that refused a screen-sharing session, or
// whose owner said no, is not asked again on every frame or key). Thread-safe; the attempt
// itself runs outside the lock.
//
//   RetryPause pause(std::chrono::seconds(2));
//   auto session = pause.attempt<Session>([&](std::string& why) { return open(why); }, why);
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quillane {

class RetryPause {
 public:
  explicit RetryPause(std::chrono::milliseconds pause) : pause_(pause) {}

  // `attempt`'s result, or none with the last failure's reason while its pause lasts.
  template <class Result>
  std::unique_ptr<Result> attempt(
      const std::function<std::unique_ptr<Result>(std::string& why)>& attempt, std::string& why) {
    {
      std::lock_guard guard(lock_);
      if (failedAt_ && std::chrono::steady_clock::now() - *failedAt_ < pause_) {
        why = failedWhy_;
        return nullptr;
      }
    }
    auto result = attempt(why);
    std::lock_guard guard(lock_);
    if (result) {
      failedAt_.reset();
      failuresInARow_ = 0;
    } else {
      failedAt_ = std::chrono::steady_clock::now();
      failedWhy_ = why;
      ++failuresInARow_;
    }
    return result;
  }

  // Ends the pause: the next attempt runs whatever failed before it.
  void clear() {
    std::lock_guard guard(lock_);
    failedAt_.reset();
  }

  // The attempts that failed since the last one that worked.
  int failuresInARow() {
    std::lock_guard guard(lock_);
    return failuresInARow_;
  }

 private:
  const std::chrono::milliseconds pause_;
  std::mutex lock_;  // guards what follows
  std::optional<std::chrono::steady_clock::time_point> failedAt_;
  std::string failedWhy_;
  int failuresInARow_ = 0;
};

}  // namespace quillane
