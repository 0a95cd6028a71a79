#pragma once
// The desktop through the desktop portal on the session bus (KDE Plasma, and any desktop whose
// portal offers org.freedesktop.portal.RemoteDesktop and ScreenCast): one portal session at a
// time (see PortalSharingSession), kept for whoever needs the desktop, and the owner's answers
// to the portal's dialog. The first start asks the owner in a dialog on the computer's screen;
// the portal's restore token is kept in a private file of the configuration folder and passed
// on every later start, so the owner is asked once where the portal keeps the choice. The
// screen capturer, change monitor and input injector of this desktop all hold one PortalDesktop
// and use its session; none owns it.
//
// No question about the desktop (running(), servicesAnswer(), listedMonitors(), refusal(),
// ask()) waits for a dialog under way; monitors() and use() wait for it, as the grab or the
// click that needs them must.
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/input_injector.h"
#include "platform/owner_permission_dialog.h"
#include "platform/portal_dialog.h"
#include "platform/portal_owner_answer.h"
#include "platform/portal_sharing_session.h"
#include "platform/screen_capturer.h"
#include "platform/screen_change_monitor.h"
#include "platform/screen_sharing_session.h"
#include "platform/session_desktop.h"

namespace quillane {

class SessionBus;

class PortalDesktop final : public SessionDesktop<PortalSharingSession>,
                            public OwnerPermissionDialog {
 public:
  struct Options {
    // The session bus; the user's when empty.
    std::string busAddress;
    // Where the portal's restore token is kept (0600).
    std::filesystem::path tokenFile;
    // Where the owner's refusal is kept while the last answer to the dialog was no (see
    // PortalOwnerAnswer); in this process's memory only when empty.
    std::filesystem::path refusalFile;
    // Times each session's close after its last user; none closes at once.
    DelayedCall delay;
    // How long each dialog step may take.
    std::chrono::milliseconds answerLimit = PortalDialog::kAnswerLimit;
    // The compositor's Wayland socket, for its keymap; WAYLAND_DISPLAY when empty.
    std::string waylandDisplay;
  };

  static std::shared_ptr<PortalDesktop> make(Options options);

  // Whether the portal offers remote desktop and screen cast: yes while a session runs, else
  // asked over one connection kept for such questions. Opens no session.
  bool servicesAnswer();
  // The monitor of the session's stream. The portal tells it only in a session: without one
  // running, the last session's, else a session is opened for it (the first time, the owner's
  // dialog), waiting for one under way; empty when it cannot be opened or the owner said no.
  std::vector<ScreenMonitor> monitors();
  // The same for a list shown to someone, which waits for no dialog under way: without a
  // session and without an earlier one, empty while one is being opened.
  std::vector<ScreenMonitor> listedMonitors();

  // The owner's dialog. `ask` starts a session (the dialog, or none where a kept token restores
  // the owner's choice) through the same keeper as every use, so one dialog shows at a time,
  // and lets it go at once: that leaves the owner's answer and, on a yes, the token kept.
  std::optional<std::string> refusal() override;
  void ask() override;
  std::optional<std::string> awaitAnswer() override;

 private:
  explicit PortalDesktop(Options options);
  std::unique_ptr<PortalSharingSession> openSession(std::string& why) override;

  const Options options_;
  const std::shared_ptr<PortalOwnerAnswer> answer_;
  std::mutex monitorLock_;  // guards lastMonitor_
  std::optional<ScreenMonitor> lastMonitor_;
  std::mutex queryLock_;  // guards queryBus_
  std::unique_ptr<SessionBus> queryBus_;
};

// Whether the portal on the bus at `busAddress` (the user's when empty) offers both
// org.freedesktop.portal.RemoteDesktop and org.freedesktop.portal.ScreenCast.
bool desktopPortalOffered(const std::string& busAddress = {});

std::unique_ptr<ScreenCapturer> makePortalScreenCapturer(std::shared_ptr<PortalDesktop> desktop);
std::unique_ptr<ScreenChangeMonitor> makePortalScreenChangeMonitor(
    std::shared_ptr<PortalDesktop> desktop);
std::unique_ptr<InputInjector> makePortalInputInjector(std::shared_ptr<PortalDesktop> desktop);

}  // namespace quillane
