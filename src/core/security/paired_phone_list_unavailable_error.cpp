#include "core/security/paired_phone_list_unavailable_error.h"

namespace quillane {

namespace {

std::string sentence(PairedPhoneListUnavailableError::Case value) {
  switch (value) {
    case PairedPhoneListUnavailableError::Case::beingChanged:
      return "This computer's list of paired phones is being changed; nothing of this phone was "
             "ended. Send this again in a moment.";
    case PairedPhoneListUnavailableError::Case::unreadable:
      return "This computer cannot read its list of paired phones right now; nothing of this "
             "phone was ended. Send this again once its owner has mended the list.";
  }
  return "This computer cannot tell which phones are paired right now.";
}

}  // namespace

PairedPhoneListUnavailableError::PairedPhoneListUnavailableError(Case value)
    : case_(value), description_(sentence(value)) {}

}  // namespace quillane
