#pragma once
// The owner's answers to the desktop portal's dialog, for one desktop and the threads that ask
// the owner: what the last dialog came to in this process (a session started, the owner
// refused or closed the dialog, or the dialog failed or went unanswered, which tells nothing of
// the owner), and the owner's no kept in a file while it lasts, so that every process of the
// companion (the owner's `status` and `request-permissions` words beside the daemon) tells the
// same. Thread-safe.
//
//   auto answer = std::make_shared<PortalOwnerAnswer>(refusalFile);
//   answer->note(session != nullptr, why);              // after every dialog
//   answer->ask([keeper] { return openAndLetGo(keeper); });  // returns at once
//   if (auto notGranted = answer->awaitAnswer()) print(*notGranted);
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quillane {

class PortalOwnerAnswer : public std::enable_shared_from_this<PortalOwnerAnswer> {
 public:
  // The owner's no is kept in `refusalFile`; in this process's memory only when it is empty.
  explicit PortalOwnerAnswer(std::filesystem::path refusalFile);

  // Notes what a dialog came to: a started session is the owner's yes (the kept no goes), a
  // refused or closed dialog (`why` being PortalDialog::refusalWords()) a no; any other failure
  // tells nothing of the owner and only answers an ask.
  void note(bool started, const std::string& why);
  // While the owner's last answer was no: the words saying so and what to do. Asks nothing.
  std::optional<std::string> refusal();

  // Runs `attempt` on a thread of its own and returns at once, unless an ask is under way
  // (asking then joins it). `attempt` opens a session, which shows the dialog (or none where a
  // kept token restores the owner's choice), or waits for one being opened, lets it go, and
  // says whether it had one; else the last dialog's noted outcome is the answer. The thread
  // holds only `attempt` and this answer, so nothing waits for the owner when the desktop
  // goes.
  void ask(std::function<bool()> attempt);
  // Waits for the ask under way, if any (each of its dialog steps is bounded by the dialog's
  // answer limit). Then, when the last ask granted nothing, the words saying why: the owner's
  // no, or the dialog's failure; none when it had a session started (or nothing was asked).
  std::optional<std::string> awaitAnswer();

 private:
  const std::filesystem::path refusalFile_;
  std::mutex lock_;  // guards what follows
  std::condition_variable answered_;
  bool refusedHere_ = false;
  bool asking_ = false;
  // The last dialog's outcome: started, else why not.
  std::optional<bool> lastStarted_;
  std::string lastWhy_;
  // What the last ask came to.
  std::optional<std::string> askNotGranted_;
};

}  // namespace quillane
