#include "platform/portal_desktop.h"

#include <utility>

#include "platform/session_bus.h"

namespace quillane {
namespace {

// The portal answers for an interface only when a backend of it implements that interface.
bool portalOffers(SessionBus& bus) {
  const auto offers = [&](const char* interface) {
    BusReply reply;
    std::uint32_t version = 0;
    return sd_bus_get_property_trivial(bus.raw(), kDesktopPortal, kDesktopPortalPath, interface,
                                       "version", reply.error(), 'u', &version) >= 0 &&
           version > 0;
  };
  return offers(kPortalRemoteDesktop) && offers(kPortalScreenCast);
}

}  // namespace

PortalDesktop::PortalDesktop(Options options)
    : options_(std::move(options)),
      answer_(std::make_shared<PortalOwnerAnswer>(options_.refusalFile)) {}

std::shared_ptr<PortalDesktop> PortalDesktop::make(Options options) {
  std::shared_ptr<PortalDesktop> desktop(new PortalDesktop(std::move(options)));
  keepSessions(desktop, desktop->options_.delay);
  return desktop;
}

bool PortalDesktop::servicesAnswer() {
  if (const auto session = running(); session && !session->broken()) return true;
  std::lock_guard guard(queryLock_);
  SessionBus* bus = SessionBus::reopen(queryBus_, options_.busAddress);
  return bus && portalOffers(*bus);
}

std::vector<ScreenMonitor> PortalDesktop::monitors() {
  if (const auto session = running(); session && !session->broken()) return {session->monitor()};
  {
    std::lock_guard guard(monitorLock_);
    if (lastMonitor_) return {*lastMonitor_};
  }
  // The owner said no: only an ask shows the dialog again.
  if (refusal()) return {};
  std::string why;
  const auto session = use(kUseGrace, why);
  if (!session || session->broken()) return {};
  return {session->monitor()};
}

std::vector<ScreenMonitor> PortalDesktop::listedMonitors() {
  if (const auto session = running(); session && !session->broken()) return {session->monitor()};
  {
    std::lock_guard guard(monitorLock_);
    if (lastMonitor_) return {*lastMonitor_};
  }
  if (sessions_->opening()) return {};
  return monitors();
}

std::unique_ptr<PortalSharingSession> PortalDesktop::openSession(std::string& why) {
  auto session = PortalSharingSession::start(
      PortalSharingSession::Setup{.busAddress = options_.busAddress,
                                  .tokenFile = options_.tokenFile,
                                  .answerLimit = options_.answerLimit,
                                  .waylandDisplay = options_.waylandDisplay},
      why);
  answer_->note(session != nullptr, why);
  if (!session || !session->readFrames(why)) return nullptr;
  std::lock_guard guard(monitorLock_);
  lastMonitor_ = session->monitor();
  return session;
}

std::optional<std::string> PortalDesktop::refusal() { return answer_->refusal(); }

void PortalDesktop::ask() {
  // A running session is the owner's yes already.
  if (const auto session = running(); session && !session->broken()) return;
  // A session on its way shows its dialog now: the ask takes that dialog's answer.
  if (sessions_->opening()) {
    answer_->ask([keeper = sessions_] {
      keeper->awaitOpen();
      return false;  // the answer the open noted tells
    });
    return;
  }
  // The owner asked: no pause after an earlier failure holds this back.
  retryPause_.clear();
  answer_->ask([keeper = sessions_] {
    std::string why;
    return keeper->use(std::chrono::milliseconds::zero(), why) != nullptr;
  });
}

std::optional<std::string> PortalDesktop::awaitAnswer() { return answer_->awaitAnswer(); }

bool desktopPortalOffered(const std::string& busAddress) {
  const auto bus = SessionBus::connect(busAddress);
  return bus && portalOffers(*bus);
}

}  // namespace quillane
