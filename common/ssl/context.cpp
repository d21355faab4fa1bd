/*
 * Builds the OpenSSL server context for a Config. NewServerContextFor fixes the versions, options,
 * suites and groups, then adds the certificate, optional client verification and the ALPN list
 * through the Set helpers, stopping at the first error. Two callbacks run on each handshake:
 * OnClientHello reorders suites for a client that leads with ChaCha20-Poly1305, and OnALPN picks a
 * protocol from the wire-format list kept on the context under AlpnIndex. HandshakeErrorText and
 * SelectedProtocol read results back from a connection.
 */
#include "common/ssl/context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#elif defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

#include <span>

#include "common/ssl/detail/config_impl.h"

namespace quillet::ssl {
namespace {

// TLS 1.2 suites in server order: AES-GCM, then ChaCha20-Poly1305, then CBC-SHA. With no static
// RSA and no CBC-SHA256 suite, a client offering only those is refused.
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA";
// The same suites with ChaCha20-Poly1305 first, used when there is no AES-GCM hardware and, per
// connection, by OnClientHello.
constexpr const char* kTls12SuitesChaChaFirst =
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA";
constexpr const char* kTls13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kTls13SuitesChaChaFirst =
    "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384";
// Groups in preference order; because the server's order wins, a client listing P-521, P-256,
// X25519 gets X25519.
constexpr const char* kGroups = "X25519:P-256:P-384:P-521";
// Sessions resumed under client authentication must come from this same service.
constexpr std::string_view kSessionContext = "https";

// Uses the newest queued error's reason, or `step` when the queue is empty or the code has no
// text. It clears the queue so a later call does not report this failure again.
Error LastError(std::string_view step) {
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return Error("tls: " + std::string(reason != nullptr ? reason : step));
}

// Moves ChaCha20-Poly1305 to the front for a client whose first AES-GCM or ChaCha20-Poly1305
// suite is ChaCha20-Poly1305: such a client has said it lacks AES hardware.
int OnClientHello(SSL* ssl, int*, void*) {
  const unsigned char* ids = nullptr;
  const std::size_t length = SSL_client_hello_get0_ciphers(ssl, &ids);
  // The list holds two-byte suite ids, so i steps by 2 and a trailing odd byte is ignored. Unknown
  // ids are skipped, and CBC suites match neither branch. So for a client offering AES128-SHA,
  // CHACHA20-POLY1305, AES128-GCM, the ChaCha suite is its first AEAD and wins.
  for (std::size_t i = 0; i + 1 < length; i += 2) {
    const SSL_CIPHER* cipher = SSL_CIPHER_find(ssl, ids + i);
    if (cipher == nullptr) {
      continue;
    }
    const int nid = SSL_CIPHER_get_cipher_nid(cipher);
    if (nid == NID_aes_128_gcm || nid == NID_aes_256_gcm) {
      break;
    }
    if (nid == NID_chacha20_poly1305) {
      // Both lists are replaced on this connection only; the context keeps its AES-first order for
      // other clients.
      if (SSL_set_cipher_list(ssl, kTls12SuitesChaChaFirst) != 1 ||
          SSL_set_ciphersuites(ssl, kTls13SuitesChaChaFirst) != 1) {
        ERR_clear_error();  // the server order stands
      }
      break;
    }
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

// Picks the first of our protocols (wire format in `arg`) that the client offers.
int OnALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
           unsigned inlen, void* arg) {
  const auto& ours = *static_cast<const std::string*>(arg);
  // Every entry of our list is one length byte of 1 to 255 followed by the name (SetProtocols
  // ensures this), so stepping by 1 plus that byte lands on each entry. Looping over our list on
  // the outside makes our order win: against a client offering http/1.1 then h2, ours selects h2.
  for (std::size_t i = 0; i < ours.size(); i += 1 + static_cast<unsigned char>(ours[i])) {
    const std::string_view want(ours.data() + i + 1, static_cast<unsigned char>(ours[i]));
    for (unsigned j = 0; j < inlen; j += 1u + in[j]) {
      // A client entry whose length runs past the end stops the scan of the offer.
      if (j + 1u + in[j] > inlen) {
        break;
      }
      const std::string_view offered(reinterpret_cast<const char*>(in + j + 1), in[j]);
      if (offered == want) {
        *out = in + j + 1;
        *outlen = in[j];
        return SSL_TLSEXT_ERR_OK;
      }
    }
  }
  // NOACK lets the handshake go on with no protocol, so a client offering only spdy/3 still
  // connects and SelectedProtocol gives "".
  return SSL_TLSEXT_ERR_NOACK;
}

// The ALPN list lives as long as the context that reads it.
int AlpnIndex() {
  // Registered once per process. Its free callback deletes the string stored by SetProtocols when
  // the context is freed, which keeps OnALPN's argument alive exactly as long as the context.
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<std::string*>(ptr);
      });
  return index;
}

std::optional<Error> SetCertificate(SSL_CTX* ctx, const detail::Certificate& pair) {
  // The leaf goes first and the key last, so OpenSSL can check the key against the certificate
  // already set. Chain certificates use add1, so the context takes its own reference.
  if (SSL_CTX_use_certificate(ctx, pair.leaf.get()) != 1) {
    return LastError("cannot use certificate");
  }
  for (const detail::X509Ref& cert : pair.chain) {
    if (SSL_CTX_add1_chain_cert(ctx, cert.get()) != 1) {
      return LastError("cannot use certificate chain");
    }
  }
  if (SSL_CTX_use_PrivateKey(ctx, pair.key.get()) != 1) {
    return LastError("cannot use private key");
  }
  return std::nullopt;
}

std::optional<Error> SetClientAuth(SSL_CTX* ctx, const Config::Impl& impl) {
  // Any other setting leaves peer verification off: no CA pool is loaded and no CA names are sent.
  if (impl.client_auth != ClientAuth::kRequireAndVerify) {
    return std::nullopt;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  X509_STORE* store = X509_STORE_new();
  STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
  if (store == nullptr || names == nullptr) {
    X509_STORE_free(store);
    sk_X509_NAME_free(names);
    return LastError("out of memory");
  }
  // Each CA is trusted in the store and also named by subject in the certificate request. Without
  // a pool, both stay empty and every client certificate fails as signed by an unknown authority.
  if (impl.client_cas) {
    for (const detail::X509Ref& cert : impl.client_cas->Certs()) {
      X509_STORE_add_cert(store, cert.get());
      sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(cert.get())));
    }
  }
  // Every certificate of the pool is an anchor of trust, whether or not it signed itself.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), X509_V_FLAG_PARTIAL_CHAIN);
  // The set0 and set_client_CA_list calls give store and names to the context, so neither is freed
  // here.
  SSL_CTX_set0_verify_cert_store(ctx, store);
  SSL_CTX_set_client_CA_list(ctx, names);
  ERR_clear_error();
  return std::nullopt;
}

std::optional<Error> SetProtocols(SSL_CTX* ctx, const std::vector<std::string>& protos) {
  if (protos.empty()) {
    return std::nullopt;
  }
  auto wire = std::make_unique<std::string>();
  for (const std::string& p : protos) {
    // One length byte per name limits names to 1 to 255 bytes; h2 and http/1.1 become 1+2 plus
    // 1+8, 12 bytes.
    if (p.empty() || p.size() > 255) {
      return Error("tls: invalid application protocol \"" + p + "\"");
    }
    *wire += static_cast<char>(p.size());
    *wire += p;
  }
  // The string goes into the context's ex data before release(). On failure the unique_ptr still
  // frees it; on success the AlpnIndex free callback owns it.
  if (SSL_CTX_set_ex_data(ctx, AlpnIndex(), wire.get()) != 1) {
    return LastError("out of memory");
  }
  SSL_CTX_set_alpn_select_cb(ctx, OnALPN, wire.release());
  return std::nullopt;
}

}  // namespace

ssl_st* ServerContext::NewConnection() const { return SSL_new(ctx_.get()); }

std::expected<ServerContext, Error> NewServerContext(const Config& config) {
  static const bool aesHardware = HasAESGCMHardware();
  return NewServerContextFor(config, aesHardware);
}

std::expected<ServerContext, Error> NewServerContextFor(const Config& config, bool aesHardware) {
  // Settings without a certificate get the one from two unnamed files, which cannot be.
  Config fallback;
  // impl switches to the fallback only when the Config has no certificate, and fallback lives
  // until the function returns. Client auth and protocols are still read from the caller's Config.
  const Config::Impl* impl = &config.impl();
  if (!impl->certificate) {
    if (std::optional<Error> err = LoadX509KeyPair(fallback, "", "")) {
      return std::unexpected(*err);
    }
    impl = &fallback.impl();
  }

  // The deleter frees the context on every early return below; ServerContext copies share it.
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) {
    return std::unexpected(LastError("cannot create context"));
  }
  SSL_CTX* c = ctx.get();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION);
  SSL_CTX_set_options(
      c, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  // The chain is sent exactly as the certificate file gave it; idle connections give back
  // their record buffers.
  SSL_CTX_set_mode(c, SSL_MODE_NO_AUTO_CHAIN | SSL_MODE_RELEASE_BUFFERS);
  // The cipher list governs TLS 1.2, the ciphersuites TLS 1.3; both follow the hardware answer.
  if (SSL_CTX_set_cipher_list(c, aesHardware ? kTls12Suites : kTls12SuitesChaChaFirst) != 1 ||
      SSL_CTX_set_ciphersuites(c, aesHardware ? kTls13Suites : kTls13SuitesChaChaFirst) != 1) {
    return std::unexpected(LastError("cannot set cipher suites"));
  }
  if (SSL_CTX_set1_groups_list(c, kGroups) != 1) {
    return std::unexpected(LastError("cannot set groups"));
  }
  // Without AES hardware ChaCha20-Poly1305 already leads for everyone, so the hook is only needed
  // here.
  if (aesHardware) {
    SSL_CTX_set_client_hello_cb(c, OnClientHello, nullptr);
  }
  SSL_CTX_set_session_id_context(c, reinterpret_cast<const unsigned char*>(kSessionContext.data()),
                                 static_cast<unsigned>(kSessionContext.size()));
  if (std::optional<Error> err = SetCertificate(c, *impl->certificate)) {
    return std::unexpected(*err);
  }
  if (std::optional<Error> err = SetClientAuth(c, config.impl())) {
    return std::unexpected(*err);
  }
  if (std::optional<Error> err = SetProtocols(c, config.impl().next_protos)) {
    return std::unexpected(*err);
  }
  return ServerContext(std::move(ctx));
}

std::string HandshakeErrorText(const ssl_st* ssl, unsigned long code) {
  // Only the SSL reasons listed get their own texts. Any other code falls through to OpenSSL's
  // reason string, such as "unsupported protocol" for a TLS 1.0 client.
  if (ERR_GET_LIB(code) == ERR_LIB_SSL) {
    switch (ERR_GET_REASON(code)) {
      case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE:
        return "tls: client didn't provide a certificate";
      case SSL_R_CERTIFICATE_VERIFY_FAILED: {
        // The verify result is kept on the connection. Issuer-related results read as an unknown
        // authority, time results as expired or not yet valid, and any other result uses OpenSSL's
        // own text.
        const long result = ssl != nullptr ? SSL_get_verify_result(ssl) : X509_V_OK;
        switch (result) {
          case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
          case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
          case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
          case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
          case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
          case X509_V_ERR_CERT_UNTRUSTED:
            return "tls: failed to verify certificate: x509: certificate signed by unknown "
                   "authority";
          case X509_V_ERR_CERT_HAS_EXPIRED:
          case X509_V_ERR_CERT_NOT_YET_VALID:
            return "tls: failed to verify certificate: x509: certificate has expired or is not "
                   "yet valid";
          default:
            return std::string("tls: failed to verify certificate: x509: ") +
                   X509_verify_cert_error_string(result);
        }
      }
      default:
        break;
    }
  }
  const char* reason = ERR_reason_error_string(code);
  return std::string("tls: ") + (reason != nullptr ? reason : "handshake failure");
}

std::string_view SelectedProtocol(const ssl_st* ssl) {
  const unsigned char* data = nullptr;
  unsigned length = 0;
  SSL_get0_alpn_selected(ssl, &data, &length);
  // The view points into the connection's data and is valid only while `ssl` lives.
  return data != nullptr ? std::string_view(reinterpret_cast<const char*>(data), length)
                         : std::string_view();
}

bool HasAESGCMHardware() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  // __get_cpuid gives 0 when leaf 1 is unavailable. Leaf 1 ECX carries the AES and PCLMULQDQ bits,
  // and both are required.
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) {
    return false;
  }
  return (c & bit_AES) != 0 && (c & bit_PCLMUL) != 0;
#elif defined(__aarch64__)
  const unsigned long caps = getauxval(AT_HWCAP);
  return (caps & HWCAP_AES) != 0 && (caps & HWCAP_PMULL) != 0;
#else
  // Other architectures count as having no AES hardware, so ChaCha20-Poly1305 leads.
  return false;
#endif
}

}  // namespace quillet::ssl
