#pragma once
// Holds the jobs that call `wait` on their threads until the test opens it, and counts them as
// they arrive, so that a test knows when its jobs hold the threads it means them to hold.
//
// Header-only: test support files are compiled into each test binary that includes them.
#include <condition_variable>
#include <mutex>

namespace quillane {

class JobGate {
 public:
  void wait() {
    std::unique_lock guard(lock_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait(guard, [&] { return open_; });
  }
  void open() {
    std::lock_guard guard(lock_);
    open_ = true;
    changed_.notify_all();
  }
  // The jobs that have called `wait` so far.
  int arrived() {
    std::lock_guard guard(lock_);
    return arrived_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool open_ = false;
  int arrived_ = 0;
};

}  // namespace quillane
