#include "test_support/tls_front.h"

#include <openssl/ssl.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <mutex>
#include <thread>
#include <utility>

namespace quillane {

struct TlsFront::Impl {
  using tcp = boost::asio::ip::tcp;
  using TlsStream = boost::asio::ssl::stream<tcp::socket>;

  struct Pipe;

  Impl(const SelfSignedCertificate& certificate, std::uint16_t backendPort)
      : tls_(boost::asio::ssl::context::tls_server),
        acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
        port_(acceptor_.local_endpoint().port()),
        backendPort_(backendPort) {
    tls_.use_certificate_chain(boost::asio::buffer(certificate.certificatePem));
    tls_.use_private_key(boost::asio::buffer(certificate.privateKeyPem),
                         boost::asio::ssl::context::pem);
  }

  void acceptNext();

  boost::asio::io_context io_;
  boost::asio::ssl::context tls_;
  tcp::acceptor acceptor_;
  const std::uint16_t port_;
  const std::uint16_t backendPort_;
  std::thread thread_;
  std::mutex lock_;
  std::vector<std::string> serverNames_;
};

// One client: TLS on one side, the backend's plain socket on the other.
struct TlsFront::Impl::Pipe : std::enable_shared_from_this<Pipe> {
  Pipe(Impl& front, tcp::socket socket)
      : front(front), client(std::move(socket), front.tls_), backend(front.io_) {}

  void start() {
    client.async_handshake(boost::asio::ssl::stream_base::server,
                           [self = shared_from_this()](boost::system::error_code error) {
                             if (error) return;
                             const char* name = SSL_get_servername(self->client.native_handle(),
                                                                   TLSEXT_NAMETYPE_host_name);
                             {
                               std::lock_guard guard(self->front.lock_);
                               self->front.serverNames_.push_back(name ? name : "");
                             }
                             self->connectBackend();
                           });
  }

  void connectBackend() {
    backend.async_connect({boost::asio::ip::make_address("127.0.0.1"), front.backendPort_},
                          [self = shared_from_this()](boost::system::error_code error) {
                            if (error) return self->shut();
                            self->pump(self->client, self->backend, self->fromClient);
                            self->pump(self->backend, self->client, self->fromBackend);
                          });
  }

  // Copies what arrives on `from` to `to`, chunk by chunk, until either side ends.
  template <class From, class To>
  void pump(From& from, To& to, std::array<char, 16384>& chunk) {
    from.async_read_some(
        boost::asio::buffer(chunk), [self = shared_from_this(), &from, &to, &chunk](
                                        boost::system::error_code error, std::size_t size) {
          if (error) return self->shut();
          boost::asio::async_write(
              to, boost::asio::buffer(chunk, size),
              [self, &from, &to, &chunk](boost::system::error_code error, std::size_t) {
                if (error) return self->shut();
                self->pump(from, to, chunk);
              });
        });
  }

  void shut() {
    boost::system::error_code ignored;
    client.lowest_layer().close(ignored);
    backend.close(ignored);
  }

  Impl& front;
  TlsStream client;
  tcp::socket backend;
  std::array<char, 16384> fromClient{};
  std::array<char, 16384> fromBackend{};
};

void TlsFront::Impl::acceptNext() {
  acceptor_.async_accept([this](boost::system::error_code error, tcp::socket socket) {
    if (error) return;
    std::make_shared<Pipe>(*this, std::move(socket))->start();
    acceptNext();
  });
}

TlsFront::TlsFront(const SelfSignedCertificate& certificate, std::uint16_t backendPort)
    : impl_(std::make_unique<Impl>(certificate, backendPort)) {
  impl_->acceptNext();
  impl_->thread_ = std::thread([impl = impl_.get()] { impl->io_.run(); });
}

TlsFront::~TlsFront() {
  boost::asio::post(impl_->io_, [impl = impl_.get()] {
    boost::system::error_code ignored;
    impl->acceptor_.close(ignored);
  });
  impl_->io_.stop();
  impl_->thread_.join();
}

std::uint16_t TlsFront::port() const { return impl_->port_; }

std::vector<std::string> TlsFront::serverNames() {
  std::lock_guard guard(impl_->lock_);
  return impl_->serverNames_;
}

}  // namespace quillane
