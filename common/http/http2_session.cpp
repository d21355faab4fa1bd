/*
 * Serves one HTTP/2 connection through nghttp2 driven from memory. The socket code feeds bytes in
 * with Receive and pulls frames out with Collect; nghttp2 runs the Impl callbacks synchronously,
 * and those build each stream's StreamData. Once a request is complete, Dispatch either answers it
 * on the spot or spawns RunRequest, which runs the handler and returns through Complete to Answer,
 * whose body nghttp2 pulls through ReadBody. Impl::held caps the bytes buffered across all
 * streams. The wake_ and joined_ timers let the reader and writer coroutines signal each other,
 * and the deadline timers call the installed interrupt.
 */
#include "common/http/http2_session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/http/wire.h"
#include "common/vlog/vlog.h"

namespace quillet::http::detail {
namespace {

// A header field as the head limit counts it: name, value, ": " and the line end.
constexpr std::size_t kFieldOverhead = 4;

// What all open requests of one connection may hold at once: a few at their limits. Beyond
// it a peer could otherwise make us buffer the largest request once per concurrent stream.
std::size_t ConnectionBound(const ServerOptions& o) {
  // For example, with 8192 header bytes and 1048576 body bytes per request, the connection may
  // hold 4227072 bytes in total.
  return 4 * (o.max_header_bytes + o.max_body_bytes);
}

// Folds ASCII letters only; the answer's field names are sent in this lowercase form.
std::string Lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

// A final status that an HTTP/2 answer can carry (0 meaning 200).
bool ValidFinalStatus(int status) { return status == 0 || (status >= 200 && status <= 999); }

// Adds the HTTP/2 prefix to the shared panic log line.
void LogPanic2(std::string_view remote_addr, std::string_view what) {
  detail::LogPanic(remote_addr, what, "http2: panic serving ");
}

// The error answers the session writes itself, such as 400, 413 and 431, all with a plain-text
// body.
Response PlainAnswer(int status, std::string body) {
  Response res;
  res.status = status;
  res.SetHeader("Content-Type", "text/plain; charset=utf-8");
  res.body = std::move(body);
  return res;
}

// One per request stream: created when the request headers begin and erased when nghttp2 closes
// the stream.
struct StreamData {
  std::int32_t id = 0;
  Request req;
  std::string authority;
  // Keeps growing after the limit is passed, so the size check compares the whole head, not just
  // the last field.
  std::size_t head_bytes = 0;
  std::size_t held = 0;  // head and body bytes counted against the connection
  bool head_too_large = false;
  bool body_too_large = false;
  bool refused = false;   // reset by us; whatever else arrives is dropped
  bool answered = false;  // handed to a handler or answered by the session itself
  // The answer body while it is being sent, and what it counts against an answer budget.
  std::string body;
  // How far ReadBody has copied `body` into frames.
  std::size_t sent = 0;
  AnswerReservation memory{};
};

// The client of one stream while its handler runs: gone once the stream is closed (the peer
// reset it) or the connection has ended.
class StreamClientWatch final : public ClientWatch {
 public:
  explicit StreamClientWatch(boost::asio::any_io_executor loop) : loop_(std::move(loop)) {}

  // Reports the stream as gone once Fire has run.
  bool Gone() override { return gone_; }
  // A callback registered after the client is already gone is posted at once, so it is never
  // missed.
  void Watch(std::function<void()> gone) override {
    callback_ = std::move(gone);
    if (gone_) {
      Post();
    }
  }
  void Unwatch() override { callback_ = nullptr; }

  // Runs at most once. Posting defers the callback, so it never runs inside an nghttp2 callback.
  void Fire() {
    if (!gone_) {
      gone_ = true;
      Post();
    }
  }

 private:
  void Post() {
    if (callback_) {
      // exchange clears the callback before posting, so each registered callback is queued at most
      // once.
      boost::asio::post(loop_, std::exchange(callback_, nullptr));
    }
  }

  boost::asio::any_io_executor loop_;
  std::function<void()> callback_;
  bool gone_ = false;
};

}  // namespace

// Holds everything nghttp2 calls back into. Its address is the session's user data, and owner
// points back to the connection.
struct Http2Connection::Impl {
  Http2Connection* owner = nullptr;
  nghttp2_session* session = nullptr;
  std::unordered_map<std::int32_t, std::unique_ptr<StreamData>> streams;
  // Each stream's s.held, plus the bytes handed over to running handlers until Complete subtracts
  // them.
  std::size_t held = 0;     // bytes all open requests hold, handlers' included
  std::size_t running = 0;  // handlers that have not finished
  // The clients of running handlers, by stream.
  std::unordered_map<std::int32_t, StreamClientWatch*> clients;

  // Fires every remaining watch so running handlers see their client gone, then frees the nghttp2
  // session.
  ~Impl() {
    // The connection has ended: nobody is left to answer.
    for (const auto& [id, client] : clients) {
      client->Fire();
    }
    nghttp2_session_del(session);
  }

  StreamData* Find(std::int32_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second.get();
  }

  // Counts `n` more bytes for `s`; false (and the stream refused) when the bound is reached.
  bool Hold(StreamData& s, std::size_t n) {
    // For example, if the bound is 1000, 950 bytes are already held and a 60-byte field arrives,
    // the stream is reset and nothing is counted.
    if (held + n > ConnectionBound(owner->Options())) {
      Refuse(s);
      return false;
    }
    held += n;
    s.held += n;
    return true;
  }

  void Release(StreamData& s) {
    held -= s.held;
    s.held = 0;
  }

  // Emptying req frees the buffered head and body, and the refused flag makes every later callback
  // drop what arrives for the stream.
  void Refuse(StreamData& s) {
    Release(s);
    s.req = Request{};
    s.refused = true;
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_REFUSED_STREAM);
  }

  // nghttp2 calls this whenever it can send more DATA; each call copies at most `length` bytes
  // from the current offset.
  static ssize_t ReadBody(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* s = static_cast<StreamData*>(source->ptr);
    const std::size_t n = std::min(length, s->body.size() - s->sent);
    std::memcpy(buf, s->body.data() + s->sent, n);
    s->sent += n;
    if (s->sent == s->body.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      // All of it is with the protocol library now.
      std::string().swap(s->body);
      s->sent = 0;
      // Hands back the answer's budget once the last byte has been copied.
      s->memory.Release();
    }
    return static_cast<ssize_t>(n);
  }

  // Sends `res` as the answer on stream `s` to a request with `method`.
  void Answer(StreamData& s, Response res, std::string_view method) {
    s.answered = true;
    // The status goes first; its value is known once the answer has been shaped.
    std::vector<std::pair<std::string, std::string>> fields;
    // The 4 extra slots leave room for :status and a few fields ShapeAnswer may add.
    fields.reserve(res.headers.size() + 4);
    // :status must come before the regular fields, so a placeholder takes the front slot and gets
    // its value after shaping.
    fields.emplace_back(":status", std::string());
    const AnswerHead shape =
        ShapeAnswer(res, method == "HEAD", Protocol::kHttp2, std::chrono::system_clock::now(),
                    [&fields](std::string_view name, std::string_view value) {
                      fields.emplace_back(Lowered(name), std::string(value));
                    });
    fields.front().second = std::to_string(shape.status);

    // The nghttp2_nv entries point into `fields`, so `fields` must stay alive until
    // nghttp2_submit_response returns.
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    for (auto& [name, value] : fields) {
      nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(name.data()),
                               reinterpret_cast<std::uint8_t*>(value.data()), name.size(),
                               value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    // With no provider, the HEADERS frame itself ends the stream. This covers HEAD and any answer
    // whose shape sends no body.
    if (shape.send_body) {
      s.body = std::move(res.body);
      s.sent = 0;
      s.memory = std::move(res.memory);
      provider.source.ptr = &s;
      provider.read_callback = ReadBody;
    }
    if (nghttp2_submit_response(session, s.id, nva.data(), nva.size(),
                                shape.send_body ? &provider : nullptr) != 0) {
      // If the answer cannot be queued, the stream is reset so the peer is not left waiting.
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_INTERNAL_ERROR);
    }
  }

  // The whole request is in: hand it to its handler, or answer it here.
  void Dispatch(StreamData& s) {
    if (s.refused || s.answered) {
      return;
    }
    metrics::Listener* const counted = owner->Options().metrics;
    if (s.head_too_large) {
      CountUnrouted(counted, s.req, 431);
      Answer(s, PlainAnswer(431, "431 Request Header Fields Too Large"), s.req.method);
      return;
    }
    if (s.body_too_large) {
      CountUnrouted(counted, s.req, 413);
      Answer(s, PlainAnswer(413, "413 Request Entity Too Large"), s.req.method);
      return;
    }
    Request& req = s.req;
    // :authority takes precedence, and a Host header is used only when :authority is missing.
    req.host = !s.authority.empty() ? s.authority : std::string(req.GetHeader("host"));
    // A CONNECT request carries no :path, so its target is taken from the authority.
    if (req.target.empty() && req.method == "CONNECT") {
      req.target = s.authority;
    }
    if (req.target == "*") {
      if (req.method != "OPTIONS") {
        CountUnrouted(counted, req, 400);
        Answer(s, PlainAnswer(400, "400 Bad Request"), req.method);
        return;
      }
      // OPTIONS * asks about the server itself: answered here, without the handler.
      Response res;
      res.SetHeader("Content-Length", "0");
      CountUnrouted(counted, req, 200);
      Answer(s, std::move(res), req.method);
      return;
    }
    std::optional<TargetParts> parts = ParseTarget(req.method, req.target);
    if (!parts) {
      CountUnrouted(counted, req, 400);
      Answer(s, PlainAnswer(400, "400 Bad Request"), req.method);
      return;
    }
    req.path = std::move(parts->path);
    req.query = std::move(parts->query);

    // Marked answered before the spawn, so OnDataChunk and ArmRead stop treating the stream as
    // still arriving.
    s.answered = true;
    ++running;
    // The stream's bytes move to the request. OnStreamClose then releases nothing while the
    // handler still holds them; Complete subtracts them instead.
    const std::size_t held_by_request = std::exchange(s.held, 0);
    // Completion is ignored because RunRequest catches the handler's exceptions itself.
    boost::asio::co_spawn(owner->executor_,
                          RunRequest(owner->weak_from_this(), owner->options_, s.id,
                                     std::move(s.req), held_by_request),
                          [](std::exception_ptr) {});
  }

  // The handler of stream `id` has finished; `res` is null when it failed.
  void Complete(std::int32_t id, std::size_t held_by_request, Response* res,
                std::string_view method) {
    // The bytes are given back and the handler is uncounted even if the stream has already gone.
    held -= held_by_request;
    --running;
    StreamData* s = Find(id);
    if (s == nullptr) {
      return;  // the peer reset the stream meanwhile
    }
    if (res == nullptr) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
      return;
    }
    Answer(*s, std::move(*res), method);
  }

  // Callbacks of the protocol library. A C++ exception must not cross it, so every failure
  // becomes a fatal callback error that ends the connection.

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) try {
    auto* self = static_cast<Impl*>(user);
    // Only the request header block opens a stream; trailers and other blocks are ignored.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
      return 0;
    }
    auto s = std::make_unique<StreamData>();
    s->id = frame->hd.stream_id;
    // 20 stands for HTTP/2.0 in the request's version field.
    s->req.version = 20;
    s->req.remote_addr = self->owner->remote_addr_;
    self->streams[s->id] = std::move(s);
    return 0;
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                      std::uint8_t, void* user) try {
    auto* self = static_cast<Impl*>(user);
    // Trailers are dropped, as on HTTP/1.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
      return 0;
    }
    StreamData* s = self->Find(frame->hd.stream_id);
    if (s == nullptr || s->refused || s->head_too_large) {
      return 0;
    }
    const std::size_t size = namelen + valuelen + kFieldOverhead;
    s->head_bytes += size;
    if (s->head_bytes > self->owner->Options().max_header_bytes) {
      // Answered 431 once the head is complete; what it held so far is let go now.
      s->head_too_large = true;
      self->Release(*s);
      s->req.headers = {};
      return 0;
    }
    // When the connection bound is reached, the stream is refused instead of answered with 431.
    if (!self->Hold(*s, size)) {
      return 0;
    }
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    // Pseudo-headers set the method, target and authority and are never added to the header list;
    // other pseudo-headers are dropped.
    if (n.starts_with(':')) {
      if (n == ":method") {
        s->req.method = v;
      } else if (n == ":path") {
        s->req.target = v;
      } else if (n == ":authority") {
        s->authority = v;
      }
      return 0;
    }
    // A value that does not parse leaves content_length unset, but the header is still kept.
    if (n == "content-length") {
      std::uint64_t length = 0;
      if (std::from_chars(v.data(), v.data() + v.size(), length).ec == std::errc{}) {
        s->req.content_length = length;
      }
    }
    s->req.headers.push_back(Header{std::string(n), std::string(v)});
    return 0;
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }

  static int OnDataChunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                         const std::uint8_t* data, std::size_t len, void* user) try {
    auto* self = static_cast<Impl*>(user);
    StreamData* s = self->Find(stream_id);
    // A stream that was refused, answered or already over a limit keeps none of its body.
    if (s == nullptr || s->refused || s->answered || s->head_too_large || s->body_too_large) {
      return 0;  // the data is still counted for flow control, but not kept
    }
    // For example, with a limit of 1000, 900 bytes buffered and a 200-byte chunk, the stream is
    // marked too large and the 900 body bytes are given back; the head stays held until the stream
    // closes.
    if (s->req.body.size() + len > self->owner->Options().max_body_bytes) {
      s->body_too_large = true;
      self->held -= s->req.body.size();
      s->held -= s->req.body.size();
      s->req.body = {};
      return 0;
    }
    if (!self->Hold(*s, len)) {
      return 0;
    }
    s->req.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) try {
    auto* self = static_cast<Impl*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) {
      return 0;
    }
    StreamData* s = self->Find(frame->hd.stream_id);
    if (s == nullptr) {
      return 0;
    }
    // END_STREAM on either HEADERS or DATA means the request is complete.
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      self->Dispatch(*s);
    } else if (s->head_too_large && !s->answered && !s->refused) {
      // No need to wait for a body that will not be read.
      self->Dispatch(*s);
    }
    return 0;
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }

  // Not wrapped in try, since nothing here allocates or throws.
  static int OnStreamClose(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (const auto it = self->clients.find(stream_id); it != self->clients.end()) {
      // Fired before the stream's data is erased, so a running handler learns its client is gone.
      it->second->Fire();  // reset while its handler runs
    }
    if (StreamData* s = self->Find(stream_id)) {
      // For a dispatched stream, s.held is already 0, so only undispatched bytes come back here.
      self->Release(*s);
      self->streams.erase(stream_id);
    }
    return 0;
  }
};

// Every timer is bound to the connection's executor, so all waits and cancels run on that loop.
Http2Connection::Http2Connection(boost::asio::any_io_executor executor,
                                 std::shared_ptr<const ServerOptions> options,
                                 std::string remote_addr)
    : executor_(executor),
      options_(std::move(options)),
      remote_addr_(std::move(remote_addr)),
      impl_(std::make_unique<Impl>()),
      wake_(executor),
      joined_(executor),
      read_deadline_(executor),
      write_deadline_(executor) {
  impl_->owner = this;
}

Http2Connection::~Http2Connection() = default;

std::shared_ptr<Http2Connection> Http2Connection::Create(
    boost::asio::any_io_executor executor, std::shared_ptr<const ServerOptions> options,
    std::string remote_addr) {
  // Built with new because the constructor is not public. Being owned by a shared_ptr is what
  // makes weak_from_this work later.
  std::shared_ptr<Http2Connection> conn(
      new Http2Connection(executor, std::move(options), std::move(remote_addr)));
  Impl& impl = *conn->impl_;

  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) {
    return nullptr;
  }
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, Impl::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, Impl::OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, Impl::OnDataChunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Impl::OnFrameRecv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Impl::OnStreamClose);
  // The Impl is the user data every callback receives. On a failure here the connection is freed,
  // and Impl's destructor frees whatever session exists.
  const int rv = nghttp2_session_server_new(&impl.session, callbacks, &impl);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) {
    // Keeps the Impl destructor from freeing a session that was never made.
    impl.session = nullptr;
    return nullptr;
  }
  // Caps how many streams the peer may open at once, which also limits how many handlers can run.
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kHttp2MaxConcurrentStreams},
  };
  // Only queued here; the SETTINGS frame leaves with the first Collect.
  if (nghttp2_submit_settings(impl.session, NGHTTP2_FLAG_NONE, settings, std::size(settings)) !=
      0) {
    return nullptr;
  }
  return conn;
}

// nghttp2 consumes the whole buffer and runs the callbacks before returning, so streams may be
// dispatched during this call.
bool Http2Connection::Receive(const char* data, std::size_t size) {
  const ssize_t rv =
      nghttp2_session_mem_recv(impl_->session, reinterpret_cast<const std::uint8_t*>(data), size);
  if (rv < 0) {
    // Failures raised by our own callbacks or by memory end the connection as an internal error;
    // anything else is the peer's protocol error.
    const bool ours = rv == NGHTTP2_ERR_CALLBACK_FAILURE || rv == NGHTTP2_ERR_NOMEM;
    nghttp2_session_terminate_session(impl_->session,
                                      ours ? NGHTTP2_INTERNAL_ERROR : NGHTTP2_PROTOCOL_ERROR);
    return false;
  }
  return true;
}

bool Http2Connection::Collect(std::string& out, std::size_t limit) {
  // Stops once `out` reaches `limit`, though the last chunk may carry it past the limit.
  while (out.size() < limit) {
    const std::uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(impl_->session, &data);
    if (n < 0) {
      return false;
    }
    if (n == 0) {
      break;
    }
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  return true;
}

// Done once reading was stopped, or once nghttp2 wants neither to read nor to write.
bool Http2Connection::Finished() const {
  return reading_done_ || (nghttp2_session_want_read(impl_->session) == 0 &&
                           nghttp2_session_want_write(impl_->session) == 0);
}

bool Http2Connection::WantsRead() const {
  return !reading_done_ && nghttp2_session_want_read(impl_->session) != 0;
}

// Runs once. The GOAWAY names the last stream taken, so streams already opened finish while newer
// ones are not served.
void Http2Connection::Shutdown() {
  if (shut_down_) {
    return;
  }
  shut_down_ = true;
  nghttp2_submit_goaway(impl_->session, NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(impl_->session), NGHTTP2_NO_ERROR,
                        nullptr, 0);
  // Wakes the writer so the GOAWAY is actually sent.
  Wake();
}

void Http2Connection::StopReading() {
  reading_done_ = true;
  Wake();
}

// The expiry is infinite, so only Wake's cancel ends this wait.
boost::asio::awaitable<void> Http2Connection::WaitForWork() {
  wake_.expires_at(boost::asio::steady_timer::time_point::max());
  co_await wake_.async_wait(kAwaitTuple);
}

void Http2Connection::Wake() { wake_.cancel(); }

void Http2Connection::WriterDone() {
  writer_done_ = true;
  joined_.cancel();
}

// Loops until the writer sets its flag, since a wait can end before the writer has finished.
boost::asio::awaitable<void> Http2Connection::JoinWriter() {
  while (!writer_done_) {
    joined_.expires_at(boost::asio::steady_timer::time_point::max());
    co_await joined_.async_wait(kAwaitTuple);
  }
}

void Http2Connection::SetInterrupt(std::function<void()> interrupt) {
  interrupt_ = std::move(interrupt);
}

// Does nothing once reading is over.
void Http2Connection::InterruptReader() {
  if (!reading_done_ && interrupt_) {
    interrupt_();
  }
}

// `cut` marks a deadline that counts as an answer cut by the time limit in the metrics.
void Http2Connection::Arm(boost::asio::steady_timer& timer, std::chrono::milliseconds limit,
                          bool cut) {
  timer.expires_after(limit);
  timer.async_wait([weak = weak_from_this(), &timer, cut](const boost::system::error_code& ec) {
    const std::shared_ptr<Http2Connection> self = weak.lock();
    // A wait that was disarmed or armed anew after this one was queued finds a later expiry.
    if (ec || !self || timer.expiry() > std::chrono::steady_clock::now()) {
      return;
    }
    if (cut && self->options_->metrics != nullptr) {
      self->options_->metrics->AnswerCut(metrics::Limit::kTime);
    }
    if (self->interrupt_) {
      self->interrupt_();
    }
  });
}

// Chooses the deadline: the head timeout while a request is still arriving, the idle timeout when
// nothing arrives and no handler runs, and none while handlers run.
void Http2Connection::ArmRead() {
  const bool arriving = std::any_of(impl_->streams.begin(), impl_->streams.end(), [](auto& kv) {
    return !kv.second->answered && !kv.second->refused;
  });
  if (arriving) {
    Arm(read_deadline_, options_->read_header_timeout, true);
  } else if (impl_->running == 0) {
    Arm(read_deadline_, options_->idle_timeout, false);
  } else {
    read_deadline_.expires_at(boost::asio::steady_timer::time_point::max());
  }
}

// BeginRead and EndRead bracket one socket read; read_pending_ tells RunRequest whether to re-arm
// the deadline.
void Http2Connection::BeginRead() {
  read_pending_ = true;
  ArmRead();
}

void Http2Connection::EndRead() {
  read_pending_ = false;
  read_deadline_.expires_at(boost::asio::steady_timer::time_point::max());
}

// Each write gets its own deadline, and EndWrite disarms it.
void Http2Connection::BeginWrite() { Arm(write_deadline_, options_->write_timeout, true); }

void Http2Connection::EndWrite() {
  write_deadline_.expires_at(boost::asio::steady_timer::time_point::max());
}

// Holds only a weak pointer, so a running handler does not keep the connection alive. The copied
// options keep the handler itself alive.
boost::asio::awaitable<void> Http2Connection::RunRequest(
    std::weak_ptr<Http2Connection> weak, std::shared_ptr<const ServerOptions> options,
    std::int32_t stream_id, Request req, std::size_t held) {
  // Counts the request in the Drain for as long as this coroutine runs.
  const Drain::Request in_flight(options->drain.get());
  CountedRequest counted(options->metrics);
  const boost::asio::any_io_executor loop = co_await boost::asio::this_coro::executor;
  StreamClientWatch client(loop);
  req.client = &client;
  // Registers the watch so a reset or the end of the connection reaches the handler; if the
  // connection is already gone, the client is marked gone at once.
  if (const std::shared_ptr<Http2Connection> conn = weak.lock()) {
    conn->impl_->clients[stream_id] = &client;
  } else {
    client.Fire();
  }
  Response res;
  bool faulted = false;
  try {
    co_await options->handler(req, res);
  } catch (const std::exception& e) {
    LogPanic2(req.remote_addr, e.what());
    faulted = true;
  } catch (...) {
    LogPanic2(req.remote_addr, "unknown exception");
    faulted = true;
  }
  // A status that HTTP/2 cannot carry is treated like a thrown handler.
  if (!faulted && !ValidFinalStatus(res.status)) {
    LogPanic2(req.remote_addr, "invalid status code " + std::to_string(res.status));
    faulted = true;
  }
  // Detached before the watch goes out of scope at the end of the coroutine.
  req.client = nullptr;
  if (!faulted) {
    counted.Done(req, AnswerStatus(res));
  }
  if (const std::shared_ptr<Http2Connection> conn = weak.lock()) {
    // Unregistered before Complete, so a later stream close does not fire a watch that is about to
    // be destroyed.
    conn->impl_->clients.erase(stream_id);
    conn->impl_->Complete(stream_id, held, faulted ? nullptr : &res, req.method);
    if (conn->read_pending_) {
      conn->ArmRead();  // the last handler may have ended: the idle limit applies again
    }
    // Wakes the writer to send the answer, or the reset, that Complete queued.
    conn->Wake();
  }
}

}  // namespace quillet::http::detail
