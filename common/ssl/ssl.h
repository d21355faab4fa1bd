#pragma once

// TLS server settings built from PEM files: a certificate chain with its private key, a root CA
// pool that starts as a copy of the platform's trusted roots, and optionally required client
// certificates verified against CA certificates of our own choosing.
//
//   auto config = ssl::NewTLSConfig(crt, key, {ssl::WithCaCerts({ca}),
//                                              ssl::WithRequireClientCert()});
//
// Errors carry the texts operators see: "open <path>: no such file or directory",
// "tls: failed to find any PEM data in certificate input", "tls: private key does not match
// public key", ...

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error/error.h"

namespace quillet::ssl {

enum class ClientAuth {
  kNone,              // no client certificate is asked for
  kRequireAndVerify,  // a client must present a certificate that verifies against the client CAs
};

// TLS server settings. A value type: copies are independent (the certificates inside are
// immutable and shared). Built on one thread, then only read. A moved-from Config may only be
// assigned to or destroyed.
class Config {
 public:
  struct Impl;  // OpenSSL objects; see common/ssl/detail/config_impl.h

  // Empty settings: no certificate, empty pools, no client authentication.
  Config();
  ~Config();
  Config(const Config& other);
  Config& operator=(const Config& other);
  Config(Config&& other) noexcept;
  Config& operator=(Config&& other) noexcept;

  bool HasCertificate() const;
  ClientAuth GetClientAuth() const;
  // Certificates in the root CA pool.
  std::size_t RootCACount() const;
  // One-line subjects of the client CA pool in order, or nullopt while the pool is unset.
  std::optional<std::vector<std::string>> ClientCASubjects() const;
  // Application protocols offered by ALPN, in preference order.
  std::vector<std::string>& NextProtos();
  const std::vector<std::string>& NextProtos() const;

  Impl& impl() { return *impl_; }
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Adjusts settings under construction; returns the error that ends the build, if any.
using Option = std::function<std::optional<Error>(Config&)>;

// Builds server settings: the certificate pair (both paths, or neither), then a copy of the
// platform's trusted roots as the root CA pool, then `options` in order. The first error ends
// the build.
std::expected<Config, Error> NewTLSConfig(const std::string& crtPath, const std::string& keyPath,
                                          const std::vector<Option>& options = {});

// Adds the CA certificates of each file, in order, to the root CA pool and to the list that
// WithRequireClientCert uses. Only CERTIFICATE blocks without headers that parse are taken;
// anything else is skipped. A file that cannot be read is an error.
Option WithCaCerts(std::vector<std::string> caPaths);

// Requires and verifies client certificates against exactly the CA certificates that
// WithCaCerts added before it (none: no client certificate verifies). Never fails.
Option WithRequireClientCert();

// Loads a certificate chain (first block the certificate, the rest its chain) and the private
// key that belongs to it (PKCS #1, PKCS #8 or SEC 1) into `config`. The certificate file is read
// first; each file's error is returned before the next file is touched.
std::optional<Error> LoadX509KeyPair(Config& config, const std::string& certFile,
                                     const std::string& keyFile);

}  // namespace quillet::ssl
