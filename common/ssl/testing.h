#pragma once

// Certificates and keys for tests, made at run time with the openssl command line.

#include <initializer_list>
#include <string>

namespace quillet::ssl::testing {

enum class KeyType { kEcdsaP256, kRsa2048 };
enum class Usage { kCA, kServer, kClient };
enum class KeyForm { kPkcs1, kPkcs8, kSec1 };

struct Issued {
  std::string cert;  // path of the PEM certificate
  std::string key;   // path of the PEM private key (PKCS #8)
};

// A directory of test certificates. Every method ends the test program with a message when the
// openssl command fails, since no test could go on without its certificates.
class Pki {
 public:
  // Works in a new temporary directory, removed again with the object.
  Pki();
  ~Pki();
  Pki(const Pki&) = delete;
  Pki& operator=(const Pki&) = delete;

  const std::string& Dir() const { return dir_; }
  std::string Path(const std::string& file) const { return dir_ + "/" + file; }

  // A self-signed CA named `name` (file stem) with the subject "/CN=<cn>".
  Issued Root(const std::string& name, const std::string& cn, KeyType type = KeyType::kEcdsaP256);
  // A certificate signed by `issuer`: an intermediate CA, a server certificate for localhost and
  // 127.0.0.1, or a client certificate.
  Issued Issue(const std::string& name, const std::string& cn, const Issued& issuer, Usage usage,
               KeyType type = KeyType::kEcdsaP256);
  // The key of `issued` written again in another form; the new file's path.
  std::string Rewrite(const Issued& issued, KeyForm form);
  // Writes the concatenation of `parts` (file paths) to `name`; its path.
  std::string Concat(const std::string& name, std::initializer_list<std::string> parts) const;
  // Writes `content` to `name`; its path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string NewKey(const std::string& name, KeyType type);

  std::string dir_;
  int serial_ = 0;
};

// The whole content of a file ("" when it cannot be read).
std::string ReadAll(const std::string& path);

// Runs `command` with /bin/sh; its combined output in `output`. True when it exited with 0.
bool Run(const std::string& command, std::string* output = nullptr);

}  // namespace quillet::ssl::testing
