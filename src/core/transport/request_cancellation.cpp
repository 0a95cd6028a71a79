#include "core/transport/request_cancellation.h"

namespace quillane {

RequestCancellation::Entry::Entry(RequestCancellation& cancellation,
                                  boost::asio::io_context& context)
    : cancellation_(cancellation), context_(context) {
  std::lock_guard guard(cancellation_.lock_);
  if (cancellation_.cancelled_) return;
  cancellation_.contexts_.insert(&context_);
  admitted_ = true;
}

RequestCancellation::Entry::~Entry() {
  if (!admitted_) return;
  std::lock_guard guard(cancellation_.lock_);
  cancellation_.contexts_.erase(&context_);
}

void RequestCancellation::cancel() {
  std::lock_guard guard(lock_);
  cancelled_ = true;
  for (auto* context : contexts_) context->stop();
}

bool RequestCancellation::cancelled() const {
  std::lock_guard guard(lock_);
  return cancelled_;
}

}  // namespace quillane
