#pragma once

#include <exception>
#include <string>

namespace quillane {

// A phone asked for work that a service of this computer would do, and this computer has no
// such service. Its sentence (`what()`) is what the phone receives; nothing was done.
class ServiceUnavailableError : public std::exception {
 public:
  enum class Case {
    terminalCommands,
    aiPrompts,
    projectActions,
    desktopSnapshots,
    desktopInput,
    volumeControl,
  };

  explicit ServiceUnavailableError(Case value);

  Case errorCase() const { return case_; }
  const std::string& errorDescription() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  Case case_;
  std::string description_;
};

}  // namespace quillane
