// A stand-in for the desktop portal on a private bus, for the tests: it owns
// org.freedesktop.portal.Desktop on the bus in DBUS_SESSION_BUS_ADDRESS and answers
// RemoteDesktop (CreateSession, SelectDevices, Start, the Notify* input calls) and ScreenCast
// (SelectSources, OpenPipeWireRemote) as the portal does: each dialog step returns its Request
// object and answers through that object's Response signal. Start's answer lists one stream
// (node 42, 64x48) and a new restore token "granted-N" (N counting the starts). It prints
// "ready" once it owns the name, then one line per call: the member, then its options as
// key=value (handle tokens left out) or its arguments.
//   --start-answer N     Start's Response code (1: the owner refused, 2: the dialog was closed)
//   --fail STEP          the dialog step STEP (CreateSession, SelectDevices, SelectSources,
//                        Start) fails with a D-Bus error, as a portal whose backend failed does
//   --silent STEP        STEP returns its Request object but never answers it
//   --hold STEP          STEP's answer waits until a line "answer" comes on standard input
//                        (an owner who takes a while); "held STEP" is printed when it waits
//   --screen-cast-only   no RemoteDesktop interface
//   --kde-backend        also owns the name of KDE's backend of Plasma 5, whose RemoteDesktop
//                        (version 1) is what the daemon asks to learn which backend it is
#include <poll.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr std::uint32_t kNode = 42;
std::uint32_t startAnswer = 0;
int starts = 0;
std::set<std::string> failing, silent, held;
// The answers that wait for a line "answer".
std::vector<std::function<void()>> waiting;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// The sender's unique name as the portal puts it in object paths: ":1.23" -> "1_23".
std::string senderPart(sd_bus_message* m) {
  std::string sender = sd_bus_message_get_sender(m) ? sd_bus_message_get_sender(m) : "";
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  return sender;
}

struct Options {
  std::string handleToken;
  std::string sessionHandleToken;
  std::string shown;  // " key=value" each
};

// Reads the a{sv} options, keeping the tokens and showing the rest.
int readOptions(sd_bus_message* m, Options& options) {
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    char type = 0;
    const char* contents = nullptr;
    if ((r = sd_bus_message_read(m, "s", &key)) < 0 ||
        (r = sd_bus_message_peek_type(m, &type, &contents)) < 0 ||
        (r = sd_bus_message_enter_container(m, 'v', contents)) < 0) {
      return r;
    }
    std::string value;
    if (std::strcmp(contents, "s") == 0) {
      const char* text = nullptr;
      if ((r = sd_bus_message_read(m, "s", &text)) < 0) return r;
      value = text ? text : "";
    } else if (std::strcmp(contents, "u") == 0) {
      std::uint32_t number = 0;
      if ((r = sd_bus_message_read(m, "u", &number)) < 0) return r;
      value = std::to_string(number);
    } else if (std::strcmp(contents, "b") == 0) {
      int flag = 0;
      if ((r = sd_bus_message_read(m, "b", &flag)) < 0) return r;
      value = flag ? "true" : "false";
    } else if ((r = sd_bus_message_skip(m, contents)) < 0) {
      return r;
    }
    sd_bus_message_exit_container(m);  // variant
    sd_bus_message_exit_container(m);  // entry
    const std::string name = key ? key : "";
    if (name == "handle_token") {
      options.handleToken = value;
    } else if (name == "session_handle_token") {
      options.sessionHandleToken = value;
    } else {
      options.shown += " " + name + "=" + value;
    }
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

// Replies with the Request object's path, then answers through its Response signal with
// `code` and what `results` appends inside a{sv}: at once, later or never, as the options say
// for the call's member; or fails the call.
int answer(sd_bus_message* call, const Options& options, std::uint32_t code,
           std::function<int(sd_bus_message*)> results, sd_bus_error* error) {
  const std::string member = sd_bus_message_get_member(call);
  if (failing.contains(member)) {
    return sd_bus_error_set(error, "org.freedesktop.portal.Error.Failed",
                            (member + " failed in the portal's backend").c_str());
  }
  const std::string request =
      std::string(kPath) + "/request/" + senderPart(call) + "/" + options.handleToken;
  int r = sd_bus_reply_method_return(call, "o", request.c_str());
  if (r < 0 || silent.contains(member)) return r;
  sd_bus* bus = sd_bus_message_get_bus(call);
  auto respond = [bus, request, code, results = std::move(results)] {
    sd_bus_message* signal = nullptr;
    int r = sd_bus_message_new_signal(bus, &signal, request.c_str(),
                                      "org.freedesktop.portal.Request", "Response");
    if (r >= 0) r = sd_bus_message_append(signal, "u", code);
    if (r >= 0) r = sd_bus_message_open_container(signal, 'a', "{sv}");
    if (r >= 0) r = results(signal);
    if (r >= 0) r = sd_bus_message_close_container(signal);
    if (r >= 0) r = sd_bus_send(bus, signal, nullptr);
    sd_bus_message_unref(signal);
    return r;
  };
  if (held.contains(member)) {
    waiting.push_back(respond);
    say("held " + member);
    return r;
  }
  return respond();
}

int noResults(sd_bus_message*) { return 0; }

int createSession(sd_bus_message* m, void*, sd_bus_error* error) {
  Options options;
  if (readOptions(m, options) < 0) return -EINVAL;
  say("CreateSession" + options.shown);
  const std::string session =
      std::string(kPath) + "/session/" + senderPart(m) + "/" + options.sessionHandleToken;
  return answer(
      m, options, 0,
      [session](sd_bus_message* s) {
        return sd_bus_message_append(s, "{sv}", "session_handle", "s", session.c_str());
      },
      error);
}

// A dialog step on a session: (o session, a{sv} options), answered with nothing.
int sessionStep(sd_bus_message* m, void*, sd_bus_error* error) {
  const char* session = nullptr;
  Options options;
  if (sd_bus_message_read(m, "o", &session) < 0 || readOptions(m, options) < 0) return -EINVAL;
  const std::string member = sd_bus_message_get_member(m);
  say(member + options.shown);
  // Every session here is a remote desktop session, which keeps its screen choice with its
  // devices.
  if (member == "SelectSources" && (options.shown.find(" persist_mode=") != std::string::npos ||
                                    options.shown.find(" restore_token=") != std::string::npos)) {
    return sd_bus_error_set(error, "org.freedesktop.portal.Error.InvalidArgument",
                            "Remote desktop sessions cannot persist");
  }
  return answer(m, options, 0, noResults, error);
}

int start(sd_bus_message* m, void*, sd_bus_error* error) {
  const char *session = nullptr, *parent = nullptr;
  Options options;
  if (sd_bus_message_read(m, "os", &session, &parent) < 0 || readOptions(m, options) < 0) {
    return -EINVAL;
  }
  say("Start" + options.shown);
  const std::string token = "granted-" + std::to_string(++starts);
  return answer(
      m, options, startAnswer,
      [token](sd_bus_message* s) {
        if (startAnswer != 0) return 0;
        return sd_bus_message_append(s, "{sv}{sv}{sv}", "devices", "u", 3u, "restore_token", "s",
                                     token.c_str(), "streams", "a(ua{sv})", 1, kNode, 2, "size",
                                     "(ii)", 64, 48, "position", "(ii)", 0, 0);
      },
      error);
}

int openPipeWireRemote(sd_bus_message* m, void*, sd_bus_error*) {
  const char* session = nullptr;
  Options options;
  if (sd_bus_message_read(m, "o", &session) < 0 || readOptions(m, options) < 0) return -EINVAL;
  say("OpenPipeWireRemote");
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return -errno;
  const int r = sd_bus_reply_method_return(m, "h", ends[0]);
  ::close(ends[0]);
  ::close(ends[1]);
  return r;
}

// An input call: (o session, a{sv} options, then `types`), shown with its arguments.
int notify(sd_bus_message* m, void*, sd_bus_error*) {
  const char* session = nullptr;
  Options options;
  if (sd_bus_message_read(m, "o", &session) < 0 || readOptions(m, options) < 0) return -EINVAL;
  std::string line = sd_bus_message_get_member(m);
  line += options.shown;
  char type = 0;
  const char* contents = nullptr;
  while (sd_bus_message_peek_type(m, &type, &contents) > 0) {
    if (type == 'd') {
      double value = 0;
      sd_bus_message_read(m, "d", &value);
      line += " " + std::to_string(static_cast<long>(value));
    } else if (type == 'i') {
      std::int32_t value = 0;
      sd_bus_message_read(m, "i", &value);
      line += " " + std::to_string(value);
    } else if (type == 'u') {
      std::uint32_t value = 0;
      sd_bus_message_read(m, "u", &value);
      line += " " + std::to_string(value);
    } else {
      return -EINVAL;
    }
  }
  say(line);
  return sd_bus_reply_method_return(m, "");
}

int closeSession(sd_bus_message* m, void*, sd_bus_error*) {
  say("Close");
  return sd_bus_reply_method_return(m, "");
}

int version(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
            sd_bus_error*) {
  return sd_bus_message_append(reply, "u", 2u);
}

const sd_bus_vtable kRemoteDesktop[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("CreateSession", "a{sv}", "o", createSession, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SelectDevices", "oa{sv}", "o", sessionStep, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Start", "osa{sv}", "o", start, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("NotifyPointerMotionAbsolute", "oa{sv}udd", "", notify,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("NotifyPointerButton", "oa{sv}iu", "", notify, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("NotifyPointerAxis", "oa{sv}dd", "", notify, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("NotifyKeyboardKeycode", "oa{sv}iu", "", notify, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("NotifyKeyboardKeysym", "oa{sv}iu", "", notify, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("version", "u", version, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};
const sd_bus_vtable kScreenCast[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("SelectSources", "oa{sv}", "o", sessionStep, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("OpenPipeWireRemote", "oa{sv}", "h", openPipeWireRemote,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("version", "u", version, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};
int kdeVersion(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
               sd_bus_error*) {
  return sd_bus_message_append(reply, "u", 1u);
}

const sd_bus_vtable kKdeRemoteDesktop[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("version", "u", kdeVersion, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};
const sd_bus_vtable kSession[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Close", "", "", closeSession, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main(int argc, char** argv) {
  bool remoteDesktop = true;
  bool kdeBackend = false;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--start-answer" && i + 1 < argc) startAnswer = std::stoul(argv[++i]);
    if (word == "--fail" && i + 1 < argc) failing.insert(argv[++i]);
    if (word == "--silent" && i + 1 < argc) silent.insert(argv[++i]);
    if (word == "--hold" && i + 1 < argc) held.insert(argv[++i]);
    if (word == "--screen-cast-only") remoteDesktop = false;
    if (word == "--kde-backend") kdeBackend = true;
  }
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) {
    std::fprintf(stderr, "no bus\n");
    return 1;
  }
  sd_bus_negotiate_fds(bus, 1);
  if ((remoteDesktop &&
       sd_bus_add_object_vtable(bus, nullptr, kPath, "org.freedesktop.portal.RemoteDesktop",
                                kRemoteDesktop, nullptr) < 0) ||
      sd_bus_add_object_vtable(bus, nullptr, kPath, "org.freedesktop.portal.ScreenCast",
                               kScreenCast, nullptr) < 0 ||
      sd_bus_add_fallback_vtable(bus, nullptr, "/org/freedesktop/portal/desktop/session",
                                 "org.freedesktop.portal.Session", kSession, nullptr,
                                 nullptr) < 0 ||
      (kdeBackend &&
       (sd_bus_add_object_vtable(bus, nullptr, kPath, "org.freedesktop.impl.portal.RemoteDesktop",
                                 kKdeRemoteDesktop, nullptr) < 0 ||
        sd_bus_request_name(bus, "org.freedesktop.impl.portal.desktop.kde", 0) < 0)) ||
      sd_bus_request_name(bus, "org.freedesktop.portal.Desktop", 0) < 0) {
    std::fprintf(stderr, "cannot serve the portal\n");
    return 1;
  }
  say("ready");
  std::string input;
  bool inputOpen = true;
  while (true) {
    const int r = sd_bus_process(bus, nullptr);
    if (r < 0) break;
    if (r > 0) continue;
    pollfd watched[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0},
                         {inputOpen ? STDIN_FILENO : -1, POLLIN, 0}};
    std::uint64_t until = 0;
    int timeout = -1;
    if (sd_bus_get_timeout(bus, &until) > 0 && until != UINT64_MAX) timeout = 100;
    if (::poll(watched, 2, timeout) < 0 && errno != EINTR) break;
    if (watched[1].revents & (POLLIN | POLLHUP)) {
      char buffer[256];
      const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (got <= 0) {
        inputOpen = false;
        continue;
      }
      input.append(buffer, static_cast<std::size_t>(got));
      for (std::size_t end; (end = input.find('\n')) != std::string::npos;) {
        const std::string line = input.substr(0, end);
        input.erase(0, end + 1);
        if (line != "answer") continue;
        for (auto& respond : std::exchange(waiting, {})) respond();
      }
    }
  }
  sd_bus_flush_close_unref(bus);
  return 0;
}
