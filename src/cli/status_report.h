#pragma once
// The fifteen lines of the `status` word, from a status snapshot and the host identity; on a
// Wayland desktop a sixteenth after the permissions names the backend that serves it, or says
// that the desktop needs an X11 session where none does; while the owner's last answer to the
// desktop's own permission dialog was no (`desktopRefusal`), the next says so and what to do.
// Where the backend cannot list windows (`windowsListed` false), the visible applications say
// so and why.
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop_session_probe.h"
#include "shared/crypto/device_key_pair_material.h"
#include "shared/records/status_records.h"

namespace quillane {

std::vector<std::string> statusReportLines(
    const MacSystemStatusSnapshot& report, const DeviceKeyPairMaterial& host,
    std::optional<DesktopBackendKind> waylandDesktop = {}, bool windowsListed = true,
    const std::optional<std::string>& desktopRefusal = std::nullopt);

// What the reports say of the desktop's backend: its name and what serves it, or, where no
// backend serves the desktop, why it is refused and what to do.
std::string desktopBackendText(DesktopBackendKind kind);

}  // namespace quillane
