/*
 * Table-driven check of NewTLSConfig against a throwaway PKI made of a "Root A" root and a
 * localhost server certificate it issued. Each case supplies the pair, a CA path and mtls. It then
 * expects either the exact error text, or a config whose client-auth mode matches and which, with
 * mtls, lists only the root as a client CA.
 */
#include "internal/ssl/ssl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/ssl/testing.h"

namespace quillet::internal::ssl {
namespace {

using quillet::ssl::ClientAuth;
using quillet::ssl::testing::Issued;
using quillet::ssl::testing::Pki;
using quillet::ssl::testing::Usage;

TEST(NewTLSConfigTest, CaFileIsAlwaysReadAndMtlsRequiresClientCertificates) {
  Pki pki;
  const Issued root = pki.Root("root", "Root A");
  const Issued server = pki.Issue("server", "localhost", root, Usage::kServer);
  // A path inside the PKI's directory that is never written, for the cases where the CA file
  // cannot be opened.
  const std::string missing = pki.Path("missing.pem");
  const struct {
    std::string crt, key, ca;
    bool mtls;
    std::string error;  // "" for success
    ClientAuth auth;
  } cases[] = {
      {server.cert, server.key, root.cert, false, "", ClientAuth::kNone},
      {server.cert, server.key, root.cert, true, "", ClientAuth::kRequireAndVerify},
      {server.cert, server.key, "", false, "open : no such file or directory", ClientAuth::kNone},
      {server.cert, server.key, missing, true, "open " + missing + ": no such file or directory",
       ClientAuth::kNone},
      // The pair is checked before the CA file.
      {server.cert, "", missing, true, "ssl: crtPath is not empty, but keyPath is empty",
       ClientAuth::kNone},
      {"", "", root.cert, true, "", ClientAuth::kRequireAndVerify},
  };
  for (const auto& c : cases) {
    // Failures are labelled by CA path and mtls, because the cases carry no names.
    SCOPED_TRACE(c.ca + (c.mtls ? " mtls" : ""));
    auto config = NewTLSConfig(c.crt, c.key, c.ca, true, c.mtls);
    // Comparing text covers success too, since a good config maps to the empty string that each
    // success case expects.
    EXPECT_EQ(config ? "" : config.error().Text(), c.error);
    if (config) {
      EXPECT_EQ(config->GetClientAuth(), c.auth);
      if (c.mtls) {
        EXPECT_THAT(config->ClientCASubjects().value(), ::testing::ElementsAre("CN=Root A"));
      }
    }
  }
}

}  // namespace
}  // namespace quillet::internal::ssl
