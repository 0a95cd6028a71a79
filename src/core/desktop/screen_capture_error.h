#pragma once
// The failures of still snapshots, each with its code and the sentence the phone receives.
#include <stdexcept>
#include <string>

namespace quillane {

class ScreenCaptureError : public std::runtime_error {
 public:
  enum class Case {
    noDisplay = -10,
    captureTimedOut = -11,
    jpegSetupFailed = -20,
    jpegFinishFailed = -21,
  };

  explicit ScreenCaptureError(Case value);

  Case errorCase() const { return case_; }
  int code() const { return static_cast<int>(case_); }
  static constexpr const char* kDomain = "MacScreenCaptureService";

 private:
  Case case_;
};

}  // namespace quillane
