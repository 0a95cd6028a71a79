#pragma once
// One screen-sharing session at a time, shared by whoever needs the desktop (a live stream, a
// snapshot, input): opened when the first user asks for it, closed once the last user has let
// go and that user's grace has passed with no one asking again. A desktop shows the owner that
// its screen is being shared while such a session runs, so an idle daemon holds none. A session
// that broke (the compositor or PipeWire went away) is replaced at the next use; its current
// users keep the broken one until they let go.
//
//   auto keeper = std::make_shared<ScreenSharingSession<MySession>>(open, delay);
//   std::string why;
//   if (auto session = keeper->use(std::chrono::seconds(5), why)) session->grab(...);
//   // dropping `session` lets go; the session closes 5 s later unless used again
//
// `Session` has `bool broken() const`, and closes when destroyed. Every member may be called
// from any thread. Opening runs outside the keeper's lock (it may wait minutes for the owner's
// answer to a permission dialog): users that arrive meanwhile wait for that open and share its
// outcome, while `current()` and `opening()` answer at once.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace quillane {

// Runs `call` once after `wait` (on some thread of the caller's choice) unless the returned
// function, which cancels it, is called first.
using DelayedCall =
    std::function<std::function<void()>(std::chrono::milliseconds wait, std::function<void()>)>;

template <class Session>
class ScreenSharingSession : public std::enable_shared_from_this<ScreenSharingSession<Session>> {
 public:
  // Opens a session; none, with the reason in `why`, when it cannot.
  using Opener = std::function<std::unique_ptr<Session>(std::string& why)>;

  // Without `delay` a session closes as soon as its last user lets go, whatever the grace.
  ScreenSharingSession(Opener open, DelayedCall delay)
      : open_(std::move(open)), delay_(std::move(delay)) {}
  ~ScreenSharingSession() {
    if (cancelClose_) cancelClose_();
  }

  // The open session, opened now if none runs (or the one running broke), held until the
  // returned pointer and its copies are gone; then, once `grace` has passed without another
  // use, the session closes. None, with the reason in `why`, when it cannot be opened. A use
  // while another opens the session waits for that open and shares its outcome.
  std::shared_ptr<Session> use(std::chrono::milliseconds grace, std::string& why) {
    std::shared_ptr<Session> replaced;  // a broken session, closed outside the lock
    std::unique_lock guard(lock_);
    ++generation_;  // a close already scheduled no longer applies
    if (cancelClose_) std::exchange(cancelClose_, nullptr)();
    if (opening_) {
      const std::uint64_t round = openRound_;
      opened_.wait(guard, [&] { return openRound_ != round; });
      if (!current_) {
        why = lastFailure_;
        return nullptr;
      }
    } else if (!current_ || current_->broken()) {
      replaced = std::move(current_);
      users_ = 0;
      opening_ = true;
      guard.unlock();
      replaced.reset();
      std::unique_ptr<Session> opened;
      try {
        opened = open_(why);
      } catch (...) {
        finishOpen(nullptr, "");
        throw;
      }
      guard.lock();
      if (!finishOpenLocked(std::move(opened), why)) return nullptr;
    }
    ++users_;
    std::shared_ptr<Session> held = current_;
    std::weak_ptr<ScreenSharingSession> keeper = this->weak_from_this();
    return std::shared_ptr<Session>(held.get(), [held, keeper, grace](Session*) mutable {
      if (auto self = keeper.lock()) self->letGo(held, grace);
      held.reset();  // the session closes here when nothing else holds it
    });
  }

  // The session that runs (broken or not), if any, without opening one, waiting for one being
  // opened or counting as a user: for a look at its state, not to be kept.
  std::shared_ptr<Session> current() const {
    std::lock_guard guard(lock_);
    return current_;
  }

  // Whether a session is being opened now.
  bool opening() const {
    std::lock_guard guard(lock_);
    return opening_;
  }
  // Waits until no session is being opened, without opening one or counting as a user.
  void awaitOpen() const {
    std::unique_lock guard(lock_);
    opened_.wait(guard, [&] { return !opening_; });
  }

 private:
  // Ends an open: keeps its session, or its failure for the users that waited for it.
  bool finishOpenLocked(std::unique_ptr<Session> opened, const std::string& why) {
    opening_ = false;
    ++openRound_;
    opened_.notify_all();
    if (!opened) {
      lastFailure_ = why;
      return false;
    }
    current_ = std::move(opened);
    return true;
  }
  void finishOpen(std::unique_ptr<Session> opened, const std::string& why) {
    std::lock_guard guard(lock_);
    finishOpenLocked(std::move(opened), why);
  }

  void letGo(const std::shared_ptr<Session>& session, std::chrono::milliseconds grace) {
    std::shared_ptr<Session> closing;
    {
      std::lock_guard guard(lock_);
      if (session != current_ || --users_ > 0) return;
      const std::uint64_t generation = ++generation_;
      if (!delay_ || grace <= std::chrono::milliseconds::zero()) {
        closing = std::move(current_);
      } else {
        std::weak_ptr<ScreenSharingSession> keeper = this->weak_from_this();
        cancelClose_ = delay_(grace, [keeper, generation] {
          if (auto self = keeper.lock()) self->closeIfIdle(generation);
        });
      }
    }
    // `session` is still held by the caller: the close happens when it lets go.
  }

  void closeIfIdle(std::uint64_t generation) {
    std::shared_ptr<Session> closing;
    {
      std::lock_guard guard(lock_);
      if (generation != generation_ || users_ > 0) return;
      cancelClose_ = nullptr;
      closing = std::move(current_);
    }
    // Closed outside the lock: closing waits on the compositor.
  }

  const Opener open_;
  const DelayedCall delay_;
  mutable std::mutex lock_;  // guards what follows
  mutable std::condition_variable opened_;
  std::shared_ptr<Session> current_;
  bool opening_ = false;
  std::uint64_t openRound_ = 0;  // opens ended so far
  std::string lastFailure_;
  int users_ = 0;
  std::uint64_t generation_ = 0;
  std::function<void()> cancelClose_;
};

}  // namespace quillane
