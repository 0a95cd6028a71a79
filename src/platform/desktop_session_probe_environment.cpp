// The session type from the environment the daemon was started with.
#include <cstdlib>
#include <utility>

#include "platform/desktop_session_probe.h"

namespace quillane {
namespace {

std::optional<std::string> processEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

class EnvironmentDesktopSessionProbe final : public DesktopSessionProbe {
 public:
  explicit EnvironmentDesktopSessionProbe(EnvironmentLookup lookup)
      : lookup_(lookup ? std::move(lookup) : EnvironmentLookup(processEnvironment)) {}

  bool isWaylandSession() override {
    if (lookup_("XDG_SESSION_TYPE") == "wayland") return true;
    const auto display = lookup_("WAYLAND_DISPLAY");
    return display && !display->empty();
  }

 private:
  const EnvironmentLookup lookup_;
};

}  // namespace

std::unique_ptr<DesktopSessionProbe> makeDesktopSessionProbe(EnvironmentLookup lookup) {
  return std::make_unique<EnvironmentDesktopSessionProbe>(std::move(lookup));
}

}  // namespace quillane
