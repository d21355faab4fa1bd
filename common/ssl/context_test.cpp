/*
 * Runs whole handshakes in memory between a configurable OpenSSL client and a ServerContext built
 * from test certificates. The tests check the negotiated version, suite, group and ALPN protocol,
 * the chain sent, the CAs named and the server's error text. Handshake drives both ends over a BIO
 * pair and gathers an Outcome. The fixture builds one PKI for the suite, and Context turns an
 * issued pair plus options into a context offering h2 and http/1.1.
 */
#include "common/ssl/context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/ssl/detail/config_impl.h"
#include "common/ssl/testing.h"

namespace quillet::ssl {
namespace {

using ::testing::ElementsAre;
using testing::Issued;
using testing::KeyType;
using testing::Pki;
using testing::Usage;

// Client settings for one handshake. The minimum stays at TLS 1.0 so that a refused old version is
// refused by the server, not the client.
struct Client {
  int min_version = TLS1_VERSION;
  int max_version = TLS1_3_VERSION;
  std::string suites12 = {};  // empty: OpenSSL's defaults
  std::string suites13 = {};
  std::string groups = {};
  std::vector<std::string> alpn = {};
  std::string cert = {}, key = {};  // the client certificate, if any
  std::string ca = {};              // verify the server against this file
};

// What one handshake produced. The negotiated fields are filled only when both sides finished;
// ca_names is filled either way.
struct Outcome {
  bool ok = false;
  std::string server_error;  // HandshakeErrorText of a failed server side
  std::string version;       // "TLSv1.3"
  std::string cipher;        // OpenSSL's name
  std::string group;
  std::string alpn;
  std::vector<std::string> ca_names;  // acceptable CAs the server named
  int chain = 0;                      // certificates the server sent
  long verify = -1;                   // the client's verdict on the server's chain
};

// A whole handshake in memory between an OpenSSL client set up by `c` and `server`.
Outcome Handshake(const ServerContext& server, const Client& c) {
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_security_level(cctx, 0);  // let the client offer what old clients offer
  SSL_CTX_set_min_proto_version(cctx, c.min_version);
  SSL_CTX_set_max_proto_version(cctx, c.max_version);
  if (!c.suites12.empty()) {
    EXPECT_EQ(SSL_CTX_set_cipher_list(cctx, c.suites12.c_str()), 1) << c.suites12;
  }
  if (!c.suites13.empty()) {
    EXPECT_EQ(SSL_CTX_set_ciphersuites(cctx, c.suites13.c_str()), 1) << c.suites13;
  }
  if (!c.groups.empty()) {
    EXPECT_EQ(SSL_CTX_set1_groups_list(cctx, c.groups.c_str()), 1) << c.groups;
  }
  // ALPN wire format: each name is preceded by one byte holding its length.
  if (!c.alpn.empty()) {
    std::string wire;
    for (const std::string& p : c.alpn) {
      wire += static_cast<char>(p.size()) + p;
    }
    SSL_CTX_set_alpn_protos(cctx, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
  }
  // The file may hold a chain, so all of it is loaded, not just the first certificate.
  if (!c.cert.empty()) {
    EXPECT_EQ(SSL_CTX_use_certificate_chain_file(cctx, c.cert.c_str()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(cctx, c.key.c_str(), SSL_FILETYPE_PEM), 1);
  }
  if (!c.ca.empty()) {
    EXPECT_EQ(SSL_CTX_load_verify_locations(cctx, c.ca.c_str(), nullptr), 1);
  }
  SSL* client = SSL_new(cctx);
  SSL* srv = server.NewConnection();
  BIO *client_bio = nullptr, *server_bio = nullptr;
  // A BIO pair with default buffer sizes carries bytes between the two ends in memory; each SSL
  // reads and writes its own half.
  BIO_new_bio_pair(&client_bio, 0, &server_bio, 0);
  SSL_set_bio(client, client_bio, client_bio);
  SSL_set_bio(srv, server_bio, server_bio);
  SSL_set_connect_state(client);
  SSL_set_accept_state(srv);

  Outcome out;
  bool client_done = false, server_done = false, failed = false;
  // The ends take turns. WANT_READ means a side waits for bytes the other has not written yet, any
  // other error ends the run, and 50 rounds bound a handshake that never settles.
  for (int round = 0; round < 50 && !(client_done && server_done) && !failed; ++round) {
    if (!client_done) {
      const int rc = SSL_do_handshake(client);
      client_done = rc == 1;
      if (rc <= 0 && SSL_get_error(client, rc) != SSL_ERROR_WANT_READ) {
        failed = true;
      }
      // Clearing after each step keeps the server's error lookup from picking up errors the client
      // queued.
      ERR_clear_error();
    }
    if (!server_done) {
      const int rc = SSL_do_handshake(srv);
      server_done = rc == 1;
      if (rc <= 0 && SSL_get_error(srv, rc) != SSL_ERROR_WANT_READ) {
        // The earliest queued error is taken as the cause, before the clear below drops it.
        out.server_error = HandshakeErrorText(srv, ERR_peek_error());
        failed = true;
      }
      ERR_clear_error();
    }
  }
  out.ok = client_done && server_done && !failed;
  if (out.ok) {
    out.version = SSL_get_version(client);
    out.cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(client));
    // Group 0 means none was negotiated; otherwise the short name is kept, e.g. secp384r1 for
    // P-384.
    const int group = SSL_get_negotiated_group(client);
    out.group = group != 0 ? OBJ_nid2sn(group) : "";
    out.alpn = SelectedProtocol(client);
    const STACK_OF(X509)* chain = SSL_get_peer_cert_chain(client);
    out.chain = chain != nullptr ? sk_X509_num(chain) : 0;
    out.verify = SSL_get_verify_result(client);
  }
  // The CA names the server sent are read even after a failed handshake.
  if (const STACK_OF(X509_NAME)* names = SSL_get0_peer_CA_list(client)) {
    for (int i = 0; i < sk_X509_NAME_num(names); ++i) {
      out.ca_names.push_back(detail::NameText(sk_X509_NAME_value(names, i)));
    }
  }
  SSL_free(client);
  SSL_free(srv);
  SSL_CTX_free(cctx);
  return out;
}

class ServerContextTest : public ::testing::Test {
 protected:
  // One PKI serves the whole suite. server_ pairs a leaf under the intermediate with a file
  // listing leaf then intermediate, and rsa_server_ and client_ are issued directly by the root.
  // chained_client_ sends its own intermediate, and stranger_ comes from a second root.
  static void SetUpTestSuite() {
    pki_ = new Pki();
    root_ = pki_->Root("root", "Root A");
    inter_ = pki_->Issue("inter", "Intermediate A", root_, Usage::kCA);
    const Issued leaf = pki_->Issue("server", "localhost", inter_, Usage::kServer);
    server_ = {pki_->Concat("server-chain.crt", {leaf.cert, inter_.cert}), leaf.key};
    rsa_server_ = pki_->Issue("rsa-server", "localhost", root_, Usage::kServer, KeyType::kRsa2048);
    client_ = pki_->Issue("client", "client", root_, Usage::kClient);
    const Issued inter_client = pki_->Issue("inter-client", "client 2", inter_, Usage::kClient);
    chained_client_ = {pki_->Concat("client-chain.crt", {inter_client.cert, inter_.cert}),
                       inter_client.key};
    other_root_ = pki_->Root("other", "Root B");
    stranger_ = pki_->Issue("stranger", "stranger", other_root_, Usage::kClient);
  }
  static void TearDownTestSuite() { delete pki_; }

  // Every context offers h2 then http/1.1. aes_hardware true gives the AES-first order plus the
  // ClientHello hook.
  static ServerContext Context(const Issued& pair, std::vector<Option> options = {},
                               bool aes_hardware = true) {
    auto config = NewTLSConfig(pair.cert, pair.key, options);
    EXPECT_TRUE(config) << config.error().Text();
    config->NextProtos() = {"h2", "http/1.1"};
    auto ctx = NewServerContextFor(*config, aes_hardware);
    EXPECT_TRUE(ctx) << ctx.error().Text();
    return *ctx;
  }

  static inline Pki* pki_ = nullptr;
  static inline Issued root_, inter_, server_, rsa_server_, client_, chained_client_, other_root_,
      stranger_;
};

TEST_F(ServerContextTest, OnlyTls12And13AreSpoken) {
  const ServerContext ctx = Context(server_);
  const struct {
    int max;
    bool ok;
    std::string version;
  } cases[] = {
      {TLS1_VERSION, false, ""},
      {TLS1_1_VERSION, false, ""},
      {TLS1_2_VERSION, true, "TLSv1.2"},
      {TLS1_3_VERSION, true, "TLSv1.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max);
    // The client may go as low as TLS 1.0, so a failure with max 1.0 or 1.1 is the server's
    // refusal.
    const Outcome out = Handshake(ctx, {.max_version = c.max});
    EXPECT_EQ(out.ok, c.ok) << out.server_error;
    EXPECT_EQ(out.version, c.version);
    if (!c.ok) {
      EXPECT_EQ(out.server_error, "tls: unsupported protocol");
    }
  }
}

TEST_F(ServerContextTest, SuitesFollowTheServerOrderWithChaChaForClientsThatPreferIt) {
  const ServerContext ctx = Context(server_);
  const ServerContext rsa = Context(rsa_server_);
  const ServerContext no_aes = Context(server_, {}, /*aes_hardware=*/false);
  // The cases use three contexts: ECDSA with AES hardware, RSA, and ECDSA without it. The first
  // row shows server order: the client lists AES256-GCM first but gets AES128-GCM. For the same
  // reason the CBC row gets AES128-SHA over AES256-SHA.
  const struct {
    const ServerContext* server;
    Client client;
    std::string want;  // "" for a refused handshake
  } cases[] = {
      {&ctx,
       {.max_version = TLS1_2_VERSION,
        .suites12 = "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
                    "ECDHE-ECDSA-AES128-GCM-SHA256"},
       "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {&ctx,
       {.max_version = TLS1_2_VERSION,
        .suites12 = "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256"},
       "ECDHE-ECDSA-CHACHA20-POLY1305"},
      // Only the first AEAD suite of the client counts, not its first suite.
      {&ctx,
       {.max_version = TLS1_2_VERSION,
        .suites12 = "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-CHACHA20-POLY1305:"
                    "ECDHE-ECDSA-AES128-GCM-SHA256"},
       "ECDHE-ECDSA-CHACHA20-POLY1305"},
      {&ctx,
       {.max_version = TLS1_2_VERSION, .suites12 = "ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA"},
       "ECDHE-ECDSA-AES128-SHA"},
      {&rsa, {.max_version = TLS1_2_VERSION}, "ECDHE-RSA-AES128-GCM-SHA256"},
      // No static RSA key exchange and no CBC suite with SHA-256.
      {&rsa, {.max_version = TLS1_2_VERSION, .suites12 = "AES128-GCM-SHA256:AES128-SHA"}, ""},
      {&ctx, {.max_version = TLS1_2_VERSION, .suites12 = "ECDHE-ECDSA-AES128-SHA256"}, ""},
      {&ctx,
       {.suites13 = "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256"},
       "TLS_AES_128_GCM_SHA256"},
      {&ctx,
       {.suites13 = "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256"},
       "TLS_CHACHA20_POLY1305_SHA256"},
      // Without AES hardware ChaCha20-Poly1305 leads for everyone.
      {&no_aes,
       {.max_version = TLS1_2_VERSION,
        .suites12 = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305"},
       "ECDHE-ECDSA-CHACHA20-POLY1305"},
      {&no_aes, {}, "TLS_CHACHA20_POLY1305_SHA256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client.suites12 + c.client.suites13);
    const Outcome out = Handshake(*c.server, c.client);
    EXPECT_EQ(out.ok, !c.want.empty()) << out.server_error;
    EXPECT_EQ(out.cipher, c.want);
  }
}

TEST_F(ServerContextTest, GroupsFollowTheServerOrder) {
  // An RSA certificate: under TLS 1.2 the groups a client names also limit its ECDSA keys.
  const ServerContext ctx = Context(rsa_server_);
  // A client listing P-521, P-256, X25519 gets X25519 by server order. P-224 is not among the
  // server's groups, so that handshake is refused. Groups come back as OpenSSL short names.
  const struct {
    std::string client;
    std::string want;
  } cases[] = {
      {"P-521:P-256:X25519", "X25519"},
      {"P-521:P-384", "secp384r1"},
      {"P-521", "secp521r1"},
      {"P-224", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client);
    const Outcome out = Handshake(ctx, {.max_version = TLS1_2_VERSION, .groups = c.client});
    EXPECT_EQ(out.ok, !c.want.empty()) << out.server_error;
    EXPECT_EQ(out.group, c.want);
  }
}

TEST_F(ServerContextTest, AlpnPrefersH2ThenHttp11) {
  const ServerContext ctx = Context(server_);
  const struct {
    std::vector<std::string> offered;
    std::string want;
  } cases[] = {
      {{"http/1.1", "h2"}, "h2"},
      {{"http/1.1"}, "http/1.1"},
      {{"spdy/3"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    // A client with nothing in common, or with no ALPN at all, still connects, with no protocol
    // selected.
    const Outcome out = Handshake(ctx, {.alpn = c.offered});
    EXPECT_TRUE(out.ok) << out.server_error;
    EXPECT_EQ(out.alpn, c.want);
  }
}

TEST_F(ServerContextTest, SendsTheCertificateChainOfTheFile) {
  const Outcome out = Handshake(Context(server_), {.ca = root_.cert});
  ASSERT_TRUE(out.ok) << out.server_error;
  // Two certificates, leaf and intermediate, as the file lists them; the client trusts only the
  // root and still verifies the chain.
  EXPECT_EQ(out.chain, 2);
  EXPECT_EQ(out.verify, X509_V_OK);
}

TEST_F(ServerContextTest, RequiredClientCertificatesVerifyAgainstTheCaFileOnly) {
  const std::string empty = pki_->Write("empty.pem", "");
  const std::string inter_only = inter_.cert;
  // The inter_only row trusts the intermediate alone and passes only because every pool
  // certificate is an anchor. The empty file gives no anchors, so even client_ is rejected. The
  // first row's empty Issued means no client certificate is sent.
  const struct {
    const char* name;
    std::string ca_file;
    Issued client;
    std::string error;  // "" when the handshake succeeds
  } cases[] = {
      {"no certificate", root_.cert, {}, "tls: client didn't provide a certificate"},
      {"from the CA", root_.cert, client_, ""},
      {"chain to the CA", root_.cert, chained_client_, ""},
      {"issued by a CA that is not a root", inter_only, chained_client_, ""},
      {"from another CA", root_.cert, stranger_,
       "tls: failed to verify certificate: x509: certificate signed by unknown authority"},
      {"empty CA file", empty, client_,
       "tls: failed to verify certificate: x509: certificate signed by unknown authority"},
  };
  // Every case runs under both versions and must give the same verdict and error text.
  for (int max : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (max == TLS1_2_VERSION ? " TLS 1.2" : " TLS 1.3"));
      // A fresh context per case, with that case's CA file and client certificates required.
      const ServerContext ctx =
          Context(server_, {WithCaCerts({c.ca_file}), WithRequireClientCert()});
      const Outcome out =
          Handshake(ctx, {.max_version = max, .cert = c.client.cert, .key = c.client.key});
      EXPECT_EQ(out.ok, c.error.empty());
      EXPECT_EQ(out.server_error, c.error);
    }
  }
}

TEST_F(ServerContextTest, NamesTheCaFileSubjectsAsAcceptableAuthorities) {
  const std::string both = pki_->Concat("both.pem", {root_.cert, other_root_.cert});
  const Outcome out = Handshake(Context(server_, {WithCaCerts({both}), WithRequireClientCert()}),
                                {.cert = client_.cert, .key = client_.key});
  ASSERT_TRUE(out.ok) << out.server_error;
  // One name per certificate of the file, in file order, taken from the subjects.
  EXPECT_THAT(out.ca_names, ElementsAre("CN=Root A", "CN=Root B"));
}

TEST_F(ServerContextTest, WithoutClientAuthTheCaFileChangesNothing) {
  // Client verification is off, so no CA names are sent and a client without a certificate
  // connects.
  const Outcome out =
      Handshake(Context(server_, {WithCaCerts({root_.cert})}), {.cert = "", .key = ""});
  EXPECT_TRUE(out.ok) << out.server_error;
  EXPECT_THAT(out.ca_names, ElementsAre());
}

TEST_F(ServerContextTest, SettingsWithoutCertificateCannotServe) {
  // The Config accepts empty certificate and key paths; building the context is what fails,
  // through the fallback load.
  auto config = NewTLSConfig("", "", {WithCaCerts({root_.cert})});
  ASSERT_TRUE(config) << config.error().Text();
  auto ctx = NewServerContext(*config);
  ASSERT_FALSE(ctx);
  EXPECT_EQ(ctx.error().Text(), "open : no such file or directory");
}

}  // namespace
}  // namespace quillet::ssl
