#pragma once
// The fifteen lines of the `status` word, from a status snapshot and the host identity; on a
// Wayland desktop a sixteenth after the permissions says that the desktop needs an X11 session.
#include <string>
#include <vector>

#include "shared/crypto/device_key_pair_material.h"
#include "shared/records/status_records.h"

namespace quillane {

std::vector<std::string> statusReportLines(const MacSystemStatusSnapshot& report,
                                           const DeviceKeyPairMaterial& host,
                                           bool waylandSession = false);

}  // namespace quillane
