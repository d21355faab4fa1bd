#pragma once

// PEM text as certificate and key files hold it: blocks between "-----BEGIN <type>-----" and
// "-----END <type>-----" lines, with optional "Name: value" headers before the base64 body.
// OpenSSL reads the blocks; this only collects them.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillet::ssl::detail {

struct PemBlock {
  std::string type;                                          // "CERTIFICATE", "EC PRIVATE KEY"
  std::vector<std::pair<std::string, std::string>> headers;  // as written, in order
  std::string bytes;                                         // the decoded body
};

// Every well-formed block of `text` in order. Text around blocks is ignored, and so is a block
// that is malformed (no matching END line, bad base64): decoding goes on after it.
std::vector<PemBlock> DecodePem(std::string_view text);

}  // namespace quillet::ssl::detail
