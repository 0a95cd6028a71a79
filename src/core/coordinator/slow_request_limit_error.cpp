#include "core/coordinator/slow_request_limit_error.h"

namespace quillane {

SlowRequestLimitError::SlowRequestLimitError(Case value, std::size_t limit)
    : case_(value),
      description_(
          "This phone already has " + std::to_string(limit) + " " +
          (value == Case::statusReports ? "status reports" : "project actions or AI prompts") +
          " under way on this Mac; send this one again once one of them has been "
          "answered.") {}

}  // namespace quillane
