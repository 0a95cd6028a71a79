#pragma once
// The failures of the H.264 encoder and the phone's decoder. The sentence (`what()`) is what the
// owner or the phone's user sees; statuses are the codec library's codes, printed in decimal.
#include <cstdint>
#include <exception>
#include <string>

namespace quillane {

class H264CodecError : public std::exception {
 public:
  enum class Case {
    encoderCreateFailed,
    formatDescriptionFailed,
    sampleBufferFailed,
    decoderCreateFailed,
    decodeFailed,
    missingParameterSets,
  };

  H264CodecError(Case value, std::int32_t status = 0);
  // The same, its sentence telling what was wrong in words (`reason`) instead of the status.
  H264CodecError(Case value, std::int32_t status, const std::string& reason);

  Case errorCase() const { return case_; }
  std::int32_t status() const { return status_; }
  const char* what() const noexcept override { return description_.c_str(); }

  bool operator==(const H264CodecError& other) const {
    return case_ == other.case_ && status_ == other.status_;
  }

 private:
  Case case_;
  std::int32_t status_;
  std::string description_;
};

}  // namespace quillane
