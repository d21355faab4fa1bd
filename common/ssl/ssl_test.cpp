#include "common/ssl/ssl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/ssl/testing.h"

namespace quillet::ssl {
namespace {

using ::testing::ElementsAre;
using testing::Issued;
using testing::KeyForm;
using testing::KeyType;
using testing::Pki;
using testing::Usage;

// One set of certificates for every test of this file.
class NewTLSConfigTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new Pki();
    root_ = pki_->Root("root", "Root A");
    other_root_ = pki_->Root("other", "Root B");
    server_ = pki_->Issue("server", "localhost", root_, Usage::kServer);
    rsa_server_ = pki_->Issue("rsa-server", "localhost", root_, Usage::kServer, KeyType::kRsa2048);
  }
  static void TearDownTestSuite() { delete pki_; }

  static std::string Error(const std::string& crt, const std::string& key,
                           const std::vector<Option>& options = {}) {
    auto config = NewTLSConfig(crt, key, options);
    return config ? "no error" : config.error().Text();
  }

  static inline Pki* pki_ = nullptr;
  static inline Issued root_, other_root_, server_, rsa_server_;
};

TEST_F(NewTLSConfigTest, FailuresInTheOrderTheyAreChecked) {
  const std::string missing = pki_->Path("missing.pem");
  const std::string empty = pki_->Write("empty.pem", "");
  const std::string junk = pki_->Write("junk.pem", "no pem here\n");
  const std::string not_a_cert = pki_->Write(
      "bad-der.pem", "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n");
  const struct {
    std::string crt, key;
    std::vector<Option> options;
    std::string want;
  } cases[] = {
      // The pair is checked before any file is read.
      {missing, "", {}, "ssl: crtPath is not empty, but keyPath is empty"},
      {"", missing, {}, "ssl: keyPath is not empty, but crtPath is empty"},
      // The certificate file is read before the key file.
      {missing, missing, {}, "open " + missing + ": no such file or directory"},
      {server_.cert, missing, {}, "open " + missing + ": no such file or directory"},
      {pki_->Dir(), server_.key, {}, "read " + pki_->Dir() + ": is a directory"},
      {empty, server_.key, {}, "tls: failed to find any PEM data in certificate input"},
      {junk, server_.key, {}, "tls: failed to find any PEM data in certificate input"},
      {server_.key,
       server_.key,
       {},
       "tls: failed to find \"CERTIFICATE\" PEM block in certificate input"},
      {not_a_cert,
       server_.key,
       {},
       "tls: failed to parse certificate: x509: malformed certificate"},
      {server_.cert, empty, {}, "tls: failed to find any PEM data in key input"},
      {server_.cert,
       server_.cert,
       {},
       "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input"},
      {server_.cert, root_.key, {}, "tls: private key does not match public key"},
      {server_.cert, rsa_server_.key, {}, "tls: private key type does not match public key type"},
      // A bad pair wins over a bad CA file; the CA file is required, empty path or not.
      {server_.cert,
       root_.key,
       {WithCaCerts({missing})},
       "tls: private key does not match public key"},
      {server_.cert, server_.key, {WithCaCerts({""})}, "open : no such file or directory"},
      {"",
       "",
       {WithCaCerts({root_.cert, missing}), WithRequireClientCert()},
       "open " + missing + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.crt + " / " + c.key);
    EXPECT_EQ(Error(c.crt, c.key, c.options), c.want);
  }
}

TEST_F(NewTLSConfigTest, AcceptsEveryKeyFormAndAChain) {
  const std::string chain = pki_->Concat("chain.crt", {server_.cert, root_.cert});
  const struct {
    std::string crt, key;
  } cases[] = {
      {server_.cert, server_.key},                                      // EC, PKCS #8
      {server_.cert, pki_->Rewrite(server_, KeyForm::kSec1)},           // EC, SEC 1
      {rsa_server_.cert, rsa_server_.key},                              // RSA, PKCS #8
      {rsa_server_.cert, pki_->Rewrite(rsa_server_, KeyForm::kPkcs1)},  // RSA, PKCS #1
      {chain, server_.key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto config = NewTLSConfig(c.crt, c.key);
    ASSERT_TRUE(config) << config.error().Text();
    EXPECT_TRUE(config->HasCertificate());
    EXPECT_EQ(config->GetClientAuth(), ClientAuth::kNone);
  }
}

TEST_F(NewTLSConfigTest, NoCertificateIsNoErrorHere) {
  auto config = NewTLSConfig("", "");
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_FALSE(config->HasCertificate());
  EXPECT_EQ(config->ClientCASubjects(), std::nullopt);
}

TEST_F(NewTLSConfigTest, CaFileAddsOnlyCertificateBlocksWithoutHeadersThatParse) {
  const std::string root = testing::ReadAll(root_.cert);
  const std::string other = testing::ReadAll(other_root_.cert);
  std::string with_header = other;
  with_header.insert(with_header.find('\n') + 1, "Note: skipped\n\n");
  const std::string ca_file = pki_->Write(
      "mixed-ca.pem", "leading text\n" + root + testing::ReadAll(server_.key) + with_header +
                          "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n" +
                          testing::ReadAll(server_.cert) + root);
  const std::size_t system_roots = NewTLSConfig("", "")->RootCACount();

  auto config = NewTLSConfig("", "", {WithCaCerts({ca_file}), WithRequireClientCert()});
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_EQ(config->RootCACount(), system_roots + 2);
  EXPECT_EQ(config->GetClientAuth(), ClientAuth::kRequireAndVerify);
  // The client pool holds the CA file's certificates and none of the platform's roots.
  EXPECT_THAT(config->ClientCASubjects().value(), ElementsAre("CN=Root A", "CN=localhost"));
}

TEST_F(NewTLSConfigTest, CaFileWithoutCertificatesIsAcceptedAndAddsNothing) {
  const std::size_t system_roots = NewTLSConfig("", "")->RootCACount();
  for (const std::string& content : {std::string(), testing::ReadAll(server_.key)}) {
    const std::string ca_file = pki_->Write("no-certs.pem", content);
    auto config =
        NewTLSConfig(server_.cert, server_.key, {WithCaCerts({ca_file}), WithRequireClientCert()});
    ASSERT_TRUE(config) << config.error().Text();
    EXPECT_EQ(config->RootCACount(), system_roots);
    EXPECT_THAT(config->ClientCASubjects().value(), ElementsAre());
  }
}

TEST_F(NewTLSConfigTest, CaCertsWithoutRequireClientCertLeaveClientAuthOff) {
  auto config = NewTLSConfig(server_.cert, server_.key, {WithCaCerts({root_.cert})});
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_EQ(config->GetClientAuth(), ClientAuth::kNone);
  EXPECT_EQ(config->ClientCASubjects(), std::nullopt);
}

}  // namespace
}  // namespace quillet::ssl
