#pragma once

#include <string_view>
#include <vector>

namespace quillet::stub::detail {

// The API description as gzip-compressed, base64-encoded pieces (generated at build time).
extern const std::vector<std::string_view> kSwaggerPieces;

}  // namespace quillet::stub::detail
