#pragma once

#include <memory>

#include "shared/lan/lan_service_advertiser.h"

namespace quillane {

// Publishes through the Avahi daemon on the system bus, with a threaded poll of its own.
std::shared_ptr<LANServiceAdvertiser> makeServiceAdvertiser();

}  // namespace quillane
