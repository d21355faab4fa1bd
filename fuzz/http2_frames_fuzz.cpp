// A client's HTTP/2 frames, after the connection preface, handed to the HTTP/2 session glue
// serving the site API, with handlers run between reads. Everything the session writes must be
// a sequence of whole frames whose header blocks decode, answers beginning with ":status".

#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "common/http/http2_session.h"
#include "fuzz/site_fixture.h"

namespace {

namespace asio = boost::asio;
using quillet::fuzz::Require;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Only the frame types the checker treats specially are named; SETTINGS is matched by its number,
// 4, where the first frame is checked.
enum FrameType : std::uint8_t {
  kData = 0,
  kHeaders = 1,
  kPushPromise = 5,
  kContinuation = 9,
};
constexpr std::uint8_t kEndHeaders = 0x4;
constexpr std::uint8_t kPadded = 0x8;
constexpr std::uint8_t kPriority = 0x20;

// Created once per process and reused by every input. `api` is declared before `options`, so it is
// built first, and `options` can be made from `*api` in its initializer.
struct Harness {
  asio::io_context ctx;
  std::unique_ptr<quillet::fuzz::SiteApi> api = quillet::fuzz::NewSiteApi();
  std::shared_ptr<const quillet::http::ServerOptions> options =
      std::make_shared<const quillet::http::ServerOptions>(quillet::fuzz::OptionsFor(*api));
};

// Decodes the header blocks of the server's frames in order, as a client would.
class Checker {
 public:
  Checker() { Require(nghttp2_hd_inflate_new(&inflater_) == 0, "no HPACK inflater"); }
  ~Checker() { nghttp2_hd_inflate_del(inflater_); }
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  // Consumes whole frames from `pending`, leaving a trailing partial frame there.
  void Frames(std::string& pending) {
    std::size_t at = 0;
    // An HTTP/2 frame header is 9 bytes: a 24-bit length, type, flags and a 31-bit stream id.
    // Fewer than 9 bytes left means the next frame is still partial.
    while (pending.size() - at >= 9) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(pending.data() + at);
      const std::size_t length = (std::size_t{p[0]} << 16) | (std::size_t{p[1]} << 8) | p[2];
      if (pending.size() - at < 9 + length) {
        break;
      }
      // 16384 is the HTTP/2 default SETTINGS_MAX_FRAME_SIZE. Nothing here advertises a larger one,
      // so the server must not exceed it.
      Require(length <= 16384, "frame beyond the default maximum size", pending);
      const std::uint8_t type = p[3];
      const std::uint8_t flags = p[4];
      // The top bit of the stream field is reserved, so it is masked off before comparing ids.
      const std::uint32_t stream = ((std::uint32_t{p[5]} & 0x7f) << 24) |
                                   (std::uint32_t{p[6]} << 16) | (std::uint32_t{p[7]} << 8) | p[8];
      if (first_) {
        Require(type == 4 && stream == 0, "the server's first frame is not SETTINGS", pending);
        first_ = false;
      }
      Require(type != kPushPromise, "the server pushed", pending);
      const std::string_view payload(pending.data() + at + 9, length);
      if (type == kHeaders) {
        Require(block_stream_ == 0, "HEADERS inside another header block", pending);
        // Clients open odd-numbered streams, so an answer's HEADERS must be on an odd, nonzero
        // stream.
        Require(stream != 0 && (stream & 1) == 1, "HEADERS on a stream a client cannot open",
                pending);
        // Block hands the whole payload to the inflater. Padding or priority fields would be
        // decoded as header bytes, so they are refused outright.
        Require((flags & (kPadded | kPriority)) == 0, "unexpected HEADERS flags", pending);
        block_stream_ = stream;
        Block(payload, flags & kEndHeaders);
      } else if (type == kContinuation) {
        Require(block_stream_ == stream, "CONTINUATION outside its header block", pending);
        // A CONTINUATION must carry the same stream id as the HEADERS that opened the block. With
        // no block open, `block_stream_` is 0, and stream 0 fails this too.
        Block(payload, flags & kEndHeaders);
      } else {
        Require(block_stream_ == 0, "a frame inside a header block", pending);
        if (type == kData) {
          Require(stream != 0, "DATA on stream 0", pending);
        }
      }
      at += 9 + length;
    }
    pending.erase(0, at);
  }

 private:
  void Block(std::string_view payload, bool end) {
    auto* in = reinterpret_cast<const std::uint8_t*>(payload.data());
    std::size_t left = payload.size();
    bool first_field = true;
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      // One inflate call emits at most one field and reports how many input bytes it consumed. The
      // last argument marks this frame as the end of the header block.
      const ssize_t n = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, end ? 1 : 0);
      Require(n >= 0, "a header block that does not decode");
      in += n;
      left -= static_cast<std::size_t>(n);
      if (flags & NGHTTP2_HD_INFLATE_EMIT) {
        const std::string_view name(reinterpret_cast<const char*>(nv.name), nv.namelen);
        // `in_block_` carries over across CONTINUATION frames, so only the very first field of a
        // whole block must be a three-character :status.
        if (first_field && !in_block_) {
          Require(name == ":status" && nv.valuelen == 3, "an answer not led by :status", name);
        }
        first_field = false;
        in_block_ = true;
      }
      if (flags & NGHTTP2_HD_INFLATE_FINAL) {
        // Ending the block resets the inflater's per-block state. The HPACK dynamic table is kept
        // for the next block.
        nghttp2_hd_inflate_end_headers(inflater_);
        block_stream_ = 0;
        in_block_ = false;
        break;
      }
      // Nothing emitted and no bytes left means the block goes on in a later CONTINUATION frame.
      if ((flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && left == 0) {
        break;
      }
    }
  }

  nghttp2_hd_inflater* inflater_ = nullptr;
  // The stream whose header block is open, or 0 when none is.
  std::uint32_t block_stream_ = 0;
  bool in_block_ = false;
  bool first_ = true;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness* h = new Harness;
  std::string_view input(reinterpret_cast<const char*>(data), size);

  auto conn = quillet::http::detail::Http2Connection::Create(h->ctx.get_executor(), h->options,
                                                             "127.0.0.1:40000");
  Require(conn != nullptr, "no session");
  Checker checker;
  std::string out;
  // io_context::poll leaves the context stopped once it runs out of work, so restart is needed
  // before each round. Up to 64 polls let chained handlers finish. Collect then takes at most 16
  // MiB of output, and the checker consumes whole frames from it.
  auto drain = [&] {
    // Handlers run between reads, as they would on the connection's loop.
    h->ctx.restart();
    for (int i = 0; i < 64 && h->ctx.poll() > 0; ++i) {
    }
    const bool ok = conn->Collect(out, std::size_t{1} << 24);
    checker.Frames(out);
    return ok;
  };

  bool open = conn->Receive(kPreface.data(), kPreface.size()) && drain();
  // Bytes arrive in reads of up to 1 KiB, so frames also straddle reads.
  while (open && !input.empty() && conn->WantsRead()) {
    const std::size_t n = std::min<std::size_t>(input.size(), 1024);
    open = conn->Receive(input.data(), n);
    input.remove_prefix(n);
    // drain comes first so the session's last frames are collected and checked even after Receive
    // refused the bytes.
    open = drain() && open;
  }
  conn->StopReading();
  drain();
  // After reading stops and a final drain, any bytes left in `out` are an incomplete frame.
  Require(out.empty(), "the session wrote a partial frame", out);
  conn.reset();
  // Handlers still running find their connection gone.
  h->ctx.restart();
  // After `conn` is released, handlers are given up to 5 seconds to finish.
  h->ctx.run_for(std::chrono::seconds(5));
  return 0;
}
