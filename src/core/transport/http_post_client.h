#pragma once

#include <boost/url/url_view.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace quillane {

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
  };

  HttpPostClient() = default;
  explicit HttpPostClient(Options options) : options_(std::move(options)) {}

  // POSTs to `url` (scheme "http" or "https") with no body and no headers beyond Host and
  // Content-Length. `timeout` bounds each step (resolving, connecting, the TLS handshake,
  // sending, receiving). Throws std::invalid_argument for another scheme or a missing host,
  // and std::system_error for a transport failure, whose text is the system's description.
  HttpAnswer postWithoutBody(boost::urls::url_view url, std::chrono::milliseconds timeout) const;

 private:
  Options options_;
};

}  // namespace quillane
