#include "common/ssl/ssl.h"

#include <dirent.h>

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "common/error/file.h"
#include "common/ssl/detail/config_impl.h"
#include "common/ssl/pem.h"

namespace quillet::ssl {
namespace detail {

X509Ref AdoptX509(X509* cert) { return X509Ref(cert, X509_free); }

void CertPool::Add(X509Ref cert) {
  for (const X509Ref& have : certs_) {
    if (X509_cmp(have.get(), cert.get()) == 0) {
      return;
    }
  }
  certs_.push_back(std::move(cert));
}

std::string NameText(const X509_NAME* name) {
  BIO* bio = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return text;
}

}  // namespace detail

namespace {

using detail::X509Ref;

// "no such file or directory": system error texts as the rest of our errors write them.
std::string ErrnoText(int err) {
  return LowerFirstLetter(std::error_code(err, std::generic_category()).message());
}

std::expected<std::string, Error> ReadFile(const std::string& path) {
  return ReadWholeFile(path, ErrnoText);
}

// One certificate from DER; null when the bytes are not exactly one X.509 certificate.
X509Ref ParseCertificate(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ref cert = detail::AdoptX509(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return nullptr;  // trailing bytes
  }
  return cert;
}

detail::KeyRef AdoptKey(EVP_PKEY* key) { return detail::KeyRef(key, EVP_PKEY_free); }

// A private key in PKCS #1 (RSA), PKCS #8 or SEC 1 (EC) form, tried in that order.
detail::KeyRef ParsePrivateKey(const std::string& der) {
  const auto* begin = reinterpret_cast<const unsigned char*>(der.data());
  const long size = static_cast<long>(der.size());
  const unsigned char* p = begin;
  detail::KeyRef key = AdoptKey(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, size));
  if (!key) {
    p = begin;
    if (PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, size)) {
      key = AdoptKey(EVP_PKCS82PKEY(info));
      PKCS8_PRIV_KEY_INFO_free(info);
    }
  }
  if (!key) {
    p = begin;
    key = AdoptKey(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, size));
  }
  ERR_clear_error();
  return key;
}

std::expected<detail::Certificate, Error> ParseKeyPair(const std::string& certPem,
                                                       const std::string& keyPem) {
  detail::Certificate pair;
  const std::vector<detail::PemBlock> certBlocks = detail::DecodePem(certPem);
  bool any_certificate = false;
  for (const detail::PemBlock& block : certBlocks) {
    if (block.type != "CERTIFICATE") {
      continue;
    }
    any_certificate = true;
    X509Ref cert = ParseCertificate(block.bytes);
    if (!cert) {
      return std::unexpected(
          Error("tls: failed to parse certificate: x509: malformed certificate"));
    }
    if (!pair.leaf) {
      pair.leaf = std::move(cert);
    } else {
      pair.chain.push_back(std::move(cert));
    }
  }
  if (!any_certificate) {
    if (certBlocks.empty()) {
      return std::unexpected(Error("tls: failed to find any PEM data in certificate input"));
    }
    return std::unexpected(
        Error("tls: failed to find \"CERTIFICATE\" PEM block in certificate input"));
  }

  const std::vector<detail::PemBlock> keyBlocks = detail::DecodePem(keyPem);
  const detail::PemBlock* keyBlock = nullptr;
  for (const detail::PemBlock& block : keyBlocks) {
    if (block.type == "PRIVATE KEY" || block.type.ends_with(" PRIVATE KEY")) {
      keyBlock = &block;
      break;
    }
  }
  if (keyBlock == nullptr) {
    if (keyBlocks.empty()) {
      return std::unexpected(Error("tls: failed to find any PEM data in key input"));
    }
    return std::unexpected(
        Error("tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input"));
  }
  pair.key = ParsePrivateKey(keyBlock->bytes);
  if (!pair.key) {
    return std::unexpected(Error("tls: failed to parse private key"));
  }

  EVP_PKEY* pub = X509_get0_pubkey(pair.leaf.get());
  if (pub == nullptr || EVP_PKEY_get_base_id(pub) != EVP_PKEY_get_base_id(pair.key.get())) {
    ERR_clear_error();
    return std::unexpected(Error("tls: private key type does not match public key type"));
  }
  if (X509_check_private_key(pair.leaf.get(), pair.key.get()) != 1) {
    ERR_clear_error();
    return std::unexpected(Error("tls: private key does not match public key"));
  }
  return pair;
}

void AddCertificates(detail::CertPool& pool, const std::string& pem) {
  for (const detail::PemBlock& block : detail::DecodePem(pem)) {
    if (block.type == "CERTIFICATE" && block.headers.empty()) {
      if (X509Ref cert = ParseCertificate(block.bytes)) {
        pool.Add(std::move(cert));
      }
    }
  }
}

// The platform's trusted roots: the bundle file that OpenSSL is configured with (SSL_CERT_FILE
// overrides it), or, when there is none, the certificates of its directories (SSL_CERT_DIR).
// A missing bundle is an empty store, not an error; one that exists but cannot be read is.
std::expected<detail::CertPool, Error> LoadSystemRoots() {
  detail::CertPool pool;
  const char* file = std::getenv(X509_get_default_cert_file_env());
  if (file == nullptr || *file == '\0') {
    file = X509_get_default_cert_file();
  }
  if (::access(file, F_OK) == 0 || errno != ENOENT) {
    std::expected<std::string, Error> bundle = ReadFile(file);
    if (!bundle) {
      return ErrorOf(bundle);
    }
    AddCertificates(pool, *bundle);
  }
  if (!pool.Certs().empty()) {
    return pool;
  }
  const char* dirs = std::getenv(X509_get_default_cert_dir_env());
  if (dirs == nullptr || *dirs == '\0') {
    dirs = X509_get_default_cert_dir();
  }
  std::string_view rest = dirs;
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
      continue;
    }
    while (const dirent* entry = ::readdir(d)) {
      if (entry->d_name[0] == '.') {
        continue;
      }
      if (std::expected<std::string, Error> pem = ReadFile(dir + "/" + entry->d_name)) {
        AddCertificates(pool, *pem);
      }
    }
    ::closedir(d);
  }
  return pool;
}

// Read once per process; every build gets its own copy.
const std::expected<detail::CertPool, Error>& SystemRoots() {
  static const std::expected<detail::CertPool, Error> roots = LoadSystemRoots();
  return roots;
}

}  // namespace

Config::Config() : impl_(std::make_unique<Impl>()) {}
Config::~Config() = default;
Config::Config(const Config& other) : impl_(std::make_unique<Impl>(*other.impl_)) {}
Config& Config::operator=(const Config& other) {
  if (this != &other) {
    impl_ = std::make_unique<Impl>(*other.impl_);
  }
  return *this;
}
Config::Config(Config&& other) noexcept = default;
Config& Config::operator=(Config&& other) noexcept = default;

bool Config::HasCertificate() const { return impl_->certificate.has_value(); }
ClientAuth Config::GetClientAuth() const { return impl_->client_auth; }
std::size_t Config::RootCACount() const { return impl_->root_cas.Certs().size(); }

std::optional<std::vector<std::string>> Config::ClientCASubjects() const {
  if (!impl_->client_cas) {
    return std::nullopt;
  }
  std::vector<std::string> subjects;
  for (const X509Ref& cert : impl_->client_cas->Certs()) {
    subjects.push_back(detail::NameText(X509_get_subject_name(cert.get())));
  }
  return subjects;
}

std::vector<std::string>& Config::NextProtos() { return impl_->next_protos; }
const std::vector<std::string>& Config::NextProtos() const { return impl_->next_protos; }

std::optional<Error> LoadX509KeyPair(Config& config, const std::string& certFile,
                                     const std::string& keyFile) {
  std::expected<std::string, Error> certPem = ReadFile(certFile);
  if (!certPem) {
    return certPem.error();
  }
  std::expected<std::string, Error> keyPem = ReadFile(keyFile);
  if (!keyPem) {
    return keyPem.error();
  }
  std::expected<detail::Certificate, Error> pair = ParseKeyPair(*certPem, *keyPem);
  if (!pair) {
    return pair.error();
  }
  config.impl().certificate = std::move(*pair);
  return std::nullopt;
}

std::expected<Config, Error> NewTLSConfig(const std::string& crtPath, const std::string& keyPath,
                                          const std::vector<Option>& options) {
  Config config;
  if (!crtPath.empty() && !keyPath.empty()) {
    if (std::optional<Error> err = LoadX509KeyPair(config, crtPath, keyPath)) {
      return std::unexpected(*err);
    }
  } else if (!crtPath.empty()) {
    return std::unexpected(Error("ssl: crtPath is not empty, but keyPath is empty"));
  } else if (!keyPath.empty()) {
    return std::unexpected(Error("ssl: keyPath is not empty, but crtPath is empty"));
  }

  const std::expected<detail::CertPool, Error>& roots = SystemRoots();
  if (!roots) {
    return ErrorOf(roots);
  }
  config.impl().root_cas = *roots;

  for (const Option& option : options) {
    if (std::optional<Error> err = option(config)) {
      return std::unexpected(*err);
    }
  }
  return config;
}

Option WithCaCerts(std::vector<std::string> caPaths) {
  return [paths = std::move(caPaths)](Config& config) -> std::optional<Error> {
    for (const std::string& path : paths) {
      std::expected<std::string, Error> pem = ReadFile(path);
      if (!pem) {
        return pem.error();
      }
      detail::CertPool added;
      AddCertificates(added, *pem);
      for (const X509Ref& cert : added.Certs()) {
        config.impl().root_cas.Add(cert);
        config.impl().added_ca_certs.push_back(cert);
      }
    }
    return std::nullopt;
  };
}

Option WithRequireClientCert() {
  return [](Config& config) -> std::optional<Error> {
    Config::Impl& impl = config.impl();
    impl.client_auth = ClientAuth::kRequireAndVerify;
    impl.client_cas = detail::CertPool{};
    for (const X509Ref& cert : impl.added_ca_certs) {
      impl.client_cas->Add(cert);
    }
    return std::nullopt;
  };
}

}  // namespace quillet::ssl
