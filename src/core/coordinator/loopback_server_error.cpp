#include "core/coordinator/loopback_server_error.h"

#include <utility>

namespace quillane {
namespace {

std::string sentence(LoopbackServerError::Case value, const std::string& text) {
  switch (value) {
    case LoopbackServerError::Case::nonLoopbackBindForbidden:
      return "Security violation: Mac companion must bind only to 127.0.0.1 unless explicit "
             "owner LAN/tunnel flag is approved (attempted: " +
             text + ").";
    case LoopbackServerError::Case::wildcardBindAlwaysForbidden:
      return "Security violation: Binding to wildcard address (" + text +
             ") is unconditionally forbidden.";
    case LoopbackServerError::Case::listenerStartFailed:
      return "Companion listener failed to start: " + text;
  }
  return {};
}

}  // namespace

LoopbackServerError::LoopbackServerError(Case value, std::string text)
    : case_(value), value_(std::move(text)), description_(sentence(case_, value_)) {}

LoopbackServerError LoopbackServerError::nonLoopbackBindForbidden(std::string requestedHost) {
  return LoopbackServerError(Case::nonLoopbackBindForbidden, std::move(requestedHost));
}

LoopbackServerError LoopbackServerError::wildcardBindAlwaysForbidden(std::string requestedHost) {
  return LoopbackServerError(Case::wildcardBindAlwaysForbidden, std::move(requestedHost));
}

LoopbackServerError LoopbackServerError::listenerStartFailed(std::string message) {
  return LoopbackServerError(Case::listenerStartFailed, std::move(message));
}

}  // namespace quillane
