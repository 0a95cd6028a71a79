#include "platform/service_browser.h"

namespace quillane {

std::string BrowseResult::endpointDescription() const {
  std::string host = address;
  if (!interfaceName.empty() && address.find('%') == std::string::npos) host += "%" + interfaceName;
  if (address.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

}  // namespace quillane
