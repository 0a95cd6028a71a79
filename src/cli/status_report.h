#pragma once
// The fifteen lines of the `status` word, from a status snapshot and the host identity.
#include <string>
#include <vector>

#include "shared/crypto/device_key_pair_material.h"
#include "shared/records/status_records.h"

namespace quillane {

std::vector<std::string> statusReportLines(const MacSystemStatusSnapshot& report,
                                           const DeviceKeyPairMaterial& host);

}  // namespace quillane
