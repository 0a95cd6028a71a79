#pragma once
// What a desktop shared through one screen-sharing session at a time has (GNOME's, the desktop
// portal's): the keeper of that session (see ScreenSharingSession), which opens each through
// the desktop's own `openSession`, with a pause after a failed open (see RetryPause), and the
// running session for a look at its state. The keeper holds the desktop weakly: an open asked
// for after the desktop went fails.
//
//   class MyDesktop final : public SessionDesktop<MySession> {
//    public:
//     static std::shared_ptr<MyDesktop> make(DelayedCall delay) {
//       std::shared_ptr<MyDesktop> desktop(new MyDesktop());
//       keepSessions(desktop, std::move(delay));
//       return desktop;
//     }
//    private:
//     std::unique_ptr<MySession> openSession(std::string& why) override;
//   };
//
// Every member may be called from any thread.
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "platform/retry_pause.h"
#include "platform/screen_sharing_session.h"

namespace quillane {

template <class Session>
class SessionDesktop {
 public:
  // How long a snapshot's or an input event's session stays open after it, for the next one.
  static constexpr std::chrono::seconds kUseGrace{5};
  // After a failed open (a refused dialog included, where the desktop has one), uses within this
  // time fail the same way without asking again.
  static constexpr std::chrono::seconds kRetryPause{2};

  virtual ~SessionDesktop() = default;
  SessionDesktop(const SessionDesktop&) = delete;
  SessionDesktop& operator=(const SessionDesktop&) = delete;

  // The session, opened if none runs; held until the pointer goes (then closed after `grace`).
  std::shared_ptr<Session> use(std::chrono::milliseconds grace, std::string& why) {
    return sessions_->use(grace, why);
  }
  // The running session, if any, without opening one, waiting for one or counting as its user.
  std::shared_ptr<Session> running() { return sessions_->current(); }

 protected:
  SessionDesktop() = default;

  // Gives `desktop`, just made, the keeper of its sessions, which times each session's close
  // after its last user with `delay` (none closes at once).
  static void keepSessions(const std::shared_ptr<SessionDesktop>& desktop, DelayedCall delay) {
    std::weak_ptr<SessionDesktop> weak = desktop;
    desktop->sessions_ = std::make_shared<ScreenSharingSession<Session>>(
        [weak](std::string& why) -> std::unique_ptr<Session> {
          const auto self = weak.lock();
          if (!self) return nullptr;
          return self->retryPause_.template attempt<Session>(
              [&](std::string& why) { return self->openSession(why); }, why);
        },
        std::move(delay));
  }

  // Opens a session; none, with the reason in `why`, when it cannot. Runs outside the keeper's
  // lock, one at a time, never within the pause after a failed one.
  virtual std::unique_ptr<Session> openSession(std::string& why) = 0;

  std::shared_ptr<ScreenSharingSession<Session>> sessions_;
  RetryPause retryPause_{kRetryPause};
};

}  // namespace quillane
