/*
 * Builds throwaway certificate chains and keys for tests by running the openssl command line
 * through a shell inside a private temporary directory. The constructor creates the directory and
 * writes the two config files that every later openssl call reads, so a Pki must exist before Root
 * or Issue is called. A Root's Issued can then be passed as the issuer to Issue, and Rewrite,
 * Concat and Write derive further files from those paths. Every openssl step goes through MustRun,
 * which aborts the test program on the first failure.
 */
#include "common/ssl/testing.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace quillet::ssl::testing {
namespace {

// Requests name nothing but their subject, whatever the machine's openssl.cnf says.
constexpr const char* kRequestConfig = "[req]\ndistinguished_name = dn\n[dn]\n";

// Each section is picked by name through "-extensions" in Root and Issue.
constexpr const char* kExtensions = R"(
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1
[client]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = clientAuth
)";

void MustRun(const std::string& command) {
  std::string output;
  // Run's combined stdout and stderr is printed so the openssl error is visible before the abort.
  if (!Run(command, &output)) {
    std::cerr << "test certificates: `" << command << "` failed:\n" << output << std::endl;
    std::abort();
  }
}

}  // namespace

bool Run(const std::string& command, std::string* output) {
  // Appending "2>&1" lets the caller see error text as well as normal output.
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    return false;
  }
  std::string out;
  char chunk[4096];
  // fread returns 0 at end of stream or on error, which ends the loop.
  while (const std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) {
    out.append(chunk, n);
  }
  const int status = ::pclose(pipe);
  // The output is stored even when the command fails, which is what MustRun relies on.
  if (output != nullptr) {
    *output = std::move(out);
  }
  // A command killed by a signal is not WIFEXITED, so it counts as a failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Pki::Pki() {
  const char* tmp = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp.
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/pki-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::cerr << "test certificates: mkdtemp failed" << std::endl;
    std::abort();
  }
  // mkdtemp replaced the XXXXXX in place, so pattern now holds the real directory.
  dir_ = pattern;
  Write("ext.cnf", kExtensions);
  Write("req.cnf", kRequestConfig);
}

Pki::~Pki() {
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(dir_, ignored);
}

std::string Pki::NewKey(const std::string& name, KeyType type) {
  const std::string key = Path(name + ".key");
  // The key is always "<name>.key", so reusing a name overwrites the earlier key.
  MustRun(type == KeyType::kEcdsaP256
              ? "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + key
              : "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + key);
  return key;
}

Issued Pki::Root(const std::string& name, const std::string& cn, KeyType type) {
  Issued out{Path(name + ".crt"), NewKey(name, type)};
  const std::string csr = Path(name + ".csr");
  MustRun("openssl req -new -config " + Path("req.cnf") + " -key " + out.key + " -subj '/CN=" + cn +
          "' -out " + csr);
  MustRun("openssl x509 -req -in " + csr + " -signkey " + out.key + " -days 3650 -extfile " +
          Path("ext.cnf") + " -extensions ca -out " + out.cert);
  return out;
}

Issued Pki::Issue(const std::string& name, const std::string& cn, const Issued& issuer, Usage usage,
                  KeyType type) {
  Issued out{Path(name + ".crt"), NewKey(name, type)};
  const std::string csr = Path(name + ".csr");
  // Any usage other than kCA or kServer selects the client section.
  const char* section = usage == Usage::kCA ? "ca" : usage == Usage::kServer ? "server" : "client";
  MustRun("openssl req -new -config " + Path("req.cnf") + " -key " + out.key + " -subj '/CN=" + cn +
          "' -out " + csr);
  // Serials start at 1001 and rise by one per Issue call; Root signs its own request and does not
  // touch serial_.
  MustRun("openssl x509 -req -in " + csr + " -CA " + issuer.cert + " -CAkey " + issuer.key +
          " -set_serial " + std::to_string(++serial_ + 1000) + " -days 365 -extfile " +
          Path("ext.cnf") + " -extensions " + section + " -out " + out.cert);
  return out;
}

std::string Pki::Rewrite(const Issued& issued, KeyForm form) {
  // NewKey always ends the path in ".key", so "dir/leaf.key" yields the stem "dir/leaf".
  const std::string stem = issued.key.substr(0, issued.key.size() - 4);
  switch (form) {
    case KeyForm::kPkcs1:
      MustRun("openssl rsa -in " + issued.key + " -traditional -out " + stem + ".pkcs1.key");
      return stem + ".pkcs1.key";
    case KeyForm::kSec1:
      MustRun("openssl ec -in " + issued.key + " -out " + stem + ".sec1.key");
      return stem + ".sec1.key";
    case KeyForm::kPkcs8:
      // genpkey already wrote PKCS #8, so the original path is returned.
      break;
  }
  return issued.key;
}

std::string Pki::Concat(const std::string& name, std::initializer_list<std::string> parts) const {
  std::string content;
  for (const std::string& part : parts) {
    // An unreadable part adds nothing, because ReadAll gives "" for it.
    content += ReadAll(part);
  }
  return Write(name, content);
}

std::string Pki::Write(const std::string& name, const std::string& content) const {
  const std::string path = Path(name);
  // An existing file of that name is truncated.
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

}  // namespace quillet::ssl::testing
