#pragma once

#include <string_view>

namespace quillet::http {

// The media type of an answer body whose handler named none, judged from at most its first 512
// bytes by the usual content-sniffing signatures (HTML, XML, PDF, common image, font and archive
// formats). Text without binary bytes is "text/plain; charset=utf-8"; anything unrecognised is
// "application/octet-stream".
std::string_view DetectContentType(std::string_view data);

}  // namespace quillet::http
