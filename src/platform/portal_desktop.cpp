// The desktop portal over the session bus. Each dialog step is a method call that returns a
// Request object; the step's outcome comes later as that object's Response signal (0 done,
// 1 the owner refused, 2 the dialog was closed otherwise). Every Response signal of the portal
// is kept from the first call on, so none can arrive before it is waited for.
#include "platform/portal_desktop.h"

#include <fcntl.h>
#include <linux/input-event-codes.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <map>
#include <system_error>
#include <thread>

#include "core/storage/secure_file.h"
#include "platform/session_bus.h"

namespace quillane {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
constexpr const char* kSession = "org.freedesktop.portal.Session";
constexpr std::uint32_t kKeyboard = 1, kPointer = 2;
constexpr std::uint32_t kMonitor = 1;
constexpr std::uint32_t kCursorEmbedded = 2;
// Kept until the owner revokes it.
constexpr std::uint32_t kPersistUntilRevoked = 2;

constexpr const char* kNotGranted =
    "The desktop's permission to share the screen and take input was not granted: the dialog on "
    "this computer's screen was refused or closed. To grant it, run "
    "\"quillane-remote-companion request-permissions\" on this computer (or ask for the "
    "permissions from the phone) and, in the dialog that opens on this computer, allow sharing "
    "the screen and remote control.";

struct Answer {
  std::uint32_t code = 0;
  std::string sessionHandle;
  std::string restoreToken;
  std::optional<std::uint32_t> node;
  std::int32_t x = 0, y = 0, width = 0, height = 0;
};

using Answers = std::map<std::string, Answer>;

// Reads a{sv} entries, handing each key to `read`, which reads the variant or returns false
// to have it skipped.
int readDictionary(sd_bus_message* m, const std::function<bool(const std::string&)>& read) {
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
    if (!read(key ? key : "") && (r = sd_bus_message_skip(m, "v")) < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

// Start's "streams": a(ua{sv}); the first stream is the one cast.
bool readStreams(sd_bus_message* m, Answer& answer) {
  if (sd_bus_message_enter_container(m, 'v', "a(ua{sv})") < 0 ||
      sd_bus_message_enter_container(m, 'a', "(ua{sv})") < 0) {
    return false;
  }
  while (sd_bus_message_enter_container(m, 'r', "ua{sv}") > 0) {
    std::uint32_t node = 0;
    if (sd_bus_message_read(m, "u", &node) < 0) return false;
    const bool first = !answer.node;
    if (first) answer.node = node;
    if (readDictionary(m, [&](const std::string& key) {
          if (!first) return false;
          if (key == "size")
            return sd_bus_message_read(m, "v", "(ii)", &answer.width, &answer.height) >= 0;
          if (key == "position")
            return sd_bus_message_read(m, "v", "(ii)", &answer.x, &answer.y) >= 0;
          return false;
        }) < 0) {
      return false;
    }
    sd_bus_message_exit_container(m);
  }
  sd_bus_message_exit_container(m);
  sd_bus_message_exit_container(m);
  return true;
}

int onResponse(sd_bus_message* m, void* userdata, sd_bus_error*) {
  Answer answer;
  if (sd_bus_message_read(m, "u", &answer.code) < 0) return 0;
  readDictionary(m, [&](const std::string& key) {
    const char* text = nullptr;
    if (key == "session_handle" || key == "restore_token") {
      if (sd_bus_message_read(m, "v", "s", &text) < 0) return false;
      (key == "session_handle" ? answer.sessionHandle : answer.restoreToken) = text ? text : "";
      return true;
    }
    if (key == "streams") {
      const bool read = readStreams(m, answer);
      if (!read) answer.node.reset();
      return read;
    }
    return false;
  });
  const char* path = sd_bus_message_get_path(m);
  if (path) (*static_cast<Answers*>(userdata))[path] = std::move(answer);
  return 0;
}

// Whether the portal's backend is KDE's of Plasma 5 (its remote desktop at version 1), which
// takes a vertical scroll distance the other way up: positive scrolls up there, down elsewhere.
bool backendScrollsUpward(sd_bus* bus) {
  BusReply reply;
  std::uint32_t version = 0;
  return sd_bus_get_property_trivial(bus, "org.freedesktop.impl.portal.desktop.kde", kPortalPath,
                                     "org.freedesktop.impl.portal.RemoteDesktop", "version",
                                     reply.error(), 'u', &version) >= 0 &&
         version == 1;
}

std::string newToken() {
  static std::atomic<unsigned> counter{0};
  return "quillane" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

// One dialog step: calls `member` of `interface` whose last argument is the a{sv} options
// (`handle_token` added first, then `more`), then waits for the Request's Response.
class Steps {
 public:
  Steps(SessionBus& bus, Answers& answers) : bus_(bus), answers_(answers) {}

  std::optional<Answer> run(const char* interface, const char* member, const std::string& step,
                            const std::function<int(sd_bus_message*)>& leading,
                            const std::function<int(sd_bus_message*)>& more, std::string& why) {
    sd_bus_message* call = nullptr;
    const std::string token = newToken();
    int r =
        sd_bus_message_new_method_call(bus_.raw(), &call, kPortal, kPortalPath, interface, member);
    if (r >= 0 && leading) r = leading(call);
    if (r >= 0) r = sd_bus_message_open_container(call, 'a', "{sv}");
    if (r >= 0) r = sd_bus_message_append(call, "{sv}", "handle_token", "s", token.c_str());
    if (r >= 0 && more) r = more(call);
    if (r >= 0) r = sd_bus_message_close_container(call);
    BusReply reply;
    if (r >= 0) r = sd_bus_call(bus_.raw(), call, 0, reply.error(), reply.out());
    sd_bus_message_unref(call);
    const char* handle = nullptr;
    if (r < 0 || sd_bus_message_read(reply.message(), "o", &handle) < 0 || !handle) {
      why = "The desktop portal refused " + step + ": " + reply.errorText(r);
      return std::nullopt;
    }
    const std::string path = handle;
    if (!bus_.waitUntil([&] { return answers_.contains(path); },
                        PortalSharingSession::kAnswerLimit)) {
      why = "The desktop portal did not answer " + step;
      return std::nullopt;
    }
    Answer answer = std::move(answers_[path]);
    answers_.erase(path);
    if (answer.code == 1 || answer.code == 2) {
      why = kNotGranted;
      return std::nullopt;
    }
    if (answer.code != 0) {
      why = "The desktop portal failed " + step;
      return std::nullopt;
    }
    return answer;
  }

 private:
  SessionBus& bus_;
  Answers& answers_;
};

}  // namespace

std::unique_ptr<PortalSharingSession> PortalSharingSession::start(
    const std::string& busAddress, const std::filesystem::path& tokenFile, std::string& why) {
  std::optional<std::string> stored;
  try {
    stored = readFileIfExists(tokenFile);
  } catch (const std::exception& error) {
    why = "The desktop portal's token file " + tokenFile.string() +
          " cannot be read: " + error.what();
    return nullptr;
  }
  std::unique_ptr<PortalSharingSession> session(new PortalSharingSession());
  session->bus_ = SessionBus::connect(busAddress);
  if (!session->bus_) {
    why = "The session bus cannot be reached";
    return nullptr;
  }
  sd_bus* bus = session->bus_->raw();
  // Slots live as long as the connection; the answers live as long as the session, so no
  // dispatch of the connection outlives them.
  auto answers = std::make_shared<Answers>();
  session->keep_ = answers;
  if (sd_bus_match_signal(bus, nullptr, kPortal, nullptr, kRequest, "Response", onResponse,
                          answers.get()) < 0) {
    why = "The session bus refused a signal match";
    return nullptr;
  }
  Steps steps(*session->bus_, *answers);
  const auto onSession = [&](sd_bus_message* m) {
    return sd_bus_message_append(m, "o", session->sessionPath_.c_str());
  };
  const std::string sessionToken = newToken();
  auto created = steps.run(
      kRemoteDesktop, "CreateSession", "to open a session", nullptr,
      [&](sd_bus_message* m) {
        return sd_bus_message_append(m, "{sv}", "session_handle_token", "s", sessionToken.c_str());
      },
      why);
  if (!created) return nullptr;
  session->sessionPath_ = created->sessionHandle;
  if (sd_bus_match_signal(bus, nullptr, kPortal, session->sessionPath_.c_str(), kSession, "Closed",
                          SessionBus::raiseFlag, &session->closed_) < 0) {
    why = "The session bus refused a signal match";
    return nullptr;
  }
  // The owner's earlier choice, passed with the ask to keep this one. A remote desktop
  // session keeps its screen choice with its devices: the portal refuses either option on the
  // screen step of such a session.
  if (!steps.run(
          kRemoteDesktop, "SelectDevices", "to choose the devices", onSession,
          [&](sd_bus_message* m) {
            int r = sd_bus_message_append(m, "{sv}{sv}", "types", "u", kKeyboard | kPointer,
                                          "persist_mode", "u", kPersistUntilRevoked);
            if (r >= 0 && stored && !stored->empty()) {
              r = sd_bus_message_append(m, "{sv}", "restore_token", "s", stored->c_str());
            }
            return r;
          },
          why) ||
      !steps.run(
          kScreenCast, "SelectSources", "to choose the screen", onSession,
          [&](sd_bus_message* m) {
            return sd_bus_message_append(m, "{sv}{sv}{sv}", "types", "u", kMonitor, "multiple", "b",
                                         0, "cursor_mode", "u", kCursorEmbedded);
          },
          why)) {
    return nullptr;
  }
  auto started = steps.run(
      kRemoteDesktop, "Start", "to start",
      [&](sd_bus_message* m) {
        const int r = onSession(m);
        return r < 0 ? r : sd_bus_message_append(m, "s", "");
      },
      nullptr, why);
  if (!started) return nullptr;
  if (!started->node) {
    why = "The desktop portal started no screen cast stream";
    return nullptr;
  }
  if (!started->restoreToken.empty() && started->restoreToken != stored) {
    try {
      writeFileAtomically(tokenFile, started->restoreToken);
    } catch (const std::exception& error) {
      // The session works; the owner will be asked again next time.
      why = "The desktop portal's token could not be kept in " + tokenFile.string() + ": " +
            error.what();
    }
  }
  session->verticalScroll_ = backendScrollsUpward(bus) ? -1 : 1;
  session->node_ = *started->node;
  session->monitor_ = ScreenMonitor{
      .id = session->node_ == 0 ? 1 : session->node_,
      .name = "portal",
      .bounds = {started->x, started->y, started->width, started->height},
      .primary = true,
  };
  {
    BusReply reply;
    const int r =
        sd_bus_call_method(bus, kPortal, kPortalPath, kScreenCast, "OpenPipeWireRemote",
                           reply.error(), reply.out(), "oa{sv}", session->sessionPath_.c_str(), 0);
    int fd = -1;
    if (r < 0 || sd_bus_message_read(reply.message(), "h", &fd) < 0 ||
        (session->pipeWireFd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 3)) < 0) {
      why = "The desktop portal gave no PipeWire connection: " + reply.errorText(r);
      return nullptr;
    }
  }
  return session;
}

bool PortalSharingSession::refusedByOwner(const std::string& why) { return why == kNotGranted; }

bool PortalSharingSession::readFrames(std::string& why) {
  frames_ =
      PipeWireFrameStream::open(PipeWireFrameStream::Remote{.fd = takePipeWireFd()}, node_, why);
  if (!frames_) return false;
  framesFrom_ = std::chrono::steady_clock::now();
  // Input needs no picture: the session serves it before the first frame (a compositor whose
  // screen is asleep sends none). Only a portal that gave no size waits for the frame's.
  if (monitor_.bounds.width > 0 && monitor_.bounds.height > 0) return true;
  if (!frames_->waitForFirstFrame(kFirstFrameLimit, why)) return false;
  frames_->withFrame([&](const ScreenImage& frame) {
    monitor_.bounds.width = frame.width;
    monitor_.bounds.height = frame.height;
  });
  return true;
}

int PortalSharingSession::takePipeWireFd() { return std::exchange(pipeWireFd_, -1); }

PortalSharingSession::~PortalSharingSession() {
  frames_.reset();
  if (pipeWireFd_ >= 0) ::close(pipeWireFd_);
  if (bus_ && !sessionPath_.empty() && !closed_ && bus_->open()) {
    BusReply reply;
    sd_bus_call_method(bus_->raw(), kPortal, sessionPath_.c_str(), kSession, "Close", reply.error(),
                       reply.out(), "");
  }
}

bool PortalSharingSession::closedByPortal() const {
  bus_->dispatchPending();
  return closed_ || !bus_->open();
}

bool PortalSharingSession::broken() const {
  {
    std::lock_guard guard(lock_);
    if (closedByPortal()) return true;
  }
  return frames_ && frames_->failed();
}

bool PortalSharingSession::grab(const ScreenRect& area, const ScreenCapturer::ImageUse& use) const {
  if (!frames_) return false;
  // The first frame may still be on its way; past the first frame's limit, a grab without one
  // fails at once.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      framesFrom_ + kFirstFrameLimit - std::chrono::steady_clock::now());
  if (frames_->sequence() == 0 && left.count() > 0) frames_->waitForFrame(left);
  return frames_->withArea(area, monitor_.bounds.x, monitor_.bounds.y, use);
}

std::uint64_t PortalSharingSession::framesOver(const ScreenRect&) const {
  return frames_ ? frames_->sequence() : 0;
}

// Every input call: (o session, a{sv} options, arguments...).
bool PortalSharingSession::notify(const char* member, const char* types, ...) {
  std::lock_guard guard(lock_);
  if (closedByPortal()) return false;
  sd_bus_message* call = nullptr;
  int r = sd_bus_message_new_method_call(bus_->raw(), &call, kPortal, kPortalPath, kRemoteDesktop,
                                         member);
  if (r >= 0) r = sd_bus_message_append(call, "oa{sv}", sessionPath_.c_str(), 0);
  if (r >= 0) {
    va_list arguments;
    va_start(arguments, types);
    r = sd_bus_message_appendv(call, types, arguments);
    va_end(arguments);
  }
  BusReply reply;
  if (r >= 0) r = sd_bus_call(bus_->raw(), call, 0, reply.error(), reply.out());
  sd_bus_message_unref(call);
  return r >= 0;
}

bool PortalSharingSession::movePointer(std::int32_t x, std::int32_t y) {
  const ScreenRect& bounds = monitor_.bounds;
  const double streamX = std::clamp(x - bounds.x, 0, std::max(bounds.width - 1, 0));
  const double streamY = std::clamp(y - bounds.y, 0, std::max(bounds.height - 1, 0));
  return notify("NotifyPointerMotionAbsolute", "udd", node_, streamX, streamY);
}

bool PortalSharingSession::pressButton(std::int32_t evdevButton, bool down) {
  return notify("NotifyPointerButton", "iu", evdevButton, static_cast<std::uint32_t>(down));
}

bool PortalSharingSession::scrollPixels(double down, double right) {
  std::lock_guard guard(lock_);
  if (closedByPortal()) return false;
  BusReply reply;
  return sd_bus_call_method(bus_->raw(), kPortal, kPortalPath, kRemoteDesktop, "NotifyPointerAxis",
                            reply.error(), reply.out(), "oa{sv}dd", sessionPath_.c_str(), 1,
                            "finish", "b", 1, right, down * verticalScroll_) >= 0;
}

void PortalSharingSession::warmUp() {
  warmUp_.beforeKey([this] {
    notify("NotifyKeyboardKeycode", "iu", KEY_LEFTSHIFT, 1u);
    notify("NotifyKeyboardKeycode", "iu", KEY_LEFTSHIFT, 0u);
  });
}

bool PortalSharingSession::pressKeycode(std::uint16_t evdevCode, bool down) {
  warmUp();
  return notify("NotifyKeyboardKeycode", "iu", static_cast<std::int32_t>(evdevCode),
                static_cast<std::uint32_t>(down));
}

bool PortalSharingSession::pressKeysym(std::uint32_t keysym, bool down) {
  warmUp();
  return notify("NotifyKeyboardKeysym", "iu", static_cast<std::int32_t>(keysym),
                static_cast<std::uint32_t>(down));
}

// The owner's last answer, shared with the ask's thread.
struct PortalDesktop::OwnerAnswer {
  explicit OwnerAnswer(std::filesystem::path file) : refusalFile(std::move(file)) {}

  // A started session is a yes; a refused or closed dialog a no; any other failure tells
  // nothing of the owner.
  void note(bool started, const std::string& why) {
    if (!started && !PortalSharingSession::refusedByOwner(why)) return;
    bool inMemory = refusalFile.empty();
    if (!inMemory) {
      std::error_code error;
      if (started) {
        std::filesystem::remove(refusalFile, error);
      } else {
        try {
          writeFileAtomically(refusalFile, "refused\n");
        } catch (const std::exception&) {
          inMemory = true;  // this process at least tells it
        }
      }
    }
    std::lock_guard guard(lock);
    refusedHere = !started && inMemory;
  }

  bool refused() {
    {
      std::lock_guard guard(lock);
      if (refusedHere) return true;
    }
    std::error_code error;
    return !refusalFile.empty() && std::filesystem::exists(refusalFile, error);
  }

  const std::filesystem::path refusalFile;
  std::mutex lock;  // guards what follows
  std::condition_variable answered;
  bool refusedHere = false;
  bool asking = false;
};

PortalDesktop::PortalDesktop(Options options)
    : options_(std::move(options)), answer_(std::make_shared<OwnerAnswer>(options_.refusalFile)) {}

std::shared_ptr<PortalDesktop> PortalDesktop::make(Options options) {
  std::shared_ptr<PortalDesktop> desktop(new PortalDesktop(std::move(options)));
  std::weak_ptr<PortalDesktop> weak = desktop;
  desktop->sessions_ = std::make_shared<ScreenSharingSession<PortalSharingSession>>(
      [weak](std::string& why) -> std::unique_ptr<PortalSharingSession> {
        auto self = weak.lock();
        return self ? self->openSession(why) : nullptr;
      },
      desktop->options_.delay);
  return desktop;
}

bool PortalDesktop::servicesAnswer() { return desktopPortalOffered(options_.busAddress); }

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

std::unique_ptr<PortalSharingSession> PortalDesktop::openSession(std::string& why) {
  return retryPause_.attempt<PortalSharingSession>(
      [this](std::string& why) {
        auto session = PortalSharingSession::start(options_.busAddress, options_.tokenFile, why);
        answer_->note(session != nullptr, why);
        if (!session || !session->readFrames(why)) return std::unique_ptr<PortalSharingSession>();
        std::lock_guard guard(monitorLock_);
        lastMonitor_ = session->monitor();
        return session;
      },
      why);
}

std::shared_ptr<PortalSharingSession> PortalDesktop::use(std::chrono::milliseconds grace,
                                                         std::string& why) {
  return sessions_->use(grace, why);
}

std::shared_ptr<PortalSharingSession> PortalDesktop::running() { return sessions_->current(); }

std::optional<std::string> PortalDesktop::refusal() {
  if (!answer_->refused()) return std::nullopt;
  return std::string(kNotGranted);
}

void PortalDesktop::ask() {
  // A running session is the owner's yes already.
  if (const auto session = running(); session && !session->broken()) return;
  std::lock_guard guard(answer_->lock);
  if (answer_->asking) return;
  answer_->asking = true;
  try {
    std::thread([answer = answer_, busAddress = options_.busAddress,
                 tokenFile = options_.tokenFile] {
      std::string why;
      auto session = PortalSharingSession::start(busAddress, tokenFile, why);
      answer->note(session != nullptr, why);
      session.reset();  // closes it
      std::lock_guard guard(answer->lock);
      answer->asking = false;
      answer->answered.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    answer_->asking = false;  // no thread: nothing asked
  }
}

void PortalDesktop::awaitAnswer() {
  std::unique_lock guard(answer_->lock);
  answer_->answered.wait(guard, [&] { return !answer_->asking; });
}

bool desktopPortalOffered(const std::string& busAddress) {
  const auto bus = SessionBus::connect(busAddress);
  if (!bus) return false;
  // The portal answers for an interface only when a backend of it implements that interface.
  const auto offers = [&](const char* interface) {
    BusReply reply;
    std::uint32_t version = 0;
    return sd_bus_get_property_trivial(bus->raw(), kPortal, kPortalPath, interface, "version",
                                       reply.error(), 'u', &version) >= 0 &&
           version > 0;
  };
  return offers(kRemoteDesktop) && offers(kScreenCast);
}

}  // namespace quillane
