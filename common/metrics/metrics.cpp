/*
 * Collects the server's Prometheus metrics in per-thread shards of relaxed atomics. Each thread
 * reaches its Shard through a thread_local handle, and the recording calls write only to the
 * caller's shard, without a lock. Scrape takes the registry mutex and sums every shard by label.
 * It adds the shared host and failover counts, runs registered collectors after releasing the
 * lock, appends process figures from /proc and a build-info gauge, and renders the Prometheus text
 * format. Route lists are published once and swapped through an atomic pointer, so request paths
 * read them without locking; listeners and hosts are kept under the mutex.
 */
#include "common/metrics/metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <tuple>

#include <prometheus/text_serializer.h>

namespace quillet::metrics {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Listener ids are 0 to 3; Listener::Get aborts on a fifth distinct name.
constexpr int kMaxListeners = 4;
// SetRoutes keeps at most 15 routes (indices 0 to 14). RouteIndex returns 15 for an empty or
// unknown pattern, and durations reserve that as their final slot.
constexpr int kMaxRoutes = 15;  // the last index is "other"
// Must stay 1024, because RecordRequestKey takes the top 10 bits of the hash as the start slot; a
// new size needs a new shift there.
constexpr std::size_t kRequestSlots = 1024;
// Distinct statement names per shard; further names only raise statements_dropped.
constexpr std::size_t kStatementSlots = 32;
// Once 64 hosts are known, each new host is counted under "other".
constexpr std::size_t kMaxHosts = 64;

// Upper bounds of the latency buckets, in nanoseconds: 100 µs to 10 s.
constexpr std::array<std::uint64_t, 16> kBoundsNs = {
    100'000,       250'000,       500'000,       1'000'000,     2'500'000,   5'000'000,
    10'000'000,    25'000'000,    50'000'000,    100'000'000,   250'000'000, 500'000'000,
    1'000'000'000, 2'500'000'000, 5'000'000'000, 10'000'000'000};

// A method's label is its position here. Index 9 (kMethods.size()) means "other", and PackRequest
// gives the method 4 bits, room for indices up to 15.
constexpr std::array<std::string_view, 9> kMethods = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};
constexpr std::string_view kOtherMethod = "other";

// A counter that only its own thread writes: a plain load and store, no locked instruction.
using Cell = std::atomic<std::uint64_t>;
using Level = std::atomic<std::int64_t>;

// A load then a store, not fetch_add: two threads bumping one cell could lose counts. Each shard
// is therefore written only by the thread holding it, and a scrape may read a slightly stale
// value.
void Bump(Cell& c, std::uint64_t by = 1) {
  c.store(c.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}
void Move(Level& c, std::int64_t by) {
  c.store(c.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}
std::uint64_t Read(const Cell& c) { return c.load(std::memory_order_relaxed); }

// Negative durations become 0 so that the cast to unsigned cannot wrap.
std::uint64_t Nanos(std::chrono::steady_clock::duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}

struct Histogram {
  std::array<Cell, kBoundsNs.size() + 1> buckets{};  // not cumulative; the last is +Inf
  Cell sum_ns{0};
  Cell count{0};

  void Observe(std::uint64_t ns) {
    // lower_bound picks the first bound not below ns, so a value equal to a bound counts in that
    // bucket. For example, 300'000 ns lands at index 2 (500 µs), and anything over 10 s lands at
    // index 16, the +Inf bucket.
    const auto it = std::lower_bound(kBoundsNs.begin(), kBoundsNs.end(), ns);
    Bump(buckets[static_cast<std::size_t>(it - kBoundsNs.begin())]);
    Bump(sum_ns, ns);
    Bump(count);
  }
};

// What a scrape adds up; plain numbers.
struct HistogramSum {
  std::array<std::uint64_t, kBoundsNs.size() + 1> buckets{};
  std::uint64_t sum_ns = 0;
  std::uint64_t count = 0;

  // Adds one shard's histogram into the scrape total, cell by cell, with relaxed reads.
  void Add(const Histogram& h) {
    for (std::size_t i = 0; i < buckets.size(); ++i) {
      buckets[i] += Read(h.buckets[i]);
    }
    sum_ns += Read(h.sum_ns);
    count += Read(h.count);
  }
};

// Statements are keyed by the address of their name, not its text. The size is written before the
// name is published with release, so a scraper that acquires the name also sees the size.
struct StatementSlot {
  std::atomic<const char*> name{nullptr};  // set last, once
  std::size_t size = 0;
  std::array<Cell, 3> outcomes{};
  Histogram duration;
};

// One thread's counters, on cache lines of its own.
struct alignas(64) Shard {
  // Requests by (listener, route, method, status, protocol), packed into a key; open addressing.
  std::array<Cell, kRequestSlots> request_keys{};  // key + 1; 0 marks a free slot
  // Same index as request_keys: the count for the key stored in that slot.
  std::array<Cell, kRequestSlots> request_counts{};
  Cell requests_dropped{0};  // a full table: not expected with the bounded label sets
  // Indexed by RouteIndex, 0 to 15.
  std::array<Histogram, kMaxRoutes + 1> durations{};
  // Signed levels moved up and down; Scrape reports only their sum over all shards.
  std::array<Level, kMaxListeners> in_flight{};
  // Per listener: index 0 counts HTTP/1 connections and index 1 counts HTTP/2.
  std::array<std::array<Level, 2>, kMaxListeners> connections{};
  std::array<Cell, kMaxListeners> handshake_failures{};
  // Per listener: index 0 counts cuts by the time limit and index 1 cuts by the size limit.
  std::array<std::array<Cell, 2>, kMaxListeners> cut{};
  Histogram db_wait;
  std::array<StatementSlot, kStatementSlots> statements{};
  Cell statements_dropped{0};
};

// The layout is status in bits 0 to 9 (clamped to 0 to 999, so 1000 is stored as 999), protocol in
// bits 12 to 13, method in 14 to 17, route in 18 to 23, and listener from bit 24. Scrape unpacks
// with matching shifts and masks, so both must change together.
std::uint64_t PackRequest(int listener, int route, int method, int status, Protocol protocol) {
  return (static_cast<std::uint64_t>(listener) << 24) | (static_cast<std::uint64_t>(route) << 18) |
         (static_cast<std::uint64_t>(method) << 14) | (static_cast<std::uint64_t>(protocol) << 12) |
         static_cast<std::uint64_t>(std::clamp(status, 0, 999));
}

using RouteList = std::vector<std::pair<std::string, std::string>>;

struct Registry {
  std::mutex mu;
  std::vector<std::unique_ptr<Shard>> shards;  // every shard, in use or free
  std::vector<Shard*> free;                    // of threads that ended
  std::vector<std::string> listeners;
  std::vector<std::function<void(std::vector<MetricFamily>&)>> collectors;
  // Per configured host: attempts first, then failures.
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>, std::less<>> hosts;
  // Shared by every thread, so it is raised with fetch_add, not with Bump.
  std::atomic<std::uint64_t> failovers{0};
  // Routes, read on request paths without a lock: each list, once published, stays as it is
  // (and stays allocated, so that a reader never sees it freed).
  std::deque<RouteList> route_lists{1};
  std::atomic<const RouteList*> routes{&route_lists.front()};
};

// Never destroyed: threads may end while static objects are being destroyed.
Registry& Global() {
  static Registry* const r = new Registry;
  return *r;
}

// The calling thread's shard. A thread that ends hands its shard on to the next thread that
// starts counting, so totals never go back and there are never more shards than threads alive
// at once.
class ShardHandle {
 public:
  // Under the mutex, reuses a shard freed by an ended thread and keeps its counts, or else
  // allocates a new one that stays owned by shards.
  ShardHandle() {
    Registry& r = Global();
    std::lock_guard lock(r.mu);
    if (!r.free.empty()) {
      shard_ = r.free.back();
      r.free.pop_back();
    } else {
      shard_ = r.shards.emplace_back(std::make_unique<Shard>()).get();
    }
  }
  // The shard stays in shards as well, so Scrape keeps counting what the ended thread recorded.
  ~ShardHandle() {
    Registry& r = Global();
    std::lock_guard lock(r.mu);
    r.free.push_back(shard_);
  }
  ShardHandle(const ShardHandle&) = delete;
  ShardHandle& operator=(const ShardHandle&) = delete;
  Shard& shard() { return *shard_; }

 private:
  Shard* shard_;
};

Shard& Local() {
  // Built on a thread's first recording call and destroyed when that thread exits, which frees the
  // shard.
  thread_local ShardHandle handle;
  return handle.shard();
}

void RecordRequestKey(Shard& s, std::uint64_t key) {
  // Stored as key + 1, so key 0 (every field zero) is still told apart from a free slot.
  const std::uint64_t stored = key + 1;
  std::size_t i = (key * 0x9E3779B97F4A7C15ULL) >> 54;  // top 10 bits: kRequestSlots = 1024
  // Linear probing over the whole table: a match counts, the first free slot claims the key, and a
  // full table counts as dropped.
  for (std::size_t probe = 0; probe < kRequestSlots; ++probe, i = (i + 1) % kRequestSlots) {
    const std::uint64_t k = Read(s.request_keys[i]);
    if (k == stored) {
      Bump(s.request_counts[i]);
      return;
    }
    if (k == 0) {
      // The count is raised before the key is published with release, so a scraper that sees the
      // key also sees at least this first count.
      Bump(s.request_counts[i]);
      s.request_keys[i].store(stored, std::memory_order_release);
      return;
    }
  }
  Bump(s.requests_dropped);
}

StatementSlot* FindStatement(Shard& s, const char* name, std::size_t size) {
  // Hashes the name's address shifted right by 3, modulo 32. The text behind the pointer must
  // outlive every later Scrape, which reads it back through st.name.
  std::size_t i = (reinterpret_cast<std::uintptr_t>(name) >> 3) % kStatementSlots;
  for (std::size_t probe = 0; probe < kStatementSlots; ++probe, i = (i + 1) % kStatementSlots) {
    StatementSlot& slot = s.statements[i];
    const char* at = slot.name.load(std::memory_order_relaxed);
    if (at == name) {
      return &slot;
    }
    if (at == nullptr) {
      slot.size = size;
      slot.name.store(name, std::memory_order_release);
      return &slot;
    }
  }
  return nullptr;
}

// An exact, case-sensitive match; any other method gets index 9.
int MethodIndex(std::string_view method) {
  for (std::size_t i = 0; i < kMethods.size(); ++i) {
    if (kMethods[i] == method) {
      return static_cast<int>(i);
    }
  }
  return static_cast<int>(kMethods.size());
}

// Routes are few (the API has three): a scan of short strings beats hashing.
int RouteIndex(std::string_view pattern) {
  if (pattern.empty()) {
    return kMaxRoutes;
  }
  // The acquire load pairs with the release store in SetRoutes, so the list's contents are visible
  // before it is scanned.
  const RouteList* routes = Global().routes.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < routes->size(); ++i) {
    if ((*routes)[i].first == pattern) {
      return static_cast<int>(i);
    }
  }
  return kMaxRoutes;
}

// Turns per-bucket counts into running totals and nanoseconds into seconds. For example, buckets
// {1, 2, 0, …} give cumulative counts 1, 3, 3, …, and the +Inf bucket ends at the total of all
// buckets.
ClientMetric HistogramMetric(const HistogramSum& h, std::vector<ClientMetric::Label> labels) {
  ClientMetric m;
  m.label = std::move(labels);
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < h.buckets.size(); ++i) {
    cumulative += h.buckets[i];
    const double bound = i < kBoundsNs.size() ? static_cast<double>(kBoundsNs[i]) / 1e9
                                              : std::numeric_limits<double>::infinity();
    m.histogram.bucket.push_back({.cumulative_count = cumulative, .upper_bound = bound});
  }
  m.histogram.sample_count = h.count;
  m.histogram.sample_sum = static_cast<double>(h.sum_ns) / 1e9;
  return m;
}

MetricFamily Family(std::string name, std::string help, MetricType type) {
  return MetricFamily{.name = std::move(name), .help = std::move(help), .type = type, .metric = {}};
}

// Only counters and gauges: any type other than Counter fills the gauge value.
ClientMetric Value(MetricType type, double v, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric m;
  m.label = std::move(labels);
  if (type == MetricType::Counter) {
    m.counter.value = v;
  } else {
    m.gauge.value = v;
  }
  return m;
}

// The 2-bit field can hold a value that matches none of the three enumerators, which prints as
// "other".
std::string_view ProtocolText(std::uint64_t p) {
  switch (static_cast<Protocol>(p)) {
    case Protocol::kHttp10:
      return "HTTP/1.0";
    case Protocol::kHttp11:
      return "HTTP/1.1";
    case Protocol::kHttp2:
      return "HTTP/2";
  }
  return "other";
}

// Order matches the Outcome index that DbStatement uses for a slot's three cells.
constexpr std::array<std::string_view, 3> kOutcomes = {"ok", "not_found", "error"};

// The process's own figures, from /proc; a scrape reads a few small kernel files.
void AddProcess(std::vector<MetricFamily>& out) {
  std::ifstream stat("/proc/self/stat");
  std::string line;
  std::getline(stat, line);
  // Fields after the command name, which is in parentheses and may hold spaces.
  const std::size_t close = line.rfind(')');
  std::vector<std::string> f;
  if (close != std::string::npos) {
    std::istringstream rest(line.substr(close + 2));
    f.assign(std::istream_iterator<std::string>(rest), std::istream_iterator<std::string>());
  }
  // tick converts clock ticks to seconds, and page converts resident pages to bytes.
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  // f[0] is field 3 (state): utime is field 14, stime 15, starttime 22, vsize 23, rss 24.
  auto field = [&f](std::size_t n) -> double { return n - 3 < f.size() ? std::stod(f[n - 3]) : 0; };
  double boot = 0;
  std::ifstream sys("/proc/stat");
  // btime is the boot time in seconds since the epoch, and starttime counts ticks since boot, so
  // the start is boot + starttime / tick.
  for (std::string l; std::getline(sys, l);) {
    if (l.starts_with("btime ")) {
      boot = std::stod(l.substr(6));
      break;
    }
  }
  int fds = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (const dirent* e = readdir(d)) {
      // Skips "." and "..". Every other entry is one open descriptor.
      fds += e->d_name[0] != '.' ? 1 : 0;
    }
    closedir(d);
    --fds;  // the directory stream's own
  }
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);

  auto add = [&out](std::string name, std::string help, MetricType type, double v) {
    MetricFamily fam = Family(std::move(name), std::move(help), type);
    fam.metric.push_back(Value(type, v));
    out.push_back(std::move(fam));
  };
  add("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
      MetricType::Counter, (field(14) + field(15)) / tick);
  add("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
      field(24) * page);
  add("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge,
      field(23));
  add("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
      MetricType::Gauge, boot + field(22) / tick);
  add("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, fds);
  // An unlimited soft limit is reported as -1.
  add("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
      limit.rlim_cur == RLIM_INFINITY ? -1.0 : static_cast<double>(limit.rlim_cur));
}

}  // namespace

// Pairs of (pattern, label): RouteIndex matches the first and Scrape prints the second. Each call
// keeps the older lists alive, so memory grows by one list per call.
void SetRoutes(std::vector<std::pair<std::string, std::string>> routes) {
  Registry& r = Global();
  if (routes.size() > static_cast<std::size_t>(kMaxRoutes)) {
    routes.resize(kMaxRoutes);
  }
  std::lock_guard lock(r.mu);
  // The release store publishes the fully built list to readers that acquire routes.
  r.routes.store(&r.route_lists.emplace_back(std::move(routes)), std::memory_order_release);
}

// Ids follow the order names are first seen, and the same name always returns the same Listener.
// The i-th entry of all is built with i.
Listener* Listener::Get(std::string_view name) {
  static std::array<Listener, kMaxListeners> all = {Listener(0), Listener(1), Listener(2),
                                                    Listener(3)};
  Registry& r = Global();
  std::lock_guard lock(r.mu);
  for (std::size_t i = 0; i < r.listeners.size(); ++i) {
    if (r.listeners[i] == name) {
      return &all[i];
    }
  }
  // all holds exactly kMaxListeners entries, so a fifth distinct name cannot get one.
  if (r.listeners.size() >= all.size()) {
    std::abort();  // a fixed handful of listeners exists; more is a bug in the caller
  }
  r.listeners.emplace_back(name);
  return &all[r.listeners.size() - 1];
}

void Listener::RequestStarted() { Move(Local().in_flight[id_], 1); }

// The route index is resolved once and used for both the request key and the duration histogram.
void Listener::RequestDone(std::string_view route, std::string_view method, int status,
                           Protocol protocol, std::chrono::steady_clock::duration elapsed) {
  Shard& s = Local();
  const int r = RouteIndex(route);
  Move(s.in_flight[id_], -1);
  RecordRequestKey(s, PackRequest(id_, r, MethodIndex(method), status, protocol));
  s.durations[static_cast<std::size_t>(r)].Observe(Nanos(elapsed));
}

// Ends the in-flight count without recording a request or a duration.
void Listener::RequestAbandoned() { Move(Local().in_flight[id_], -1); }

void Listener::ConnectionOpened(bool h2) { Move(Local().connections[id_][h2 ? 1 : 0], 1); }
void Listener::ConnectionClosed(bool h2) { Move(Local().connections[id_][h2 ? 1 : 0], -1); }
void Listener::HandshakeFailed() { Bump(Local().handshake_failures[id_]); }
// kTime goes to index 0 and any other limit to index 1, which Scrape labels "size".
void Listener::AnswerCut(Limit limit) { Bump(Local().cut[id_][limit == Limit::kTime ? 0 : 1]); }

void DbWaited(std::chrono::steady_clock::duration waited) {
  Local().db_wait.Observe(Nanos(waited));
}

void DbStatement(std::string_view name, Outcome outcome, std::chrono::steady_clock::duration took) {
  if (name.empty()) {
    // The literal lives for the whole process, which FindStatement's stored pointer requires.
    name = "other";
  }
  Shard& s = Local();
  StatementSlot* slot = FindStatement(s, name.data(), name.size());
  if (slot == nullptr) {
    Bump(s.statements_dropped);
    return;
  }
  Bump(slot->outcomes[static_cast<std::size_t>(outcome)]);
  slot->duration.Observe(Nanos(took));
}

// Takes the mutex, because the host table is shared by all threads. The lookup with a string_view
// needs no copy, thanks to std::less<>.
void DbConnectAttempt(std::string_view host, bool ok) {
  Registry& r = Global();
  std::lock_guard lock(r.mu);
  auto it = r.hosts.find(host);
  if (it == r.hosts.end()) {
    if (r.hosts.size() >= kMaxHosts) {
      // "other" may itself become a 65th entry, and all later new hosts add to it.
      host = "other";
    }
    it = r.hosts.try_emplace(std::string(host)).first;
  }
  ++it->second.first;
  it->second.second += ok ? 0 : 1;
}

void DbFailover() { Global().failovers.fetch_add(1, std::memory_order_relaxed); }

void AddCollector(std::function<void(std::vector<MetricFamily>&)> collect) {
  Registry& r = Global();
  std::lock_guard lock(r.mu);
  r.collectors.push_back(std::move(collect));
}

// routes is loaded before the lock. A SetRoutes in between only leaves this scrape on the older
// list, which stays allocated.
std::string Scrape(std::string_view version) {
  Registry& r = Global();
  std::vector<MetricFamily> out;
  std::vector<std::function<void(std::vector<MetricFamily>&)>> collectors;
  const RouteList& routes = *r.routes.load(std::memory_order_acquire);
  {
    std::lock_guard lock(r.mu);
    // Listener ids in keys only come from Get, so they index the registered names.
    auto listener = [&r](std::uint64_t id) { return r.listeners[id]; };
    auto route = [&routes](std::uint64_t id) {
      // An index beyond the list, including the "other" slot 15, is labelled "other".
      return id < routes.size() ? routes[id].second : std::string("other");
    };

    // Requests, summed over threads by their labels.
    std::map<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>,
             std::uint64_t>
        requests;
    std::array<HistogramSum, kMaxRoutes + 1> durations{};
    std::array<std::int64_t, kMaxListeners> in_flight{};
    std::array<std::array<std::int64_t, 2>, kMaxListeners> connections{};
    std::array<std::uint64_t, kMaxListeners> handshakes{};
    std::array<std::array<std::uint64_t, 2>, kMaxListeners> cut{};
    HistogramSum db_wait;
    std::map<std::string, std::pair<std::array<std::uint64_t, 3>, HistogramSum>> statements;
    std::uint64_t dropped = 0;
    // Includes shards freed by ended threads, so totals never go back.
    for (const auto& s : r.shards) {
      for (std::size_t i = 0; i < kRequestSlots; ++i) {
        // The acquire load pairs with the release store in RecordRequestKey.
        const std::uint64_t key = s->request_keys[i].load(std::memory_order_acquire);
        if (key == 0) {
          continue;
        }
        const std::uint64_t k = key - 1;
        // Unpacks with the same layout as PackRequest. The same labels found in several shards add
        // up in one map entry, and the map orders the output series.
        requests[{k >> 24, (k >> 18) & 0x3F, (k >> 14) & 0xF, k & 0x3FF, (k >> 12) & 0x3}] +=
            Read(s->request_counts[i]);
      }
      // Dropped requests and dropped statements are reported together in one family.
      dropped += Read(s->requests_dropped) + Read(s->statements_dropped);
      for (std::size_t i = 0; i < durations.size(); ++i) {
        durations[i].Add(s->durations[i]);
      }
      for (int l = 0; l < kMaxListeners; ++l) {
        in_flight[l] += s->in_flight[l].load(std::memory_order_relaxed);
        for (int p = 0; p < 2; ++p) {
          connections[l][p] += s->connections[l][p].load(std::memory_order_relaxed);
          cut[l][p] += Read(s->cut[l][p]);
        }
        handshakes[l] += Read(s->handshake_failures[l]);
      }
      db_wait.Add(s->db_wait);
      for (const StatementSlot& st : s->statements) {
        const char* name = st.name.load(std::memory_order_acquire);
        if (name == nullptr) {
          continue;
        }
        // Keyed by text, so slots with equal names from different shards or addresses merge.
        auto& [outcomes, duration] = statements[std::string(name, st.size)];
        for (std::size_t o = 0; o < outcomes.size(); ++o) {
          outcomes[o] += Read(st.outcomes[o]);
        }
        duration.Add(st.duration);
      }
    }

    MetricFamily fam = Family("quillet_http_requests_total",
                              "Requests answered, by listener, route template, method, status "
                              "code and protocol.",
                              MetricType::Counter);
    for (const auto& [k, n] : requests) {
      const auto [l, rt, m, code, proto] = k;
      fam.metric.push_back(
          Value(MetricType::Counter, static_cast<double>(n),
                {{"listener", listener(l)},
                 {"route", route(rt)},
                 {"method", std::string(m < kMethods.size() ? kMethods[m] : kOtherMethod)},
                 {"code", std::to_string(code)},
                 {"protocol", std::string(ProtocolText(proto))}}));
    }
    out.push_back(std::move(fam));

    fam = Family("quillet_http_request_duration_seconds",
                 "Time from a whole request to its whole answer written, by route template.",
                 MetricType::Histogram);
    for (std::size_t i = 0; i < durations.size(); ++i) {
      // Configured routes always get a histogram, even with no samples yet. The "other" slot
      // appears only once it has samples, since i = 15 never falls below routes.size().
      if (durations[i].count > 0 || i < routes.size()) {
        fam.metric.push_back(HistogramMetric(durations[i], {{"route", route(i)}}));
      }
    }
    out.push_back(std::move(fam));

    MetricFamily flight = Family("quillet_http_requests_in_flight",
                                 "Requests being served, by listener.", MetricType::Gauge);
    MetricFamily conns =
        Family("quillet_http_connections", "Open client connections, by listener and protocol.",
               MetricType::Gauge);
    MetricFamily tls = Family("quillet_tls_handshake_failures_total",
                              "TLS handshakes that failed, by listener.", MetricType::Counter);
    MetricFamily cuts = Family("quillet_http_answers_cut_total",
                               "Requests or answers cut short by a time limit or a size limit, by "
                               "listener.",
                               MetricType::Counter);
    // Every registered listener gets every series, zero included: one per protocol and one per
    // limit.
    for (std::size_t l = 0; l < r.listeners.size(); ++l) {
      const std::string& name = r.listeners[l];
      flight.metric.push_back(
          Value(MetricType::Gauge, static_cast<double>(in_flight[l]), {{"listener", name}}));
      for (int p = 0; p < 2; ++p) {
        conns.metric.push_back(Value(MetricType::Gauge, static_cast<double>(connections[l][p]),
                                     {{"listener", name}, {"protocol", p ? "HTTP/2" : "HTTP/1"}}));
        cuts.metric.push_back(Value(MetricType::Counter, static_cast<double>(cut[l][p]),
                                    {{"listener", name}, {"limit", p ? "size" : "time"}}));
      }
      tls.metric.push_back(
          Value(MetricType::Counter, static_cast<double>(handshakes[l]), {{"listener", name}}));
    }
    out.push_back(std::move(flight));
    out.push_back(std::move(conns));
    out.push_back(std::move(tls));
    out.push_back(std::move(cuts));

    fam = Family("quillet_db_connection_wait_seconds",
                 "Time a statement waited for a database connection.", MetricType::Histogram);
    fam.metric.push_back(HistogramMetric(db_wait, {}));
    out.push_back(std::move(fam));

    MetricFamily counts = Family("quillet_db_statements_total",
                                 "Statements run, by statement and outcome (ok, not_found, "
                                 "error).",
                                 MetricType::Counter);
    MetricFamily times = Family("quillet_db_statement_duration_seconds",
                                "Time of a statement from asking for a connection to its rows "
                                "read, by statement.",
                                MetricType::Histogram);
    for (const auto& [name, st] : statements) {
      for (std::size_t o = 0; o < kOutcomes.size(); ++o) {
        counts.metric.push_back(
            Value(MetricType::Counter, static_cast<double>(st.first[o]),
                  {{"statement", name}, {"outcome", std::string(kOutcomes[o])}}));
      }
      times.metric.push_back(HistogramMetric(st.second, {{"statement", name}}));
    }
    out.push_back(std::move(counts));
    out.push_back(std::move(times));

    MetricFamily attempts =
        Family("quillet_db_connection_attempts_total",
               "Connection attempts to the database, by host as configured.", MetricType::Counter);
    MetricFamily failures = Family("quillet_db_connection_failures_total",
                                   "Connection attempts to the database that failed, by host as "
                                   "configured.",
                                   MetricType::Counter);
    // Hosts come out in the map's alphabetical order, with "other" sorted among them.
    for (const auto& [host, n] : r.hosts) {
      attempts.metric.push_back(
          Value(MetricType::Counter, static_cast<double>(n.first), {{"host", host}}));
      failures.metric.push_back(
          Value(MetricType::Counter, static_cast<double>(n.second), {{"host", host}}));
    }
    out.push_back(std::move(attempts));
    out.push_back(std::move(failures));

    fam = Family("quillet_db_failovers_total",
                 "Database connections in use that lost their link to the server; the next "
                 "connection looks for a server through the host list again.",
                 MetricType::Counter);
    fam.metric.push_back(Value(MetricType::Counter,
                               static_cast<double>(r.failovers.load(std::memory_order_relaxed))));
    out.push_back(std::move(fam));

    fam = Family("quillet_metrics_dropped_total",
                 "Observations not recorded because a label table was full.", MetricType::Counter);
    fam.metric.push_back(Value(MetricType::Counter, static_cast<double>(dropped)));
    out.push_back(std::move(fam));

    // Copied under the lock and run after it is released, so a collector may call AddCollector or
    // other locking functions without deadlocking on mu.
    collectors = r.collectors;
  }
  for (const auto& collect : collectors) {
    collect(out);
  }
  // Added on every scrape after the collectors, then the build gauge, so these families always
  // come last.
  AddProcess(out);
  MetricFamily build =
      Family("quillet_build_info", "The running build; always 1.", MetricType::Gauge);
  build.metric.push_back(Value(MetricType::Gauge, 1, {{"version", std::string(version)}}));
  out.push_back(std::move(build));

  std::ostringstream text;
  prometheus::TextSerializer().Serialize(text, out);
  return text.str();
}

}  // namespace quillet::metrics
