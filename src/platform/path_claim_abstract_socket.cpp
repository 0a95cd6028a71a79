// A claim is a Unix socket bound in the abstract namespace under a digest of the name: the
// kernel gives one name to one socket, needs no file for it and drops it with the last
// descriptor, so a killed holder leaves nothing behind. The namespace is that of the network
// namespace the process runs in.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "platform/path_claim.h"
#include "shared/crypto/crypto_utilities.h"

namespace quillane {

namespace {

// The claim's address: a leading NUL puts the name in the abstract namespace; the digest keeps
// any name short.
struct ClaimAddress {
  explicit ClaimAddress(std::string_view name) {
    const std::string abstract =
        std::string(1, '\0') + "quillane-vestrel/" + CryptoUtilities::sha256Hex(name);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, abstract.data(), abstract.size());
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + abstract.size());
  }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address); }

  sockaddr_un address{};
  socklen_t length = 0;
};

}  // namespace

std::unique_ptr<PathClaim> PathClaim::tryToClaim(std::string_view name) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "could not claim a name");
  const ClaimAddress address(name);
  if (::bind(fd, address.get(), address.length) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EADDRINUSE) return nullptr;
    throw std::system_error(error, std::generic_category(), "could not claim a name");
  }
  // Listening, so that `isHeld` can tell by connecting; nothing is ever accepted (the kernel
  // keeps at most a couple of such connections waiting).
  if (::listen(fd, 1) != 0) {
    const int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category(), "could not claim a name");
  }
  return std::unique_ptr<PathClaim>(new PathClaim(fd));
}

bool PathClaim::isHeld(std::string_view name) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "could not look at a claim");
  const ClaimAddress address(name);
  const int result = ::connect(fd, address.get(), address.length);
  const int error = result == 0 ? 0 : errno;
  ::close(fd);
  // A holder whose waiting connections are full answers EAGAIN: held all the same.
  if (result == 0 || error == EAGAIN) return true;
  if (error == ECONNREFUSED || error == ENOENT) return false;
  throw std::system_error(error, std::generic_category(), "could not look at a claim");
}

PathClaim::~PathClaim() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace quillane
