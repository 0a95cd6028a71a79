#include "core/transport/relay_url.h"

#include <boost/url/parse.hpp>

namespace quillane {

std::optional<boost::urls::url_view> dialableRelayURL(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return std::nullopt;
  return *parsed;
}

}  // namespace quillane
