#pragma once
// Ends blocking requests that each run an event loop of their own (one HTTP exchange, say):
// a request enters its loop here for as long as it runs, and `cancel` stops every loop entered
// and turns every later request away. For a daemon that stops while a peer keeps it waiting.
//
//   asio::io_context context;
//   RequestCancellation::Entry entry(*cancellation, context);
//   if (!entry.admitted()) throw Cancelled();
//   ... spawn the exchange on `context` ...
//   context.run();   // returns early once `cancel` was called
//
// Thread-safe; a cancellation is for good.
#include <boost/asio/io_context.hpp>
#include <mutex>
#include <set>

namespace quillane {

class RequestCancellation {
 public:
  // A request's loop, entered for the life of the entry.
  class Entry {
   public:
    Entry(RequestCancellation& cancellation, boost::asio::io_context& context);
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    // False when the cancellation came first: the request must not run.
    bool admitted() const { return admitted_; }

   private:
    RequestCancellation& cancellation_;
    boost::asio::io_context& context_;
    bool admitted_ = false;
  };

  // Stops every loop entered and refuses every later entry.
  void cancel();
  bool cancelled() const;

 private:
  mutable std::mutex lock_;
  bool cancelled_ = false;
  std::set<boost::asio::io_context*> contexts_;
};

}  // namespace quillane
