// Answers the daemon's channel registration with arbitrary bytes from a local HTTP peer: the
// HTTP answer reading, the answer's decoding and checks, and the store write of an accepted
// channel. A registration either stores a well-formed channel or fails with its error.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "core/transport/http_post_client.h"
#include "core/transport/relay_channel_store.h"
#include "fuzz_support.h"

namespace {

// A peer that answers each connection with the current answer bytes, then closes.
class AnsweringPeer {
 public:
  AnsweringPeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::abort();
    }
    port_ = ntohs(address.sin_port);
    std::thread([this] { serve(); }).detach();
  }

  std::uint16_t port() const { return port_; }
  void setAnswer(std::string answer) {
    std::lock_guard guard(lock_);
    answer_ = std::move(answer);
  }

 private:
  void serve() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // The request ends with its empty line (the POST has no body).
      std::string request;
      char buffer[1024];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      std::string answer;
      {
        std::lock_guard guard(lock_);
        answer = answer_;
      }
      std::size_t sent = 0;
      while (sent < answer.size()) {
        const ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::shutdown(fd, SHUT_WR);
      while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
      }
      ::close(fd);
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::mutex lock_;
  std::string answer_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static AnsweringPeer peer;
  static const quillane::HttpPostClient client;
  const auto file = quillane::fuzz::scratchFolder() / "relay-channel.json";
  std::filesystem::remove(file);
  peer.setAnswer(std::string(reinterpret_cast<const char*>(data), size));

  quillane::RelayChannelStore store(file);
  const std::string relayURL = "ws://127.0.0.1:" + std::to_string(peer.port()) + "/v1/relay";
  try {
    const auto record = store.registerChannel(relayURL, client);
    // What was accepted is what is stored, and it reads back.
    const auto stored = store.credentials(relayURL);
    if (!stored || stored->channelId != record.channelId ||
        stored->channelSecretHex != record.channelSecretHex) {
      std::abort();
    }
  } catch (const quillane::RelayChannelStore::RegistrationError&) {
  } catch (const std::system_error&) {
  }
  return 0;
}
