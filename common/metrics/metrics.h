#pragma once

// The service's metrics, exposed in the Prometheus text format (0.0.4).
//
// Recording happens on request paths, so it must cost a few nanoseconds: every thread records
// into counters of its own (written by that thread only, on a cache line of its own), and a
// scrape sums them. Label values come from small fixed sets (route templates, method names,
// statement names given by the code), so the series are bounded whatever the clients send.
//
// Thread safety: every function may be called from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <prometheus/metric_family.h>

namespace quillet::metrics {

// The Content-Type of a scrape.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

enum class Protocol : std::uint8_t { kHttp10, kHttp11, kHttp2 };
enum class Limit : std::uint8_t { kTime, kSize };  // what cut an answer short
enum class Outcome : std::uint8_t { kOk, kNotFound, kError };

// The route templates that requests are counted under: `pattern` as the router knows it,
// `label` as the metrics show it. Requests matching none count as "other". Set once, before
// serving; later calls replace the list (tests).
void SetRoutes(std::vector<std::pair<std::string, std::string>> routes);

// The instruments of one API listener, labelled `listener="<name>"`. Made before serving and
// never destroyed.
class Listener {
 public:
  // The same name gives the same listener. At most four names; more is a programming error.
  static Listener* Get(std::string_view name);

  // A request was read and is being served; pair with RequestDone on the same thread.
  void RequestStarted();
  // A request was answered with `status` (or answered nothing when the connection failed).
  // `route` is the pattern the router matched (empty when none), `elapsed` its service time.
  void RequestDone(std::string_view route, std::string_view method, int status, Protocol protocol,
                   std::chrono::steady_clock::duration elapsed);
  // A request counted as started got no answer (the handler failed, or the connection ended).
  void RequestAbandoned();
  // A client connection opened or closed; pair them on the same thread with the same `h2`.
  void ConnectionOpened(bool h2);
  void ConnectionClosed(bool h2);
  void HandshakeFailed();
  void AnswerCut(Limit limit);

 private:
  explicit Listener(int id) : id_(id) {}
  int id_;
};

// The time a statement waited for a database connection.
void DbWaited(std::chrono::steady_clock::duration waited);
// One statement run through the pool. `name` must be a string with static storage (a literal):
// the counters are keyed by its address.
void DbStatement(std::string_view name, Outcome outcome, std::chrono::steady_clock::duration took);
// One connection attempt to `host` (as configured), and whether it gave a usable connection.
void DbConnectAttempt(std::string_view host, bool ok);
// A connection in use lost its link to the server; the next connection walks the host list.
void DbFailover();

// Adds metric families of another part of the service to every scrape; `collect` runs on the
// scraping thread and must not block.
void AddCollector(std::function<void(std::vector<prometheus::MetricFamily>&)> collect);

// Every metric, with the process's own and `build_info{version=...}`, in the text format.
std::string Scrape(std::string_view version);

}  // namespace quillet::metrics
