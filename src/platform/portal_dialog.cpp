#include "platform/portal_dialog.h"

#include <unistd.h>

#include <atomic>

#include "platform/session_bus.h"

namespace quillane {
namespace {

constexpr const char* kRequest = "org.freedesktop.portal.Request";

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
bool readStreams(sd_bus_message* m, PortalAnswer& answer) {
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

}  // namespace

PortalDialog::PortalDialog(SessionBus& bus, std::chrono::milliseconds answerLimit)
    : bus_(bus), answerLimit_(answerLimit) {
  if (sd_bus_match_signal(bus_.raw(), &slot_, kDesktopPortal, nullptr, kRequest, "Response",
                          onResponse, &answers_) < 0) {
    slot_ = nullptr;
  }
}

PortalDialog::~PortalDialog() { sd_bus_slot_unref(slot_); }

std::string PortalDialog::newToken() {
  static std::atomic<unsigned> counter{0};
  return "quillane" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

const std::string& PortalDialog::refusalWords() {
  static const std::string words =
      "The desktop's permission to share the screen and take input was not granted: the dialog "
      "on this computer's screen was refused or closed. To grant it, run "
      "\"quillane-remote-companion request-permissions\" on this computer (or ask for the "
      "permissions from the phone) and, in the dialog that opens on this computer, allow "
      "sharing the screen and remote control.";
  return words;
}

int PortalDialog::onResponse(sd_bus_message* m, void* userdata, sd_bus_error*) {
  PortalAnswer answer;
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
  if (path) (*static_cast<std::map<std::string, PortalAnswer>*>(userdata))[path] = answer;
  return 0;
}

std::optional<PortalAnswer> PortalDialog::step(const char* interface, const char* member,
                                               const std::string& step, const Append& leading,
                                               const Append& more, std::string& why) {
  if (!listening()) {
    why = "The session bus refused a signal match";
    return std::nullopt;
  }
  sd_bus_message* call = nullptr;
  const std::string token = newToken();
  int r = sd_bus_message_new_method_call(bus_.raw(), &call, kDesktopPortal, kDesktopPortalPath,
                                         interface, member);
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
  if (!bus_.waitUntil([&] { return answers_.contains(path); }, answerLimit_)) {
    why = "The desktop portal did not answer " + step;
    return std::nullopt;
  }
  PortalAnswer answer = std::move(answers_[path]);
  answers_.erase(path);
  if (answer.code == 1 || answer.code == 2) {
    why = refusalWords();
    return std::nullopt;
  }
  if (answer.code != 0) {
    why = "The desktop portal failed " + step;
    return std::nullopt;
  }
  return answer;
}

}  // namespace quillane
