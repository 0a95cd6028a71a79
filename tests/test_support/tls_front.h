#pragma once
// A TLS front for plain test servers: it listens on 127.0.0.1 with a given certificate, ends
// TLS, and pipes each connection's bytes to and from a plain port on 127.0.0.1 (the test relay,
// say), so that a client can be tested over wss or https against a server that speaks plain.
// It notes the server name (SNI) each client sent, and an empty text when it sent none.
//
// The front itself lives in tls_front.cpp, compiled once into the test support library, so
// that includers do not build Asio's TLS templates again.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "test_support/self_signed_certificate.h"

namespace quillane {

class TlsFront {
 public:
  TlsFront(const SelfSignedCertificate& certificate, std::uint16_t backendPort);
  ~TlsFront();

  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  std::uint16_t port() const;

  // The server name of every client that finished its TLS handshake, in order.
  std::vector<std::string> serverNames();

 private:
  // The listener, its thread and the names seen; defined in tls_front.cpp.
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillane
