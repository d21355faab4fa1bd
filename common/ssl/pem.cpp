#include "common/ssl/pem.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>
#include <memory>
#include <optional>

namespace quillet::ssl::detail {
namespace {

// "Name: value" lines as OpenSSL hands them over, one per line feed.
std::vector<std::pair<std::string, std::string>> SplitHeaders(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r";
  const auto trim = [&](std::string_view s) {
    const std::size_t from = s.find_first_not_of(kBlanks);
    if (from == std::string_view::npos) {
      return std::string();
    }
    return std::string(s.substr(from, s.find_last_not_of(kBlanks) + 1 - from));
  };
  std::vector<std::pair<std::string, std::string>> headers;
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    const std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
  }
  return headers;
}

// The block that `text` begins with, or nullopt when OpenSSL rejects it.
std::optional<PemBlock> ReadBlock(std::string_view text) {
  const std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  PemBlock block;
  block.type = name;
  block.headers = SplitHeaders(header);
  block.bytes.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return block;
}

}  // namespace

std::vector<PemBlock> DecodePem(std::string_view text) {
  constexpr std::string_view kBeginLine = "\n-----BEGIN ";
  std::vector<PemBlock> blocks;
  if (text.size() > INT_MAX) {
    return blocks;
  }
  // OpenSSL is handed one BEGIN line at a time, so that a block without its END line costs only
  // itself and not the blocks after it.
  std::size_t at = text.starts_with(kBeginLine.substr(1)) ? 0 : text.find(kBeginLine);
  while (at != std::string_view::npos) {
    const std::size_t next = text.find(kBeginLine, at + 1);
    const std::size_t end = next == std::string_view::npos ? text.size() : next + 1;
    if (std::optional<PemBlock> block = ReadBlock(text.substr(at, end - at))) {
      blocks.push_back(std::move(*block));
    }
    at = next;
  }
  return blocks;
}

}  // namespace quillet::ssl::detail
