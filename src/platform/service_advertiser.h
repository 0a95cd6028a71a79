#pragma once

#include <memory>

#include "phone/lan/lan_service_advertiser.h"

namespace quillane {

// The phone's advertiser on this system (the daemon browses, it never advertises): publishes
// through the Avahi daemon on the system bus, with a threaded poll of its own.
std::shared_ptr<LANServiceAdvertiser> makeServiceAdvertiser();

}  // namespace quillane
