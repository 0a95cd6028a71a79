#pragma once

#include <cstddef>
#include <exception>
#include <string>

namespace quillane {

// A phone asked for more slow work (status reports, project actions and AI prompts, or input
// events) than it may have under way at once. Its sentence (`what()`) is what the phone receives;
// nothing was done, and the same request may be sent again once an earlier one has been answered.
class SlowRequestLimitError : public std::exception {
 public:
  enum class Case { statusReports, projectActionsAndPrompts, inputEvents };

  SlowRequestLimitError(Case value, std::size_t limit);

  Case errorCase() const { return case_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  Case case_;
  std::string description_;
};

}  // namespace quillane
