#include "core/transport/send_window.h"

#include <algorithm>

namespace quillane {

SendWindow::SendWindow(Settings settings)
    : settings_(settings),
      bytes_(std::clamp(settings.initialBytes, settings.minBytes, settings.maxBytes)) {}

bool SendWindow::admits(std::size_t inFlight, std::size_t bytes) const {
  return inFlight == 0 || inFlight + bytes <= bytes_;
}

void SendWindow::acknowledged(std::size_t ackedBytes, std::size_t inFlight,
                              double queueingSeconds) {
  const double target = std::max(settings_.targetDelaySeconds, 1e-6);
  const double offTarget = std::clamp((target - queueingSeconds) / target, -1.0, 1.0);
  double next = static_cast<double>(bytes_) + offTarget * static_cast<double>(ackedBytes);
  if (offTarget > 0) {
    // Growing only while used: a window far above what was in flight says nothing of the link.
    next =
        std::min(next, std::max(static_cast<double>(bytes_), 2.0 * static_cast<double>(inFlight)));
  }
  next = std::clamp(next, static_cast<double>(settings_.minBytes),
                    static_cast<double>(settings_.maxBytes));
  bytes_ = static_cast<std::size_t>(next);
}

}  // namespace quillane
