#pragma once
// HTTP/1.1 requests to the local model server, by default the one at "http://127.0.0.1:11434".
// One connection per request; the calling thread waits for the answer, a failure or the
// request's time limit, which bounds the whole exchange (resolving, connecting, sending and
// receiving). Requests from several threads run independently; `cancel` ends them all.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/time/time_source.h"
#include "core/transport/http_post_client.h"
#include "core/transport/request_cancellation.h"

namespace quillane {

class LocalModelServerClient {
 public:
  static constexpr std::string_view kDefaultBaseURL = "http://127.0.0.1:11434";
  // A larger answer fails the request.
  static constexpr std::size_t kMaxAnswerBytes = 4 * 1024 * 1024;

  // `baseURL`: "http://" with a host and optionally a port and a path prefix. Throws
  // std::invalid_argument for anything else.
  // `time` measures the requests' time limits.
  explicit LocalModelServerClient(std::string_view baseURL = kDefaultBaseURL,
                                  std::shared_ptr<TimeSource> time = TimeSource::system());

  // GET of `path` (starting with "/") below the base URL; absent on any failure or past
  // `timeLimit`.
  std::optional<HttpAnswer> get(std::string_view path, std::chrono::milliseconds timeLimit) const;
  // POST of a JSON body, with "Content-Type: application/json"; absent likewise, and as soon as
  // `stop` is requested (the request ends then).
  std::optional<HttpAnswer> postJSON(std::string_view path, std::string body,
                                     std::chrono::milliseconds timeLimit,
                                     std::stop_token stop = {}) const;
  // Ends the requests under way at once, and every later one, as failed: for a daemon that
  // stops while the model server keeps it waiting. Any thread.
  void cancel() const;

 private:
  std::optional<HttpAnswer> send(bool post, std::string_view path, std::string body,
                                 std::chrono::milliseconds timeLimit, std::stop_token stop) const;

  std::string host_;
  std::string port_;
  std::string hostHeader_;
  std::string pathPrefix_;
  std::shared_ptr<TimeSource> time_;
  std::shared_ptr<RequestCancellation> cancellation_;
};

}  // namespace quillane
