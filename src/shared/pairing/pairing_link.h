#pragma once

// The pairing link: the URL that carries a single-use pairing challenge and the relay
// credentials to the phone, drawn as a QR code or sent inside a remote invite.
//
//   quillane-remote://pair?v=1&relay=…&ch=…&sec=…&tok=…&code=…&fp=…&exp=…
//
// The host builds it; reading it back is the phone's half, which checks every field strictly
// before the phone contacts the relay.

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "shared/records/pairing_records.h"
#include "shared/text/date.h"

namespace quillane {

struct PairingLink {
  PairingLink() = delete;

  static constexpr std::string_view scheme = "quillane-remote";
  static constexpr std::string_view host = "pair";
  static constexpr std::string_view version = "1";

  // Why a scanned or pasted text is not a usable pairing link. Its sentence (`what()`) is
  // what the phone shows.
  class ParseError : public std::exception {
   public:
    enum class Case { missingField, notAPairingLink, unsupportedVersion, insecureRelay, expired };

    // `field` is the query item name ("v", "relay", "ch", …).
    static ParseError missingField(std::string field);
    static ParseError notAPairingLink() { return ParseError(Case::notAPairingLink, {}); }
    static ParseError unsupportedVersion() { return ParseError(Case::unsupportedVersion, {}); }
    static ParseError insecureRelay() { return ParseError(Case::insecureRelay, {}); }
    static ParseError expired() { return ParseError(Case::expired, {}); }

    Case errorCase() const { return case_; }
    // The field a `missingField` names; empty for the other cases.
    const std::string& field() const { return field_; }
    const std::string& errorDescription() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    bool operator==(const ParseError& other) const {
      return case_ == other.case_ && field_ == other.field_;
    }

   private:
    ParseError(Case value, std::string field);

    Case case_;
    std::string field_;
    std::string description_;
  };

  // The link's absolute text, or absent when the bootstrap lacks the relay URL, the channel id
  // or the channel secret (or its expiry has no whole-second form). Values are percent-encoded
  // where the query grammar needs it and are not validated here.
  static std::optional<std::string> url(const LocalOwnerPairingBootstrap& bootstrap);

  // Reads a scanned or pasted link; throws ParseError at the first check that fails. The
  // result's `endpoint` is the relay URL and `autoTestMode` is absent.
  static LocalOwnerPairingBootstrap parse(std::string_view text, Date now);
};

}  // namespace quillane
