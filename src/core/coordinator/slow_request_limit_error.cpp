#include "core/coordinator/slow_request_limit_error.h"

#include <string_view>

namespace quillane {

namespace {

std::string_view kindOf(SlowRequestLimitError::Case value) {
  switch (value) {
    case SlowRequestLimitError::Case::statusReports:
      return "status reports";
    case SlowRequestLimitError::Case::projectActionsAndPrompts:
      return "project actions or AI prompts";
    case SlowRequestLimitError::Case::inputEvents:
      return "input events";
  }
  return "requests";
}

}  // namespace

SlowRequestLimitError::SlowRequestLimitError(Case value, std::size_t limit)
    : case_(value),
      description_("This phone already has " + std::to_string(limit) + " " +
                   std::string(kindOf(value)) +
                   " under way on this Mac; send this one again once one of them has been "
                   "answered.") {}

}  // namespace quillane
