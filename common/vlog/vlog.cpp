#include "common/vlog/vlog.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/vlog/format.h"
#include "common/vlog/utf8.h"

namespace quillet::vlog {
namespace {

// Constant-initialised so that log calls from any static initialiser already work.
constinit Logger gDefaultLogger;
constinit Logger* gDefault = &gDefaultLogger;

std::mutex gStdoutMu;
std::mutex gStderrMu;

// Whether the last write of held lines failed; a failing stdout is reported once, not once per
// loop turn.
std::atomic<bool> gHeldFailing{false};

bool WriteHeld(std::string& held);

// This thread's held stdout lines; what is left when the thread ends goes out then.
struct HeldLines {
  std::string text;
  HeldLines() = default;
  HeldLines(const HeldLines&) = delete;
  HeldLines& operator=(const HeldLines&) = delete;
  ~HeldLines() { WriteHeld(text); }
};
thread_local HeldLines tHeld;

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string_view LevelText(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
    case Level::Fatal:
      return "FATAL";
  }
  return "INFO";
}

struct LocalTime {
  std::tm tm;
  long nanos;
};

// Whether local time is UTC at every instant (as in most containers). Then times are split by
// arithmetic, without the C library's time-zone lock and transition search, which cost more
// than the rest of a line. Decided from the zone's offset on the 1st of every month from 1800
// to 2199 (any zone with an offset or daylight time shows it there), again whenever the zone
// the C library has loaded changes (tests switch zones; the service never does).
bool ProbeUtc() {
  for (int y = 1800; y < 2200; ++y) {
    for (unsigned m = 1; m <= 12; ++m) {
      const std::chrono::sys_days day{std::chrono::year{y} / std::chrono::month{m} /
                                      std::chrono::day{1}};
      const std::time_t tt = static_cast<std::time_t>(
          std::chrono::duration_cast<std::chrono::seconds>(day.time_since_epoch()).count());
      std::tm tm{};
      if (localtime_r(&tt, &tm) == nullptr || tm.tm_gmtoff != 0) {
        return false;
      }
    }
  }
  return true;
}

bool LocalIsUtc() {
  struct Zone {
    const char* name = nullptr;
    long offset = 0;
    int daylight = 0;
    bool operator==(const Zone&) const = default;
  };
  thread_local bool known = false;
  thread_local Zone seen;
  thread_local bool utc = false;
  if (!known) {
    tzset();
  }
  const Zone now{::tzname[0], ::timezone, ::daylight};
  if (!known || !(now == seen)) {
    utc = ProbeUtc();
    seen = now;
    known = true;
  }
  return utc;
}

LocalTime ToLocal(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  auto secs = std::chrono::floor<std::chrono::seconds>(ns);
  LocalTime lt{};
  lt.nanos = static_cast<long>((ns - secs).count());
  if (LocalIsUtc()) {
    const auto days = std::chrono::floor<std::chrono::days>(secs);
    const std::chrono::year_month_day ymd{std::chrono::sys_days{days}};
    const long rest = static_cast<long>((secs - days).count());
    lt.tm.tm_year = static_cast<int>(ymd.year()) - 1900;
    lt.tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
    lt.tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
    lt.tm.tm_hour = static_cast<int>(rest / 3600);
    lt.tm.tm_min = static_cast<int>(rest / 60 % 60);
    lt.tm.tm_sec = static_cast<int>(rest % 60);
    return lt;
  }
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  localtime_r(&tt, &lt.tm);
  return lt;
}

void AppendZone(std::string& out, long offsetSeconds, bool colon) {
  if (offsetSeconds == 0) {
    out.push_back('Z');
    return;
  }
  out.push_back(offsetSeconds < 0 ? '-' : '+');
  const long minutes = (offsetSeconds < 0 ? -offsetSeconds : offsetSeconds) / 60;
  AppendPadded(out, minutes / 60, 2);
  if (colon) {
    out.push_back(':');
  }
  AppendPadded(out, minutes % 60, 2);
}

void Put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

void AppendDateTime(std::string& out, const std::tm& tm, char dateSep, char between) {
  const long year = tm.tm_year + 1900L;
  if (year >= 0 && year <= 9999) {
    // The usual case in one piece.
    char buf[19];
    Put2(buf, static_cast<int>(year / 100));
    Put2(buf + 2, static_cast<int>(year % 100));
    buf[4] = dateSep;
    Put2(buf + 5, tm.tm_mon + 1);
    buf[7] = dateSep;
    Put2(buf + 8, tm.tm_mday);
    buf[10] = between;
    Put2(buf + 11, tm.tm_hour);
    buf[13] = ':';
    Put2(buf + 14, tm.tm_min);
    buf[16] = ':';
    Put2(buf + 17, tm.tm_sec);
    out.append(buf, sizeof buf);
    return;
  }
  AppendPadded(out, year, 4);
  out.push_back(dateSep);
  AppendPadded(out, tm.tm_mon + 1, 2);
  out.push_back(dateSep);
  AppendPadded(out, tm.tm_mday, 2);
  out.push_back(between);
  AppendPadded(out, tm.tm_hour, 2);
  out.push_back(':');
  AppendPadded(out, tm.tm_min, 2);
  out.push_back(':');
  AppendPadded(out, tm.tm_sec, 2);
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  AppendJsonEscaped(out, s);
  out.push_back('"');
}

void AppendValue(std::string& out, const Arg& v) {
  switch (v.kind()) {
    case Arg::Kind::kText:
    case Arg::Kind::kError:
      AppendQuoted(out, v.text());
      break;
    case Arg::Kind::kInt:
      out += std::to_string(v.integer());
      break;
    case Arg::Kind::kBool:
      out += v.integer() != 0 ? "true" : "false";
      break;
  }
}

// "<time> write error: <cause><detail>" on stderr.
void ReportWriteError(std::chrono::system_clock::time_point now, int err, std::string_view detail) {
  std::string report;
  const LocalTime lt = ToLocal(now);
  AppendDateTime(report, lt.tm, '-', 'T');
  report.push_back('.');
  AppendPadded(report, lt.nanos, 9);
  AppendZone(report, lt.tm.tm_gmtoff, true);
  report += " write error: ";
  report += std::strerror(err);
  report += detail;
  report.push_back('\n');
  WriteStderr(report);
}

void DropHeld(std::string& held) {
  held.clear();
  if (held.capacity() > 2 * kHeldStdoutLimit) {
    std::string().swap(held);  // one huge line must not pin its size for the thread's life
  }
}

// Records the outcome of a write that carried held lines, which are gone either way.
void NoteHeldWrite(std::string& held, bool ok, int err) {
  if (ok) {
    if (gHeldFailing.load(std::memory_order_relaxed)) {
      gHeldFailing.store(false, std::memory_order_relaxed);
    }
  } else if (!gHeldFailing.exchange(true, std::memory_order_relaxed)) {
    const auto lines = std::count(held.begin(), held.end(), '\n');
    ReportWriteError(std::chrono::system_clock::now(), err,
                     " (held lines dropped: " + std::to_string(lines) +
                         "; further drops go unreported until held lines are written again)");
  }
  DropHeld(held);
}

// Writes `data` to stdout behind this thread's held lines, in one write; gStdoutMu is held.
bool WriteAfterHeld(std::string_view data) {
  std::string& held = tHeld.text;
  if (held.empty()) {
    return WriteAll(STDOUT_FILENO, data);
  }
  held += data;
  const bool ok = WriteAll(STDOUT_FILENO, held);
  const int err = errno;
  held.resize(held.size() - data.size());  // the caller accounts for its own part
  NoteHeldWrite(held, ok, err);
  errno = err;
  return ok;
}

bool WriteHeld(std::string& held) {
  if (held.empty()) {
    return true;
  }
  bool ok;
  int err = 0;
  {
    std::lock_guard lock(gStdoutMu);
    ok = WriteAll(STDOUT_FILENO, held);
    if (!ok) {
      err = errno;
    }
  }
  NoteHeldWrite(held, ok, err);
  return ok;
}

struct Field {
  std::string_view key;
  const Arg* value;
  std::string_view errorText;  // set for the field made from a key-less error
};

}  // namespace

void AppendPadded(std::string& out, long v, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  if (n < width) {
    out.append(static_cast<std::size_t>(width - n), '0');
  }
  char digits[24];
  for (int i = 0; i < n; ++i) {
    digits[i] = buf[n - 1 - i];
  }
  out.append(digits, static_cast<std::size_t>(n));
}

void AppendCaller(std::string& out, const std::source_location& loc) {
  std::string_view path = loc.file_name();
  const auto last = path.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    const auto parent = path.rfind('/', last - 1);
    if (parent != std::string_view::npos) {
      path.remove_prefix(parent + 1);
    }
  }
  out += path;
  out.push_back(':');
  out += std::to_string(loc.line());
}

void AppendSlashTime(std::string& out, std::chrono::system_clock::time_point t) {
  AppendDateTime(out, ToLocal(t).tm, '/', ' ');
}

void AppendRFC3339(std::string& out, std::chrono::system_clock::time_point t, Fraction fraction) {
  const LocalTime lt = ToLocal(t);
  AppendDateTime(out, lt.tm, '-', 'T');
  long frac = lt.nanos;
  if (fraction == Fraction::kNanos && frac > 0) {
    int width = 9;
    while (frac % 10 == 0) {
      frac /= 10;
      --width;
    }
    out.push_back('.');
    AppendPadded(out, frac, width);
  }
  AppendZone(out, lt.tm.tm_gmtoff, true);
}

namespace {

// What each byte needs under the given rules: copied as is, escaped, or checked as the start of
// a multi-byte sequence. Runs of bytes copied as is are appended in one piece.
enum : std::uint8_t { kCopy, kEscape, kMultiByte };

template <bool kHtmlSafe>
constexpr std::array<std::uint8_t, 256> kByteClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (c < 0x20 || c == '"' || c == '\\' || (kHtmlSafe && (c == '<' || c == '>' || c == '&'))) {
      t[c] = kEscape;
    } else if (c >= 0x80) {
      t[c] = kMultiByte;
    }
  }
  return t;
}();

// The first byte from `i` on that is not copied as is, or the end. Sixteen bytes at a time
// where the processor allows: the texts are mostly plain.
template <bool kHtmlSafe>
std::size_t PlainUntil(const char* p, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Signed: bytes from 0x80 on count as below the space too, and need a look as well.
    __m128i hit = _mm_cmplt_epi8(v, space);
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, quote));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, backslash));
    if constexpr (kHtmlSafe) {
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
    }
    if (const int mask = _mm_movemask_epi8(hit); mask != 0) {
      return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
  }
#endif
  while (i < n && kByteClass<kHtmlSafe>[static_cast<unsigned char>(p[i])] == kCopy) {
    ++i;
  }
  return i;
}

template <bool kHtmlSafe>
void AppendEscape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\b':
      if constexpr (kHtmlSafe) {
        out += "\\b";
        return;
      }
      break;
    case '\f':
      if constexpr (kHtmlSafe) {
        out += "\\f";
        return;
      }
      break;
    default:
      break;
  }
  const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
  out.append(u, sizeof u);
}

template <bool kHtmlSafe>
void AppendEscaped(std::string& out, std::string_view s) {
  const char* const data = s.data();
  std::size_t run = 0;  // start of the bytes not yet appended
  std::size_t i = 0;
  for (;;) {
    i = PlainUntil<kHtmlSafe>(data, i, s.size());
    if (i == s.size()) {
      break;
    }
    const auto c = static_cast<unsigned char>(data[i]);
    if (kByteClass<kHtmlSafe>[c] == kEscape) {
      out.append(data + run, i - run);
      AppendEscape<kHtmlSafe>(out, c);
      run = ++i;
      continue;
    }
    int rune;
    const std::size_t n = DecodeRune(s, i, &rune);
    if (rune >= 0 && (!kHtmlSafe || (rune != 0x2028 && rune != 0x2029))) {
      i += n;  // valid and harmless: stays in the run
      continue;
    }
    out.append(data + run, i - run);
    out += rune < 0 ? "\\ufffd" : rune == 0x2028 ? "\\u2028" : "\\u2029";
    i += n;
    run = i;
  }
  out.append(data + run, s.size() - run);
}

}  // namespace

void AppendJsonEscaped(std::string& out, std::string_view s, JsonEscaping rules) {
  if (rules == JsonEscaping::kHtmlSafe) {
    AppendEscaped<true>(out, s);
  } else {
    AppendEscaped<false>(out, s);
  }
}

void AppendConsoleTime(std::string& out, std::chrono::system_clock::time_point t) {
  const LocalTime lt = ToLocal(t);
  AppendDateTime(out, lt.tm, '-', 'T');
  out.push_back('.');
  AppendPadded(out, lt.nanos / 1000000, 3);
  AppendZone(out, lt.tm.tm_gmtoff, false);
}

void Logger::Write(Level level, const Message& m, std::span<const Arg> kv) {
  const auto now = std::chrono::system_clock::now();

  // Malformed lists are reported through this logger, before the entry itself.
  const auto report = [&](std::string_view msg, std::string_view key, const Arg& value) {
    if (Enabled(Level::Error)) {
      const Arg args[] = {Arg(key), value};
      Write(Level::Error, Message(msg, m.loc), args);
    }
  };

  std::vector<Field> fields;
  fields.reserve(kv.size() / 2 + 1);
  std::string invalid;  // JSON array elements of pairs with keys that are not text
  bool seenError = false;
  for (std::size_t i = 0; i < kv.size();) {
    const Arg& a = kv[i];
    if (a.kind() == Arg::Kind::kError) {
      if (!seenError) {
        seenError = true;
        fields.push_back(Field{"error", &a, {}});
      } else {
        report("Multiple errors without a key.", "error", a);
      }
      ++i;
      continue;
    }
    if (i + 1 == kv.size()) {
      report("Ignored key without a value.", "ignored", a);
      break;
    }
    if (a.kind() == Arg::Kind::kText) {
      fields.push_back(Field{a.text(), &kv[i + 1], {}});
    } else {
      if (!invalid.empty()) {
        invalid += ", ";
      }
      invalid += "{\"position\": " + std::to_string(i) + ", \"key\": ";
      AppendValue(invalid, a);
      invalid += ", \"value\": ";
      AppendValue(invalid, kv[i + 1]);
      invalid += "}";
    }
    i += 2;
  }
  if (!invalid.empty() && Enabled(Level::Error)) {
    std::string line;
    line.reserve(128 + invalid.size());
    AppendConsoleTime(line, now);
    line += "\tERROR\t";
    AppendCaller(line, m.loc);
    line += "\tIgnored key-value pairs with non-string keys.\t{\"invalid\": [";
    line += invalid;
    line += "]}\n";
    Emit(line, Level::Error, now);
  }

  std::string line;
  line.reserve(128 + m.text.size());
  AppendConsoleTime(line, now);
  line.push_back('\t');
  line += LevelText(level);
  line.push_back('\t');
  AppendCaller(line, m.loc);
  line.push_back('\t');
  line += m.text;
  if (!fields.empty()) {
    line += "\t{";
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) {
        line += ", ";
      }
      AppendQuoted(line, fields[i].key);
      line += ": ";
      AppendValue(line, *fields[i].value);
    }
    line.push_back('}');
  }
  line.push_back('\n');

  Emit(line, level, now);
}

void Logger::Emit(std::string_view line, Level level, std::chrono::system_clock::time_point now) {
  bool ok;
  int err = 0;
  {
    std::lock_guard lock(gStdoutMu);
    ok = WriteAfterHeld(line);
    if (!ok) {
      err = errno;
    }
    if (level == Level::Fatal) {
      ::fsync(STDOUT_FILENO);  // a failure (e.g. on a pipe) is of no consequence
    }
  }
  if (!ok) {
    // The entry is lost; say so on stderr, the only other place an operator looks.
    ReportWriteError(now, err, "");
  }
}

void Logger::Exit() { ::_exit(1); }

Logger* NewLogger() { return new Logger(); }

void SetDefault(Logger* logger) { gDefault = logger; }

Logger& Default() { return *gDefault; }

void SetLevel(std::string_view name) {
  static constexpr std::pair<std::string_view, Level> kLevelNames[] = {{"DEBUG", Level::Debug},
                                                                       {"INFO", Level::Info},
                                                                       {"WARN", Level::Warn},
                                                                       {"ERROR", Level::Error}};
  Level level = Level::Info;
  for (const auto& [n, l] : kLevelNames) {
    if (n == name) {
      level = l;
    }
  }
  Default().SetMinLevel(level);
}

bool WriteStdout(std::string_view data) {
  std::lock_guard lock(gStdoutMu);
  return WriteAfterHeld(data);
}

bool HoldStdout(std::string_view lines) {
  std::string& held = tHeld.text;
  const bool started = held.empty();
  held += lines;
  if (held.size() < kHeldStdoutLimit) {
    return started;
  }
  // Bounded: a busy turn writes every 64 KiB, and nothing is left for a flush to do.
  WriteHeld(held);
  return false;
}

bool FlushHeldStdout() { return WriteHeld(tHeld.text); }

bool WriteStderr(std::string_view data) {
  std::lock_guard lock(gStderrMu);
  return WriteAll(STDERR_FILENO, data);
}

void Diagnostic(std::string_view text) {
  std::string line;
  line.reserve(21 + text.size());
  AppendSlashTime(line, std::chrono::system_clock::now());
  line.push_back(' ');
  line += text;
  line.push_back('\n');
  WriteStderr(line);
}

}  // namespace quillet::vlog
