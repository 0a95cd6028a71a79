#pragma once

#include <exception>
#include <string>

namespace quillane {

// Why the loopback HTTP front could not be built or started. Its sentence (`what()`) is what
// the owner sees on standard error.
class LoopbackServerError : public std::exception {
 public:
  enum class Case {
    nonLoopbackBindForbidden,
    wildcardBindAlwaysForbidden,
    listenerStartFailed,
  };

  // `requestedHost` is the host exactly as the caller passed it, before trimming.
  static LoopbackServerError nonLoopbackBindForbidden(std::string requestedHost);
  static LoopbackServerError wildcardBindAlwaysForbidden(std::string requestedHost);
  static LoopbackServerError listenerStartFailed(std::string message);

  Case errorCase() const { return case_; }
  // The requested host, or the listener's failure message.
  const std::string& value() const { return value_; }
  const std::string& errorDescription() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  LoopbackServerError(Case value, std::string text);

  Case case_;
  std::string value_;
  std::string description_;
};

}  // namespace quillane
