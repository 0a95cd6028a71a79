#pragma once

#include <boost/url/url_view.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/time/time_source.h"

namespace quillane {

class RequestCancellation;

// One HTTP status and body.
struct HttpAnswer {
  unsigned status = 0;
  std::string body;
};

// Sends one body-less POST over HTTP, or over HTTPS with the peer's certificate checked against
// the system's trusted roots and its host name, and the host name sent for SNI. One connection
// per call; the calling thread blocks until the answer, a failure or the time-out.
class HttpPostClient {
 public:
  struct Options {
    // Certificates trusted besides the system's roots (a PEM file), for a private relay.
    std::optional<std::filesystem::path> extraTrustedCertificates;
    // Larger answers fail the call.
    std::size_t maximumBodyBytes = 1 << 20;
    // Bounds the name lookup, which has no deadline of its own; the socket steps keep theirs.
    std::shared_ptr<TimeSource> timeSource = TimeSource::system();
  };

  // What a request ends with once the client was cancelled.
  class RequestCancelled : public std::runtime_error {
   public:
    RequestCancelled() : std::runtime_error("the request was cancelled") {}
  };

  HttpPostClient();
  explicit HttpPostClient(Options options);

  // POSTs to `url` (scheme "http" or "https") with no body and no headers beyond Host and
  // Content-Length. `timeout` bounds each step (resolving, connecting, the TLS handshake,
  // sending, receiving). Throws std::invalid_argument for another scheme or a missing host,
  // and std::system_error for a transport failure, whose text is the system's description.
  // Throws RequestCancelled when the client is (or gets) cancelled.
  HttpAnswer postWithoutBody(boost::urls::url_view url, std::chrono::milliseconds timeout) const;

  // Ends every request in flight on this client (and its copies) at once and refuses every
  // later one, each with RequestCancelled: for a daemon that stops while a peer keeps it
  // waiting. Thread-safe.
  void cancel() const;

 private:
  Options options_;
  // The requests under way, shared by the copies.
  std::shared_ptr<RequestCancellation> inFlight_;
};

}  // namespace quillane
