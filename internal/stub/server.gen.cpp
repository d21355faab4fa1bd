/*
 * Support code for the API stub. It names the three site enums and writes Site and SiteList
 * through json::Writer, leaving out unset members. It binds the SiteRequest body, rejects empty
 * path parameters, and has the wrapper forward each route to Handler. LoadSwagger rebuilds the
 * embedded spec: it joins the pieces, base64-decodes them, gunzips the result and parses the JSON.
 * It then requires an object and checks that every "$ref" resolves inside the document.
 */
#include "internal/stub/server.gen.h"

#include <zlib.h>

#include <array>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "common/http/bind.h"
#include "internal/stub/swagger_data.h"

namespace quillet::stub {
namespace {

// ToString indexes these arrays by the enum's underlying value, so their order must follow the
// enumerators' order.
constexpr std::array<std::string_view, 3> kSiteTypeNames = {"SITE", "SDDC", "SENSORSITE"};
constexpr std::array<std::string_view, 6> kSiteStatusNames = {
    "ONBOARD_IN_PROGRESS",  "ONBOARD_FAILED",  "ONBOARDED",
    "OFFBOARD_IN_PROGRESS", "OFFBOARD_FAILED", "OFFBOARDED"};
constexpr std::array<std::string_view, 3> kSiteModeNames = {"ORLA", "PELT", "BLEND"};

// An unset optional writes neither a key nor a null, so absent fields drop out of the object.
void Member(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  if (v) {
    w.Key(key);
    w.String(*v);
  }
}

// Enum members are written as their ToString names.
template <class E>
void Member(json::Writer& w, std::string_view key, const std::optional<E>& v) {
  if (v) {
    w.Key(key);
    w.String(ToString(*v));
  }
}

std::expected<std::string, Error> DecodeBase64(std::string_view in) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto fail = [](std::size_t at) {
    return std::unexpected(Error("illegal base64 data at input byte " + std::to_string(at)));
  };
  // Only padded input is accepted. The reported position is the start of the incomplete last
  // group, so a length of 10 fails at byte 8.
  if (in.size() % 4 != 0) {
    return fail(in.size() - in.size() % 4);
  }
  std::string out;
  out.reserve(in.size() / 4 * 3);
  // Each group of four characters gives 24 bits, accumulated 6 at a time, which are then split
  // into up to three bytes.
  for (std::size_t i = 0; i < in.size(); i += 4) {
    std::uint32_t acc = 0;
    int pad = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = in[i + j];
      std::size_t v;
      // '=' counts as padding only in the third or fourth place of the last group. After a pad,
      // any other character fails, as does any character outside the alphabet.
      if (c == '=' && i + 4 == in.size() && j >= 2) {
        ++pad;
        v = 0;
      } else if (pad > 0 || (v = kAlphabet.find(c)) == std::string_view::npos) {
        return fail(i + j);
      }
      acc = (acc << 6) | static_cast<std::uint32_t>(v);
    }
    // For example, "TWE=" has one pad, so only the two bytes "Ma" are kept.
    out.push_back(static_cast<char>(acc >> 16));
    if (pad < 2) {
      out.push_back(static_cast<char>((acc >> 8) & 0xFF));
    }
    if (pad < 1) {
      out.push_back(static_cast<char>(acc & 0xFF));
    }
  }
  return out;
}

std::expected<std::string, Error> Gunzip(std::string_view in) {
  z_stream zs{};
  // Adding 16 to MAX_WBITS makes zlib expect a gzip header and trailer rather than a bare zlib
  // stream.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
    return std::unexpected(Error("gzip: cannot start decompression"));
  }
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16384];
  int rc;
  // Output is collected 16 KiB at a time while inflate returns Z_OK. Z_STREAM_END is the only
  // successful end, and input that stops early ends the loop with an error code.
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  // zlib's message is copied before inflateEnd. When zlib gives no message, as with truncated
  // input, the error reads "unexpected EOF".
  std::string msg = zs.msg != nullptr ? zs.msg : "unexpected EOF";
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) {
    return std::unexpected(Error("gzip: " + msg));
  }
  return out;
}

// Follows a local JSON pointer ("#/a/b") from the document root.
const boost::json::value* Resolve(const boost::json::value& root, std::string_view ref) {
  // Only document-local references are followed, and "#" alone resolves to the root.
  if (!ref.starts_with("#")) {
    return nullptr;
  }
  ref.remove_prefix(1);
  const boost::json::value* at = &root;
  while (!ref.empty()) {
    if (ref.front() != '/') {
      return nullptr;
    }
    ref.remove_prefix(1);
    const auto end = ref.find('/');
    std::string token(ref.substr(0, end));
    ref.remove_prefix(end == std::string_view::npos ? ref.size() : end);
    // "~1" is unescaped before "~0", so "~01" ends as "~1" and not as "/".
    for (std::size_t p; (p = token.find("~1")) != std::string::npos;) {
      token.replace(p, 2, "/");
    }
    for (std::size_t p; (p = token.find("~0")) != std::string::npos;) {
      token.replace(p, 2, "~");
    }
    // Only object members are walked, so a token applied to an array or a scalar fails to resolve.
    const auto* obj = at->if_object();
    if (obj == nullptr) {
      return nullptr;
    }
    const auto it = obj->find(token);
    if (it == obj->end()) {
      return nullptr;
    }
    at = &it->value();
  }
  return at;
}

// Depth-first walk that stops at the first "$ref" that is not a string or does not resolve from
// root. The target of a valid reference is not walked from the reference.
std::optional<Error> CheckRefs(const boost::json::value& root, const boost::json::value& v) {
  if (const auto* obj = v.if_object()) {
    for (const auto& [key, member] : *obj) {
      if (key == "$ref") {
        const auto* ref = member.if_string();
        if (ref == nullptr || Resolve(root, *ref) == nullptr) {
          return Error("bad reference " + boost::json::serialize(member));
        }
      } else if (auto err = CheckRefs(root, member)) {
        return err;
      }
    }
  } else if (const auto* arr = v.if_array()) {
    for (const auto& e : *arr) {
      if (auto err = CheckRefs(root, e)) {
        return err;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

// The enumerator's underlying value is the index into the names above.
std::string_view ToString(SiteType v) { return kSiteTypeNames[static_cast<std::size_t>(v)]; }
std::string_view ToString(SiteStatus v) { return kSiteStatusNames[static_cast<std::size_t>(v)]; }
std::string_view ToString(SiteMode v) { return kSiteModeNames[static_cast<std::size_t>(v)]; }

void WriteJson(json::Writer& w, const Site& site) {
  w.BeginObject();
  Member(w, "name", site.Name);
  Member(w, "site_id", site.SiteId);
  Member(w, "site_mode", site.SiteMode);
  Member(w, "status", site.Status);
  Member(w, "type", site.Type);
  Member(w, "updated_at", site.UpdatedAt);
  w.EndObject();
}

void WriteJson(json::Writer& w, const SiteList& list) {
  // A list without SitesInfo is written as an empty object. Otherwise WriteSiteList frames the
  // list and the callback writes each site in order.
  if (!list.SitesInfo) {
    w.BeginObject();
    w.EndObject();
    return;
  }
  WriteSiteList(w, [&](json::Writer& each) {
    for (const Site& s : *list.SitesInfo) {
      WriteJson(each, s);
    }
  });
}

std::optional<Error> Bind(const http::Request& req, SiteRequest& into) {
  const http::BindField fields[] = {{"search_value", "SearchValue", &into.SearchValue}};
  return http::BindBody(req, fields);
}

std::expected<std::string, Error> BindStyledParameter(std::string_view name,
                                                      std::string_view value) {
  // An empty site-id fails here, and GetSiteById then answers 400 with this text appended.
  if (value.empty()) {
    return std::unexpected(
        Error("parameter '" + std::string(name) + "' is empty, can't bind its value"));
  }
  return std::string(value);
}

HandlerResult ServerInterfaceWrapper::GetAllSites(http::Context& ctx) const {
  return Handler->GetAllSites(ctx);
}

HandlerResult ServerInterfaceWrapper::GetSiteByName(http::Context& ctx) const {
  return Handler->GetSiteByName(ctx);
}

HandlerResult ServerInterfaceWrapper::GetSiteById(http::Context& ctx) const {
  auto siteId = BindStyledParameter("site-id", ctx.Param("site-id"));
  if (!siteId) {
    co_return Error::HTTP(400, "Invalid format for parameter site-id: " + siteId.error().Text());
  }
  // The bound id is moved into the handler's call, and its result becomes the route's result.
  co_return co_await Handler->GetSiteById(ctx, std::move(*siteId));
}

namespace detail {

std::expected<boost::json::value, Error> LoadSwagger(std::span<const std::string_view> pieces) {
  std::string joined;
  // The encoded spec is stored in pieces, and they are decoded only once joined. Each later
  // failure is prefixed with the stage that failed.
  for (const auto p : pieces) {
    joined += p;
  }
  auto compressed = DecodeBase64(joined);
  if (!compressed) {
    return std::unexpected(Error("error base64 decoding spec: " + compressed.error().Text()));
  }
  auto text = Gunzip(*compressed);
  if (!text) {
    return std::unexpected(Error("error decompressing spec: " + text.error().Text()));
  }
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(*text, ec);
  if (ec) {
    return std::unexpected(Error("error loading Swagger: " + ec.message()));
  }
  if (!doc.is_object()) {
    return std::unexpected(Error("error loading Swagger: the document is not an object"));
  }
  // The walk starts at the root, which is also the base every reference is resolved against.
  if (auto err = CheckRefs(doc, doc)) {
    return std::unexpected(Error("error loading Swagger: " + err->Text()));
  }
  return doc;
}

}  // namespace detail

std::expected<boost::json::value, Error> GetSwagger() {
  return detail::LoadSwagger(detail::kSwaggerPieces);
}

}  // namespace quillet::stub
