#pragma once

#include <exception>
#include <string>

namespace quillane {

// A phone's request was refused because this computer could not tell, at that moment, whether
// the phone is still paired: its list of paired phones was being written again (missing for a
// moment, or not yet complete), or it cannot be read until its owner mends it. Nothing of the
// phone was ended; the same request may be sent again. Its sentence (`what()`) is what the phone
// receives, and it names no file of this computer (the owner's console says which one).
class PairedPhoneListUnavailableError : public std::exception {
 public:
  enum class Case { beingChanged, unreadable };

  explicit PairedPhoneListUnavailableError(Case value);

  Case errorCase() const { return case_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  Case case_;
  std::string description_;
};

}  // namespace quillane
