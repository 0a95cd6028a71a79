#include "platform/portal_owner_answer.h"

#include <system_error>
#include <thread>
#include <utility>

#include "platform/portal_dialog.h"
#include "shared/storage/secure_file.h"

namespace quillane {
namespace {

// A dialog that failed or went unanswered: the portal's reason, then what it means.
std::string notGrantedBecause(const std::string& why) {
  return (why.empty() ? std::string("The desktop portal's dialog did not run") : why) +
         ". The desktop's permission to share the screen and take input was not granted; to "
         "ask again, run \"quillane-remote-companion request-permissions\" on this computer.";
}

}  // namespace

PortalOwnerAnswer::PortalOwnerAnswer(std::filesystem::path refusalFile)
    : refusalFile_(std::move(refusalFile)) {}

void PortalOwnerAnswer::note(bool started, const std::string& why) {
  const bool refused = !started && why == PortalDialog::refusalWords();
  bool inMemory = refusalFile_.empty();
  if (!inMemory && (started || refused)) {
    std::error_code error;
    if (started) {
      std::filesystem::remove(refusalFile_, error);
    } else {
      try {
        writeFileAtomically(refusalFile_, "refused\n");
      } catch (const std::exception&) {
        inMemory = true;  // this process at least tells it
      }
    }
  }
  std::lock_guard guard(lock_);
  lastStarted_ = started;
  lastWhy_ = why;
  if (started || refused) refusedHere_ = refused && inMemory;
}

std::optional<std::string> PortalOwnerAnswer::refusal() {
  bool refused = false;
  {
    std::lock_guard guard(lock_);
    refused = refusedHere_;
  }
  std::error_code error;
  if (!refused && !refusalFile_.empty()) refused = std::filesystem::exists(refusalFile_, error);
  if (!refused) return std::nullopt;
  return PortalDialog::refusalWords();
}

void PortalOwnerAnswer::ask(std::function<bool()> attempt) {
  std::lock_guard guard(lock_);
  if (asking_) return;
  asking_ = true;
  try {
    std::thread([self = shared_from_this(), attempt = std::move(attempt)] {
      const bool opened = attempt();
      std::lock_guard guard(self->lock_);
      if (opened || self->lastStarted_.value_or(false)) {
        // A session ran: the owner's yes, even where its picture then failed.
        self->askNotGranted_.reset();
      } else if (self->lastWhy_ == PortalDialog::refusalWords()) {
        self->askNotGranted_ = self->lastWhy_;
      } else {
        self->askNotGranted_ = notGrantedBecause(self->lastWhy_);
      }
      self->asking_ = false;
      self->answered_.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    asking_ = false;  // no thread: nothing asked
  }
}

std::optional<std::string> PortalOwnerAnswer::awaitAnswer() {
  std::unique_lock guard(lock_);
  answered_.wait(guard, [&] { return !asking_; });
  return askNotGranted_;
}

}  // namespace quillane
