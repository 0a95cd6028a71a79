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

std::unique_ptr<PathClaim> PathClaim::tryToClaim(std::string_view name) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "could not claim a name");
  // A leading NUL puts the name in the abstract namespace; the digest keeps any name short.
  const std::string abstract =
      std::string(1, '\0') + "quillane-vestrel/" + CryptoUtilities::sha256Hex(name);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, abstract.data(), abstract.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + abstract.size());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EADDRINUSE) return nullptr;
    throw std::system_error(error, std::generic_category(), "could not claim a name");
  }
  return std::unique_ptr<PathClaim>(new PathClaim(fd));
}

PathClaim::~PathClaim() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace quillane
