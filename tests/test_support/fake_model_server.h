#pragma once
// A stand-in for the local model server on a free port of 127.0.0.1: it answers "/api/tags"
// and "/api/generate" with the replies the test sets (200 with a small model list and an answer
// at first), anything else with 404, and records every request. Header-only.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <mutex>
#include <string>

#include "core/host/local_model_server_client.h"
#include "shared/json/json_coding.h"
#include "test_support/channel_issuer_stub.h"

namespace quillane {

class FakeModelServer {
 public:
  using Reply = ChannelIssuerStub::Reply;
  using Request = ChannelIssuerStub::Request;

  FakeModelServer() = default;

  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(http_.port()); }

  void setTagsReply(Reply reply) {
    std::lock_guard guard(lock_);
    tags_ = std::move(reply);
  }
  void setGenerateReply(Reply reply) {
    std::lock_guard guard(lock_);
    generate_ = std::move(reply);
  }
  // A 200 answer whose "response" is `text`.
  static Reply answer(const std::string& text) {
    return {200, dumpCompact(Json{{"model", "m"}, {"response", text}, {"done", true}})};
  }

  std::vector<Request> requests() const { return http_.requests(); }

 private:
  Reply route(const Request& request) {
    std::lock_guard guard(lock_);
    if (request.method == "GET" && request.target == "/api/tags") return tags_;
    if (request.method == "POST" && request.target == "/api/generate") return generate_;
    return {404, "404 page not found"};
  }

  std::mutex lock_;
  Reply tags_{200, R"({"models":[{"name":"gpt-oss:20b","size":13780000000},{"name":"tiny:1b"}]})"};
  Reply generate_ = answer("A local answer.");
  // Last: it serves on its own thread until it is destroyed, before the replies it reads.
  ChannelIssuerStub http_{[this](const Request& request) { return route(request); }};
};

}  // namespace quillane
