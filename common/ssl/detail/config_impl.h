#pragma once

// The OpenSSL side of ssl::Config, for this library's own sources only.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/ssl/ssl.h"

namespace quillet::ssl {
namespace detail {

using X509Ref = std::shared_ptr<X509>;
using KeyRef = std::shared_ptr<EVP_PKEY>;

// Takes ownership of `cert` (may be null).
X509Ref AdoptX509(X509* cert);

// A distinguished name in its one-line RFC 2253 form ("CN=Root A,O=...").
std::string NameText(const X509_NAME* name);

// A set of certificates in the order first added; adding one that is already there (same DER)
// changes nothing.
class CertPool {
 public:
  void Add(X509Ref cert);
  const std::vector<X509Ref>& Certs() const { return certs_; }

 private:
  std::vector<X509Ref> certs_;
};

struct Certificate {
  X509Ref leaf;
  std::vector<X509Ref> chain;  // sent after the leaf, in file order
  KeyRef key;
};

}  // namespace detail

struct Config::Impl {
  std::optional<detail::Certificate> certificate;
  detail::CertPool root_cas;
  ClientAuth client_auth = ClientAuth::kNone;
  std::optional<detail::CertPool> client_cas;
  // What WithCaCerts added, in order; only WithRequireClientCert reads it.
  std::vector<detail::X509Ref> added_ca_certs;
  std::vector<std::string> next_protos;
};

}  // namespace quillet::ssl
