#pragma once

// The OpenSSL server context a TLS listener handshakes with: the settings of a Config under
// this system's fixed protocol policy.
//
// Policy: TLS 1.2 and 1.3 only. TLS 1.2 offers ECDHE suites only, in the server's order
// ECDHE-{ECDSA,RSA}-AES128-GCM, -AES256-GCM, -CHACHA20-POLY1305, then the AES-CBC-SHA ones;
// TLS 1.3 offers AES-128-GCM, AES-256-GCM, ChaCha20-Poly1305. ChaCha20-Poly1305 moves ahead of
// AES-GCM when the machine has no AES-GCM hardware, or for a client whose first AEAD suite is
// ChaCha20-Poly1305. Key exchange groups X25519, P-256, P-384, P-521. ALPN follows the Config's
// protocol list in our order; a client with nothing in common gets no protocol.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "common/error/error.h"
#include "common/ssl/ssl.h"

struct ssl_ctx_st;  // SSL_CTX
struct ssl_st;      // SSL

namespace quillet::ssl {

// A shared handle: copies refer to the same context. Safe to use from many threads once built.
class ServerContext {
 public:
  // A new connection object for a server handshake, owned by the caller (SSL_free); null when
  // memory runs out.
  ssl_st* NewConnection() const;
  ssl_ctx_st* native() const { return ctx_.get(); }

 private:
  friend std::expected<ServerContext, Error> NewServerContextFor(const Config&, bool);
  explicit ServerContext(std::shared_ptr<ssl_ctx_st> ctx) : ctx_(std::move(ctx)) {}

  std::shared_ptr<ssl_ctx_st> ctx_;
};

// Builds the context for `config`. A Config without a certificate falls back to loading one
// from two unnamed files, which fails with "open : no such file or directory".
std::expected<ServerContext, Error> NewServerContext(const Config& config);

// As NewServerContext, with the question whether the machine has AES-GCM hardware answered by
// the caller instead of the processor.
std::expected<ServerContext, Error> NewServerContextFor(const Config& config, bool aesHardware);

// The text of a failed server handshake on `ssl`, where `code` is the OpenSSL error that ended
// it: "tls: client didn't provide a certificate", "tls: failed to verify certificate: x509:
// certificate signed by unknown authority", "tls: unsupported protocol", ...
std::string HandshakeErrorText(const ssl_st* ssl, unsigned long code);

// The protocol that ALPN selected on `ssl`, "" when none.
std::string_view SelectedProtocol(const ssl_st* ssl);

// Whether this processor has instructions for AES-GCM (AES and carry-less multiply).
bool HasAESGCMHardware();

}  // namespace quillet::ssl
