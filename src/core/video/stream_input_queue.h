#pragma once
// The input of one live stream, applied off the threads that read the phones' frames: its
// batches run one after another on the input threads, in the order they came, and at most a
// bounded number of input events wait at once. (The input events a phone sends as requests
// wait in PhoneWorkQueues.)
//
//   auto queue = std::make_shared<StreamInputQueue>(inputThreads.get_executor(), 64);
//   if (!queue->post(events.size(), [events] { apply(events); })) tellThePhoneItWasDropped();
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>
#include <cstddef>
#include <functional>
#include <memory>

namespace quillane {

class StreamInputQueue : public std::enable_shared_from_this<StreamInputQueue> {
 public:
  StreamInputQueue(const boost::asio::any_io_executor& executor, std::size_t maxWaitingEvents);

  // Queues `apply`, a batch of `events` input events, after the batches before it. False, with
  // nothing queued, when the events waiting (the running batch's among them) would pass the
  // bound. Any thread.
  bool post(std::size_t events, std::function<void()> apply);
  // The input events queued and not yet applied.
  std::size_t waitingEvents() const { return waiting_.load(); }

 private:
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  const std::size_t maxWaitingEvents_;
  std::atomic<std::size_t> waiting_{0};
};

}  // namespace quillane
