#pragma once

// The service's TLS settings, composed from the ssl section of its configuration.

#include <expected>
#include <string>

#include "common/error/error.h"
#include "common/ssl/ssl.h"

namespace quillet::internal::ssl {

// The server certificate pair, the CA file (always read, even when empty or when mtls is off)
// and, with mtls, required client certificates verified against the CA file's certificates.
// `enabled` is not consulted: the caller only asks when TLS is on.
std::expected<quillet::ssl::Config, Error> NewTLSConfig(const std::string& crtPath,
                                                        const std::string& keyPath,
                                                        const std::string& caCertPath, bool enabled,
                                                        bool mtls);

}  // namespace quillet::internal::ssl
