#pragma once
// The one rule for a relay URL this computer can dial: an absolute URL (scheme, then "//"
// and an authority) whose host is not empty. Which schemes a caller goes on with is the
// caller's choice; everything else about the text is judged here only.
#include <boost/url/url_view.hpp>
#include <optional>
#include <string_view>

namespace quillane {

// The parsed URL, viewing `text` (which must outlive it), or absent when the rule fails.
std::optional<boost::urls::url_view> dialableRelayURL(std::string_view text);

}  // namespace quillane
