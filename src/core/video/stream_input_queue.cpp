#include "core/video/stream_input_queue.h"

#include <boost/asio/post.hpp>
#include <utility>

namespace quillane {

StreamInputQueue::StreamInputQueue(const boost::asio::any_io_executor& executor,
                                   std::size_t maxWaitingEvents)
    : strand_(boost::asio::make_strand(executor)), maxWaitingEvents_(maxWaitingEvents) {}

bool StreamInputQueue::post(std::size_t events, std::function<void()> apply) {
  std::size_t before = waiting_.load();
  do {
    if (before + events > maxWaitingEvents_) return false;
  } while (!waiting_.compare_exchange_weak(before, before + events));
  boost::asio::post(strand_, [self = shared_from_this(), events, apply = std::move(apply)] {
    struct Applied {
      ~Applied() { queue.waiting_ -= events; }
      StreamInputQueue& queue;
      std::size_t events;
    } applied{*self, events};
    apply();
  });
  return true;
}

}  // namespace quillane
