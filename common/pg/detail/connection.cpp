#include "common/pg/detail/connection.h"

#include <libpq-fe.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/metrics/metrics.h"
#include "common/vlog/vlog.h"

namespace quillet::pg::detail {
namespace asio = boost::asio;
namespace {

// How the metrics name a host: as configured, with its port ("default" for the library's own).
std::string HostLabel(const HostPort& host) {
  std::string label = host.host.empty() ? std::string("default") : host.host;
  label += ':';
  label += host.port.empty() ? std::string_view("5432") : std::string_view(host.port);
  return label;
}

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr Oid kTextOid = 25;

// The client library's messages end in a line feed and may go on with hint lines; the first line
// is the message.
std::string_view FirstLine(std::string_view msg) {
  msg = msg.substr(0, msg.find('\n'));
  while (!msg.empty() && (msg.back() == ' ' || msg.back() == '\r' || msg.back() == '\t')) {
    msg.remove_suffix(1);
  }
  return msg;
}

// A server error in the verbose form "SEVERITY:  SQLSTATE: message" as
// "SEVERITY: message (SQLSTATE code)"; nullopt for any other text.
std::optional<std::string> VerboseServerError(std::string_view line) {
  const auto sep = line.find(":  ");
  if (sep == std::string_view::npos || sep == 0) {
    return std::nullopt;
  }
  const std::string_view severity = line.substr(0, sep);
  std::string_view rest = line.substr(sep + 3);
  if (rest.size() < 7 || rest[5] != ':' || rest[6] != ' ') {
    return std::nullopt;
  }
  const std::string_view code = rest.substr(0, 5);
  for (const char c : code) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) {
      return std::nullopt;
    }
  }
  std::string out(severity);
  out += ": ";
  out += rest.substr(7);
  out += " (SQLSTATE ";
  out += code;
  out += ")";
  return out;
}

// A message of the client library as an error text: a server error that it relays (as when the
// server ends the session) in the server-error form, anything else as its first line.
std::string MessageText(std::string_view message) {
  const std::string_view line = FirstLine(message);
  if (auto server = VerboseServerError(line)) {
    return std::move(*server);
  }
  return line.empty() ? std::string("connection lost") : std::string(line);
}

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Where the platform keeps its trusted root certificates, as OpenSSL is built to find them.
std::string SystemRoots() {
  if (const char* file = std::getenv(X509_get_default_cert_file_env());
      file != nullptr && *file != '\0') {
    return file;
  }
  return X509_get_default_cert_file();
}

// The connect timeout that the settings and the environment (PGCONNECT_TIMEOUT, a service file)
// give, as the client library reads it: none at 0 or less, and at least 2 seconds.
std::optional<std::chrono::seconds> ConnectTimeout(PGconn* conn) {
  PQconninfoOption* opts = PQconninfo(conn);
  if (opts == nullptr) {
    return std::nullopt;
  }
  std::optional<std::chrono::seconds> timeout;
  for (const PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (std::string_view(o->keyword) == "connect_timeout" && o->val != nullptr) {
      const long v = std::strtol(o->val, nullptr, 10);
      if (v > 0) {
        timeout = std::chrono::seconds(std::max(v, 2L));
      }
    }
  }
  PQconninfoFree(opts);
  return timeout;
}

// The text of a failed result: a server error as "SEVERITY: message (SQLSTATE code)", anything
// the client library made up (a lost link) as its first line.
Error ResultError(const PGresult* res) {
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
  const char* message = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  const char* code = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  if (severity != nullptr && message != nullptr && code != nullptr) {
    std::string text = severity;
    text += ": ";
    text += message;
    text += " (SQLSTATE ";
    text += code;
    text += ")";
    return Error(std::move(text));
  }
  return Error(MessageText(PQresultErrorMessage(res)));
}

// Parameter arrays for the client library, without allocating for the usual few values. Values
// go in binary form, which for text is the bytes themselves, so none needs a terminating NUL
// and a NUL inside one reaches the server (which rejects it) instead of cutting the value short.
class BoundValues {
 public:
  explicit BoundValues(std::span<const std::string_view> params) : n_(params.size()) {
    if (n_ > kInline) {
      heap_values_.resize(n_);
      heap_ints_.resize(2 * n_);
    }
    if (n_ > kInline) {
      heap_types_.resize(n_);
    }
    const char** values = n_ > kInline ? heap_values_.data() : values_.data();
    int* lengths = n_ > kInline ? heap_ints_.data() : lengths_.data();
    int* formats = n_ > kInline ? heap_ints_.data() + n_ : formats_.data();
    Oid* types = n_ > kInline ? heap_types_.data() : types_.data();
    for (std::size_t i = 0; i < n_; ++i) {
      // A null pointer would send SQL NULL; the empty text is not NULL.
      values[i] = params[i].data() != nullptr ? params[i].data() : "";
      lengths[i] = static_cast<int>(params[i].size());
      formats[i] = 1;
      types[i] = kTextOid;
    }
    values_ptr_ = values;
    lengths_ptr_ = lengths;
    formats_ptr_ = formats;
    types_ptr_ = types;
  }

  int count() const { return static_cast<int>(n_); }
  const char* const* values() const { return values_ptr_; }
  const int* lengths() const { return lengths_ptr_; }
  const int* formats() const { return formats_ptr_; }
  // Every value is bound as text; the server casts it where the statement needs another type.
  const Oid* types() const { return types_ptr_; }

 private:
  static constexpr std::size_t kInline = 8;
  std::size_t n_;
  std::array<const char*, kInline> values_{};
  std::array<int, kInline> lengths_{};
  std::array<int, kInline> formats_{};
  std::array<Oid, kInline> types_{};
  std::vector<const char*> heap_values_;
  std::vector<int> heap_ints_;
  std::vector<Oid> heap_types_;
  const char** values_ptr_ = nullptr;
  int* lengths_ptr_ = nullptr;
  int* formats_ptr_ = nullptr;
  Oid* types_ptr_ = nullptr;
};

// One generator per thread: connections of different loops do not contend for it.
std::mt19937_64& Random() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen;
}

// Server errors that say a statement name was not what this connection prepared: a pooling
// proxy that hands statements to other server connections.
bool NameLost(std::string_view sqlstate) { return sqlstate == "26000" || sqlstate == "42P05"; }

// The addresses of `host`, each once, in the resolver's order. Asio resolves on a thread of its
// own, so the loop does not block.
asio::awaitable<std::expected<std::vector<std::string>, Error>> Resolve(const std::string& host) {
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, found] = co_await resolver.async_resolve(host, "", kAwait);
  if (ec) {
    co_return std::unexpected(Error(ec.message()));
  }
  std::vector<std::string> addrs;
  for (const auto& entry : found) {
    std::string a = entry.endpoint().address().to_string();
    if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) {
      addrs.push_back(std::move(a));
    }
  }
  if (addrs.empty()) {
    co_return std::unexpected(Error("no address"));
  }
  co_return addrs;
}

}  // namespace

ConnectInfo MakeConnectInfo(Settings settings, std::size_t prepared_capacity) {
  ConnectInfo info;
  info.prepared_capacity = std::max<std::size_t>(prepared_capacity, 1);
  auto add = [&info](std::string key, std::string value) {
    // An empty value would be skipped by the client library anyway.
    if (!value.empty()) {
      info.keys.push_back(std::move(key));
      info.values.push_back(std::move(value));
    }
  };
  add("dbname", settings.dbname);
  add("user", settings.user);
  add("password", settings.password);
  const bool tls = settings.sslmode == SslMode::kVerifyFull;
  add("sslmode", tls ? "verify-full" : "disable");
  add("keepalives", "1");
  add("keepalives_idle", "300");
  add("keepalives_interval", "300");
  // Fixed here so that their PG* variables do not change how the service connects.
  add("gssencmode", "disable");
  add("client_encoding", "UTF8");
  add("channel_binding", "prefer");
  add("sslsni", "1");
  add("ssl_min_protocol_version", "TLSv1.2");
  if (tls) {
    const char* roots = std::getenv("PGSSLROOTCERT");
    if (roots == nullptr || *roots == '\0') {
      add("sslrootcert", SystemRoots());
    }
  }
  info.hosts = HostPorts(settings);
  info.target = TargetSessionOf(settings);
  info.random_order = RandomHostOrder(settings);
  info.settings = std::move(settings);
  return info;
}

std::string StatementName(std::string_view sql, std::size_t nparams) {
  // The number of values counts: each is declared as text when the statement is prepared.
  std::string input(sql);
  input.push_back('\0');
  input += std::to_string(nparams);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = "quillet_";
  // 128 bits: no two statements of this program meet under one name.
  for (unsigned int i = 0; i < 16 && i < size; ++i) {
    name.push_back(kHex[digest[i] >> 4]);
    name.push_back(kHex[digest[i] & 0xf]);
  }
  return name;
}

Error ConnectError(const Settings& s, std::string_view stage, std::string_view cause) {
  std::string text = "failed to connect to `host=";
  text += s.host;
  text += " user=";
  text += s.user;
  text += " database=";
  text += s.dbname;
  text += "`: ";
  text += stage;
  if (!cause.empty()) {
    text += " (";
    text += cause;
    text += ")";
  }
  return Error(std::move(text));
}

namespace {

// The stage of a failure after the startup message went out. From there on libpq stays in one
// state (awaiting a response, then auth-ok) through authentication, the server's start-up and
// the check of target_session_attrs, and tells its failures apart only by their message. The
// messages are libpq's own English texts: this process never calls setlocale, so neither
// libpq's translations nor strerror's apply, whatever the environment's locale.
std::string_view StageAfterStartup(std::string_view line) {
  // A server that works but is not of the kind asked for (target_session_attrs).
  if (Contains(line, "hot standby mode") || Contains(line, "session is read-only") ||
      Contains(line, "session is not read-only")) {
    return "server error";
  }
  if (Contains(line, "SCRAM") || Contains(line, "SASL")) {
    return "failed SASL auth";
  }
  if (Contains(line, "no password supplied") || Contains(line, "could not send data")) {
    return "failed to write password message";
  }
  // "timeout" is ours: the attempt's time limit ran out while waiting.
  if (Contains(line, "closed the connection") || Contains(line, "could not receive data") ||
      Contains(line, "EOF") || line == "timeout") {
    return "failed to receive message";
  }
  return "received unexpected message";
}

}  // namespace

FailedAttempt ClassifyConnectFailure(int status, bool tls, std::string_view message) {
  // The message names each address tried; the last attempt is the one that failed for good.
  if (const auto at = message.rfind("connection to server "); at != std::string_view::npos) {
    if (const auto f = message.find("failed: ", at); f != std::string_view::npos) {
      message.remove_prefix(f + 8);
    }
  }
  const std::string_view line = FirstLine(message);
  // The server's own refusal, in any state: the verbose form carries its SQLSTATE.
  if (auto server = VerboseServerError(line)) {
    return {"server error", std::move(*server)};
  }
  std::string cause(line);
  switch (static_cast<ConnStatusType>(status)) {
    case CONNECTION_NEEDED:
    case CONNECTION_STARTED:
      return {"dial error", cause};
    case CONNECTION_MADE:
      // The next write is the TLS request or, without TLS, the startup message.
      return {tls ? "tls error" : "failed to write startup message", cause};
    case CONNECTION_SSL_STARTUP:
      // libpq does not expose the server's one-byte answer to the TLS request: only the message
      // tells a refusal from a failed handshake.
      if (Contains(line, "server does not support SSL")) {
        cause = "server refused TLS connection";
      }
      return {"tls error", cause};
    default:
      return {std::string(StageAfterStartup(line)), cause};
  }
}

Connection::Connection(pg_conn* conn, std::size_t prepared_capacity, std::atomic<bool>* unnamed)
    : conn_(conn), unnamed_(unnamed), prepared_capacity_(prepared_capacity) {}

Connection::~Connection() {
  Unbind();
  // The socket is non-blocking, so the goodbye message is sent only if it fits at once.
  PQfinish(conn_);
}

asio::awaitable<std::expected<std::unique_ptr<Connection>, Error>> Connection::Open(
    const ConnectInfo& info, std::atomic<bool>* unnamed) {
  std::vector<HostPort> order = info.hosts;
  if (info.random_order) {
    std::shuffle(order.begin(), order.end(), Random());
  }
  // prefer-standby looks for a standby through the whole list first, then takes any server.
  std::vector<std::string_view> passes{info.target == TargetSession::kPreferStandby
                                           ? std::string_view("standby")
                                           : TargetSessionName(info.target)};
  if (info.target == TargetSession::kPreferStandby) {
    passes.push_back("any");
  }
  // Each name is resolved once per connection, when the list first reaches it.
  std::vector<std::optional<std::expected<std::vector<std::string>, Error>>> resolved(order.size());
  std::optional<FailedAttempt> last;
  for (const std::string_view target : passes) {
    for (std::size_t i = 0; i < order.size(); ++i) {
      const HostPort& host = order[i];
      // The library finds a socket directory (or, for no host, PGHOST) itself.
      std::vector<std::string> addrs{std::string()};
      if (!host.host.empty() && host.host.front() != '/') {
        if (!resolved[i]) {
          resolved[i] = co_await Resolve(host.host);
          if (*resolved[i] && info.random_order) {
            std::shuffle((*resolved[i])->begin(), (*resolved[i])->end(), Random());
          }
        }
        if (!*resolved[i]) {
          metrics::DbConnectAttempt(HostLabel(host), false);
          last = FailedAttempt{"hostname resolving error", (*resolved[i]).error().Text()};
          continue;
        }
        addrs = **resolved[i];
      }
      for (const std::string& addr : addrs) {
        auto conn = co_await Attempt(info, host, addr, target, unnamed);
        metrics::DbConnectAttempt(HostLabel(host), conn.has_value());
        if (conn) {
          co_return std::move(*conn);
        }
        last = std::move(conn.error());
      }
    }
  }
  co_return std::unexpected(
      ConnectError(info.settings, last ? last->stage : "dial error", last ? last->cause : ""));
}

asio::awaitable<std::expected<std::unique_ptr<Connection>, FailedAttempt>> Connection::Attempt(
    const ConnectInfo& info, const HostPort& host, const std::string& hostaddr,
    std::string_view target, std::atomic<bool>* unnamed) {
  const Settings& s = info.settings;
  auto ex = co_await asio::this_coro::executor;
  const std::string target_text(target);

  std::vector<const char*> keys;
  std::vector<const char*> values;
  for (std::size_t i = 0; i < info.keys.size(); ++i) {
    keys.push_back(info.keys[i].c_str());
    values.push_back(info.values[i].c_str());
  }
  // The name stays with the address for certificate checks and messages.
  const std::pair<const char*, const std::string*> per_attempt[] = {
      {"host", &host.host},
      {"hostaddr", &hostaddr},
      {"port", &host.port},
      {"target_session_attrs", &target_text},
  };
  for (const auto& [key, value] : per_attempt) {
    if (!value->empty()) {
      keys.push_back(key);
      values.push_back(value->c_str());
    }
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);

  const bool tls = s.sslmode == SslMode::kVerifyFull;
  PGconn* raw = PQconnectStartParams(keys.data(), values.data(), 0);
  if (raw == nullptr) {
    co_return std::unexpected(FailedAttempt{"dial error", "out of memory"});
  }
  std::unique_ptr<Connection> conn(new Connection(raw, info.prepared_capacity, unnamed));
  // Verbose messages carry the SQLSTATE of a server's refusal during start-up.
  PQsetErrorVerbosity(raw, PQERRORS_VERBOSE);
  PQsetNoticeProcessor(
      raw, [](void*, const char*) {}, nullptr);
  if (PQstatus(raw) == CONNECTION_BAD) {
    co_return std::unexpected(ClassifyConnectFailure(CONNECTION_NEEDED, tls, PQerrorMessage(raw)));
  }

  // The time limit holds for each attempt, as the library applies it to each host it tries.
  const auto timeout = ConnectTimeout(raw);
  const auto deadline = timeout ? std::chrono::steady_clock::now() + *timeout
                                : std::chrono::steady_clock::time_point::max();
  PostgresPollingStatusType poll = PGRES_POLLING_WRITING;
  int stage = PQstatus(raw);
  for (;;) {
    if (poll == PGRES_POLLING_OK) {
      break;
    }
    if (poll == PGRES_POLLING_FAILED) {
      co_return std::unexpected(ClassifyConnectFailure(stage, tls, PQerrorMessage(raw)));
    }
    // A step may have moved on to a new socket.
    if (!conn->Rebind(ex)) {
      co_return std::unexpected(ClassifyConnectFailure(stage, tls, "cannot watch the socket"));
    }
    const Ready what = poll == PGRES_POLLING_READING ? Ready::kRead : Ready::kWrite;
    boost::system::error_code ec;
    if (timeout) {
      ec = co_await conn->WaitUntil(what, deadline);
    } else {
      ec = co_await conn->Wait(what, true);
    }
    if (ec) {
      const std::string cause = ec == asio::error::timed_out ? "timeout" : ec.message();
      co_return std::unexpected(ClassifyConnectFailure(PQstatus(raw), tls, cause));
    }
    stage = PQstatus(raw);
    poll = PQconnectPoll(raw);
  }

  if (PQsetnonblocking(raw, 1) != 0) {
    co_return std::unexpected(
        FailedAttempt{"dial error", std::string(FirstLine(PQerrorMessage(raw)))});
  }
  conn->ssl_ = PQsslStruct(raw, "OpenSSL");
  co_return conn;
}

bool Connection::Reusable() const {
  return !broken_ && !busy_ && !discard_ && PQstatus(conn_) == CONNECTION_OK &&
         PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

bool Connection::Alive() const {
  if (!Reusable() || SslPending()) {
    return false;
  }
  char byte;
  const ssize_t n = ::recv(PQsocket(conn_), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

bool Connection::Bind(const asio::any_io_executor& ex) {
  if (sock_ && loop_ == &asio::query(ex, asio::execution::context)) {
    return true;
  }
  return Rebind(ex);
}

bool Connection::Rebind(const asio::any_io_executor& ex) {
  Unbind();
  const int fd = PQsocket(conn_);
  if (fd < 0) {
    return false;
  }
  sock_.emplace(ex);
  boost::system::error_code ec;
  sock_->assign(fd, ec);
  if (ec) {
    sock_.reset();
    return false;
  }
  loop_ = &asio::query(ex, asio::execution::context);
  return true;
}

void Connection::Unbind() {
  if (sock_) {
    if (sock_->is_open()) {
      sock_->release();
    }
    sock_.reset();
  }
  loop_ = nullptr;
}

int Connection::BackendPid() const { return PQbackendPID(conn_); }

bool Connection::SslPending() const {
  return ssl_ != nullptr && SSL_pending(static_cast<const SSL*>(ssl_)) > 0;
}

const char* Connection::Terminated(std::string_view sql) {
  text_.assign(sql);
  return text_.c_str();
}

Error Connection::LinkError() {
  broken_ = true;
  return Error(MessageText(PQerrorMessage(conn_)));
}

// Readiness is checked with poll() before waiting because the loop's readiness events are
// edge-triggered: data that arrived before the wait began, or that the client library left
// unread, raises no new event. Between that check and the wait no other code runs on this
// loop, so nothing that arrives in between is missed.
asio::awaitable<boost::system::error_code> Connection::Wait(Ready what, bool check_first) {
  if (check_first) {
    pollfd p{PQsocket(conn_), static_cast<short>(what == Ready::kRead ? POLLIN : POLLOUT), 0};
    if (::poll(&p, 1, 0) > 0) {
      co_return boost::system::error_code{};
    }
  }
  auto [ec] =
      co_await sock_->async_wait(what == Ready::kRead ? asio::posix::stream_descriptor::wait_read
                                                      : asio::posix::stream_descriptor::wait_write,
                                 kAwait);
  co_return ec;
}

asio::awaitable<boost::system::error_code> Connection::WaitUntil(
    Ready what, std::chrono::steady_clock::time_point deadline) {
  using asio::experimental::awaitable_operators::operator||;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto done = co_await (Wait(what, true) || timer.async_wait(kAwait));
  if (done.index() == 1) {
    co_return asio::error::timed_out;
  }
  co_return std::get<0>(done);
}

asio::awaitable<std::expected<const std::string*, Error>> Connection::Prepared(
    std::string_view sql, std::size_t nparams) {
  if (auto it = by_sql_.find(sql); it != by_sql_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second);
    co_return &it->second->name;
  }
  if (lru_.size() >= prepared_capacity_) {
    // A copy: the entry goes before the key would be read again.
    const std::string oldest = lru_.back().sql;
    if (auto dropped = co_await Deallocate(oldest); !dropped) {
      co_return ErrorOf(dropped);
    }
  }
  CachedStatement entry{std::string(sql), StatementName(sql, nparams)};
  // Every value is bound as text; the server casts it where the statement needs another type.
  const std::vector<Oid> types(nparams, kTextOid);
  if (PQsendPrepare(conn_, entry.name.c_str(), entry.sql.c_str(), static_cast<int>(nparams),
                    types.data()) == 0) {
    co_return std::unexpected(LinkError());
  }
  if (auto r = co_await Finish(); !r) {
    co_return ErrorOf(r);
  }
  lru_.push_front(std::move(entry));
  by_sql_.emplace(lru_.front().sql, lru_.begin());
  co_return &lru_.front().name;
}

asio::awaitable<std::expected<Result, Error>> Connection::Query(
    std::string_view sql, std::span<const std::string_view> params) {
  if (!Bind(co_await asio::this_coro::executor)) {
    co_return std::unexpected(LinkError());
  }
  busy_ = true;
  if (!Unnamed()) {
    auto res = co_await QueryNamed(sql, params);
    if (res || broken_ || !NameLost(failed_sqlstate_)) {
      busy_ = broken_;
      co_return res;
    }
    // Prepared statements do not last on this database's connections (a proxy that pools
    // server connections per transaction): from now on every statement goes unnamed, and this
    // one runs again that way.
    SwitchToUnnamed(res.error());
  }
  auto res = co_await QueryUnnamed(sql, params);
  busy_ = broken_;
  co_return res;
}

asio::awaitable<std::expected<Result, Error>> Connection::QueryNamed(
    std::string_view sql, std::span<const std::string_view> params) {
  for (bool again = false;; again = true) {
    auto name = co_await Prepared(sql, params.size());
    if (!name) {
      co_return ErrorOf(name);
    }
    const BoundValues bound(params);
    if (PQsendQueryPrepared(conn_, (*name)->c_str(), bound.count(), bound.values(), bound.lengths(),
                            bound.formats(), 1) == 0) {
      co_return std::unexpected(LinkError());
    }
    auto res = co_await Finish();
    // "cached plan must not change result type": the table changed shape (a column added, by
    // another instance's start-up, say) since the statement was prepared. Prepared anew, it
    // reads the table as it is now.
    if (res || broken_ || again || failed_sqlstate_ != "0A000") {
      co_return res;
    }
    if (auto dropped = co_await Deallocate(sql); !dropped) {
      co_return ErrorOf(dropped);
    }
  }
}

asio::awaitable<std::expected<void, Error>> Connection::Deallocate(std::string_view sql) {
  const auto it = by_sql_.find(sql);
  if (it == by_sql_.end()) {
    co_return std::expected<void, Error>{};
  }
  const auto entry = it->second;
  const std::string drop = "DEALLOCATE " + entry->name;
  by_sql_.erase(it);
  lru_.erase(entry);
  if (PQsendQuery(conn_, drop.c_str()) == 0) {
    co_return std::unexpected(LinkError());
  }
  if (auto r = co_await Finish(); !r) {
    co_return ErrorOf(r);
  }
  co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<Result, Error>> Connection::QueryUnnamed(
    std::string_view sql, std::span<const std::string_view> params) {
  const BoundValues bound(params);
  if (PQsendQueryParams(conn_, Terminated(sql), bound.count(), bound.types(), bound.values(),
                        bound.lengths(), bound.formats(), 1) == 0) {
    co_return std::unexpected(LinkError());
  }
  co_return co_await Finish();
}

asio::awaitable<std::expected<Result, Error>> Connection::Exec(std::string_view sql) {
  if (!Bind(co_await asio::this_coro::executor)) {
    co_return std::unexpected(LinkError());
  }
  busy_ = true;
  if (PQsendQuery(conn_, Terminated(sql)) == 0) {
    co_return std::unexpected(LinkError());
  }
  auto res = co_await Finish();
  busy_ = broken_;
  co_return res;
}

void Connection::SwitchToUnnamed(const Error& why) {
  if (!unnamed_->exchange(true)) {
    vlog::Default().Warn(
        "prepared statements do not last on the database connections (a pooling proxy?); "
        "sending every statement unnamed from now on",
        "error", why);
  }
}

bool Connection::Unnamed() const { return unnamed_->load(std::memory_order_relaxed); }

bool Connection::EnterPipeline() {
  if (PQenterPipelineMode(conn_) == 0) {
    return false;
  }
  busy_ = true;
  return true;
}

void Connection::ExitPipeline() {
  if (PQexitPipelineMode(conn_) == 0) {
    discard_ = true;
  }
  busy_ = broken_;
}

Connection::Queued Connection::QueuePipelined(std::string_view sql,
                                              std::span<const std::string_view> params) {
  const BoundValues bound(params);
  bool prepare = false;
  int sent = 0;
  if (Unnamed()) {
    sent = PQsendQueryParams(conn_, Terminated(sql), bound.count(), bound.types(), bound.values(),
                             bound.lengths(), bound.formats(), 1);
  } else {
    const std::string* name = nullptr;
    if (auto it = by_sql_.find(sql); it != by_sql_.end()) {
      lru_.splice(lru_.begin(), lru_, it->second);
      name = &it->second->name;
    } else if (lru_.size() >= prepared_capacity_) {
      // Making room means a DEALLOCATE and its result: the ordinary path does that.
      return Queued::kAlone;
    } else {
      CachedStatement entry{std::string(sql), StatementName(sql, params.size())};
      const std::vector<Oid> types(params.size(), kTextOid);
      if (PQsendPrepare(conn_, entry.name.c_str(), entry.sql.c_str(),
                        static_cast<int>(params.size()), types.data()) == 0) {
        LinkError();
        return Queued::kFailed;
      }
      // Cached now, so that statements queued behind it use the name; forgotten again if the
      // preparation fails.
      lru_.push_front(std::move(entry));
      by_sql_.emplace(lru_.front().sql, lru_.begin());
      name = &lru_.front().name;
      prepare = true;
    }
    sent = PQsendQueryPrepared(conn_, name->c_str(), bound.count(), bound.values(), bound.lengths(),
                               bound.formats(), 1);
  }
  if (sent == 0) {
    LinkError();
    return Queued::kFailed;
  }
  return prepare ? Queued::kQueuedWithPrepare : Queued::kQueued;
}

bool Connection::SyncPipeline() {
  if (PQpipelineSync(conn_) == 0) {
    LinkError();
    return false;
  }
  return true;
}

void Connection::ForgetPrepared(std::string_view sql) {
  if (auto it = by_sql_.find(sql); it != by_sql_.end()) {
    const auto entry = it->second;
    by_sql_.erase(it);
    lru_.erase(entry);
  }
}

void Connection::CancelWait() {
  if (sock_) {
    boost::system::error_code ec;
    sock_->cancel(ec);
  }
}

asio::awaitable<std::expected<bool, Error>> Connection::Flush() {
  bool waited = false;
  for (;;) {
    const int flushed = PQflush(conn_);
    if (flushed == 0) {
      co_return waited;
    }
    if (flushed < 0) {
      co_return std::unexpected(LinkError());
    }
    // Keep reading while the send buffer is full, so that neither side blocks the other.
    if (PQconsumeInput(conn_) == 0) {
      co_return std::unexpected(LinkError());
    }
    if (auto ec = co_await Wait(Ready::kWrite, true); ec) {
      broken_ = true;
      co_return std::unexpected(Error(ec.message()));
    }
    waited = true;
  }
}

asio::awaitable<std::expected<Connection::PipelineResult, Error>> Connection::NextResult() {
  while (PQisBusy(conn_) != 0) {
    if (!SslPending()) {
      if (auto ec = co_await Wait(Ready::kRead, true); ec) {
        broken_ = true;
        co_return std::unexpected(ec == asio::error::operation_aborted ? LinkError()
                                                                       : Error(ec.message()));
      }
    }
    if (PQconsumeInput(conn_) == 0) {
      co_return std::unexpected(LinkError());
    }
  }
  PipelineResult out;
  PGresult* res = PQgetResult(conn_);
  if (res == nullptr) {
    if (PQstatus(conn_) != CONNECTION_OK) {
      co_return std::unexpected(LinkError());
    }
    co_return out;
  }
  switch (PQresultStatus(res)) {
    case PGRES_TUPLES_OK:
    case PGRES_COMMAND_OK:
    case PGRES_EMPTY_QUERY:
      out.kind = PipelineResult::Kind::kRows;
      out.rows = Result(res);
      co_return out;
    case PGRES_PIPELINE_SYNC:
      out.kind = PipelineResult::Kind::kSync;
      break;
    case PGRES_PIPELINE_ABORTED:
      out.kind = PipelineResult::Kind::kAborted;
      break;
    case PGRES_FATAL_ERROR:
    case PGRES_NONFATAL_ERROR:
      if (const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
          PQstatus(conn_) != CONNECTION_OK ||
          (severity != nullptr &&
           (std::string_view(severity) == "FATAL" || std::string_view(severity) == "PANIC"))) {
        // The library reports a lost link as the failure of the statement in flight, and the
        // server ends the session after a fatal error: the link is gone either way.
        Error lost = ResultError(res);
        PQclear(res);
        broken_ = true;
        co_return std::unexpected(std::move(lost));
      }
      out.kind = PipelineResult::Kind::kError;
      out.error = ResultError(res);
      if (const char* code = PQresultErrorField(res, PG_DIAG_SQLSTATE)) {
        out.sqlstate = code;
      }
      break;
    default:
      PQclear(res);
      broken_ = true;
      co_return std::unexpected(Error("unexpected response from server"));
  }
  PQclear(res);
  co_return out;
}

asio::awaitable<std::expected<Result, Error>> Connection::Finish() {
  // The request usually leaves in one send; then its answer cannot have arrived before the
  // first wait below is registered, and that wait can skip the readiness check.
  const std::expected<bool, Error> waited = co_await Flush();
  if (!waited) {
    co_return ErrorOf(waited);
  }

  bool wait_first = !*waited;
  Result last;
  std::optional<Error> failure;
  failed_sqlstate_.clear();
  for (;;) {
    while (PQisBusy(conn_) != 0) {
      if (wait_first) {
        wait_first = false;
        if (auto ec = co_await Wait(Ready::kRead, false); ec) {
          broken_ = true;
          co_return std::unexpected(Error(ec.message()));
        }
      }
      if (PQconsumeInput(conn_) == 0) {
        co_return std::unexpected(LinkError());
      }
      if (PQisBusy(conn_) == 0) {
        break;
      }
      if (SslPending()) {
        continue;
      }
      if (auto ec = co_await Wait(Ready::kRead, true); ec) {
        broken_ = true;
        co_return std::unexpected(Error(ec.message()));
      }
    }
    PGresult* res = PQgetResult(conn_);
    if (res == nullptr) {
      break;
    }
    switch (PQresultStatus(res)) {
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK:
      case PGRES_EMPTY_QUERY:
        last = Result(res);
        break;
      case PGRES_FATAL_ERROR:
      case PGRES_NONFATAL_ERROR:
        if (!failure) {
          failure = ResultError(res);
          if (const char* code = PQresultErrorField(res, PG_DIAG_SQLSTATE)) {
            failed_sqlstate_ = code;
          }
        }
        PQclear(res);
        break;
      default:
        // COPY and the other exchanges that this client never starts: give the link up.
        PQclear(res);
        broken_ = true;
        co_return std::unexpected(Error("unexpected response from server"));
    }
  }
  if (PQstatus(conn_) != CONNECTION_OK) {
    broken_ = true;
  }
  if (failure) {
    co_return std::unexpected(std::move(*failure));
  }
  co_return last;
}

}  // namespace quillet::pg::detail
