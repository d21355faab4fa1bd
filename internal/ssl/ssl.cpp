/*
 * Maps the service's ssl settings onto the common TLS builder. The CA path always becomes a
 * CA-certificate option, and mtls adds a required-client-certificate option. The certificate pair
 * and those options then go to quillet::ssl::NewTLSConfig.
 */
#include "internal/ssl/ssl.h"

#include <vector>

namespace quillet::internal::ssl {

std::expected<quillet::ssl::Config, Error> NewTLSConfig(const std::string& crtPath,
                                                        const std::string& keyPath,
                                                        const std::string& caCertPath,
                                                        bool /*enabled*/, bool mtls) {
  std::vector<quillet::ssl::Option> options = {quillet::ssl::WithCaCerts({caCertPath})};
  if (mtls) {
    options.push_back(quillet::ssl::WithRequireClientCert());
  }
  return quillet::ssl::NewTLSConfig(crtPath, keyPath, options);
}

}  // namespace quillet::internal::ssl
