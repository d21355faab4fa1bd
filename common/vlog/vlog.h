#pragma once

// The process-wide logging facade: console lines on stdout, one write per line.
//
// Calls pass a fixed message and alternating keys and values:
//   vlog::Info("Reading config file", "file_name", path);
//   vlog::Fatal("Cannot read config", "error", err);
// A disabled entry costs one atomic load; nothing else is evaluated for it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/error/error.h"

namespace quillet::vlog {

enum class Level : std::int8_t { Debug = -1, Info = 0, Warn = 1, Error = 2, Fatal = 5 };

// One element of a key/value list: text, an error, or (only from a faulty call) something else.
class Arg {
 public:
  enum class Kind { kText, kError, kInt, kBool };

  Arg(std::string_view s) : kind_(Kind::kText), text_(s) {}    // NOLINT: implicit by design
  Arg(const char* s) : kind_(Kind::kText), text_(s) {}         // NOLINT
  Arg(const std::string& s) : kind_(Kind::kText), text_(s) {}  // NOLINT
  Arg(const quillet::Error& e) : kind_(Kind::kError), text_(e.Text()) {}  // NOLINT
  Arg(bool b) : kind_(Kind::kBool), int_(b ? 1 : 0) {}                    // NOLINT
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Arg(T v)
      : kind_(Kind::kInt), int_(static_cast<std::int64_t>(v)) {}  // NOLINT

  Kind kind() const { return kind_; }
  // Text of a text value, or the message of an error.
  std::string_view text() const { return text_; }
  std::int64_t integer() const { return int_; }

 private:
  Kind kind_;
  std::string_view text_;
  std::int64_t int_ = 0;
};

// A message together with the call site of the facade call that passed it.
struct Message {
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view> Message(
      const S& s,  // NOLINT: implicit so that call sites read naturally
      std::source_location where = std::source_location::current())
      : text(s), loc(where) {}

  std::string_view text;
  std::source_location loc;
};

class Logger {
 public:
  Logger() = default;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool Enabled(Level level) const {
    return level >= Level::Fatal ||
           static_cast<std::int32_t>(level) >= atom_.load(std::memory_order_relaxed);
  }
  void SetMinLevel(Level level) {
    atom_.store(static_cast<std::int32_t>(level), std::memory_order_relaxed);
  }

  template <class... A>
  void Debug(Message m, const A&... kv) {
    Log(Level::Debug, m, kv...);
  }
  template <class... A>
  void Info(Message m, const A&... kv) {
    Log(Level::Info, m, kv...);
  }
  template <class... A>
  void Warn(Message m, const A&... kv) {
    Log(Level::Warn, m, kv...);
  }
  template <class... A>
  void Error(Message m, const A&... kv) {
    Log(Level::Error, m, kv...);
  }
  template <class... A>
  [[noreturn]] void Fatal(Message m, const A&... kv) {
    const Arg args[] = {Arg(kv)..., Arg("")};
    Write(Level::Fatal, m, std::span<const Arg>(args, sizeof...(kv)));
    Exit();
  }

  // Writes one entry; the level check has been done by the caller.
  void Write(Level level, const Message& m, std::span<const Arg> kv);

 private:
  template <class... A>
  void Log(Level level, const Message& m, const A&... kv) {
    if (!Enabled(level)) {
      return;
    }
    const Arg args[] = {Arg(kv)..., Arg("")};
    Write(level, m, std::span<const Arg>(args, sizeof...(kv)));
  }
  void Emit(std::string_view line, Level level, std::chrono::system_clock::time_point now);
  [[noreturn]] static void Exit();

  std::atomic<std::int32_t> atom_{0};
};

// Returns a new logger at level Info.
Logger* NewLogger();
// Installs the process-wide default; done once during process initialisation.
void SetDefault(Logger* logger);
Logger& Default();

// Sets the default logger's minimum level by exact name: DEBUG, INFO, WARN or ERROR;
// any other name selects Info.
void SetLevel(std::string_view name);

template <class... A>
void Debug(Message m, const A&... kv) {
  Default().Debug(m, kv...);
}
template <class... A>
void Info(Message m, const A&... kv) {
  Default().Info(m, kv...);
}
template <class... A>
void Error(Message m, const A&... kv) {
  Default().Error(m, kv...);
}
template <class... A>
[[noreturn]] void Fatal(Message m, const A&... kv) {
  Default().Fatal(m, kv...);
}

// Shared output primitives. Each hands `data` to the OS in one write under the stream's
// lock, so lines of different threads never mix. They return false when the write failed.
// Stdout lines this thread holds (below) go out in the same write, ahead of `data`.
bool WriteStdout(std::string_view data);
bool WriteStderr(std::string_view data);

// Lines held back so that an event loop writes the lines of one turn in one write. Each thread
// has its own batch. Held lines go out whole and in order, in one write under the stdout lock:
// at FlushHeldStdout(), ahead of any other stdout write of the same thread (console lines,
// WriteStdout), as soon as the batch reaches kHeldStdoutLimit, and when the thread ends. A
// thread that never holds anything writes every line at once, as before.
inline constexpr std::size_t kHeldStdoutLimit = 64 * 1024;

// Adds `lines` (whole lines, line feeds included) to this thread's batch. Returns true when
// this started a batch: the caller then makes sure this thread calls FlushHeldStdout() before
// it waits for anything (an event loop posts the call to itself).
bool HoldStdout(std::string_view lines);

// Writes this thread's batch. A failed write drops the batch (a later attempt could only
// repeat part of it) and is reported on stderr once until a write of held lines succeeds
// again; returns false then.
bool FlushHeldStdout();

// Writes "YYYY/MM/DD HH:MM:SS " + line + "\n" to stderr in one write (local time). Used for
// the platform-level diagnostics of the HTTP server and the configuration watch.
void Diagnostic(std::string_view line);

// The escaping rules of a JSON string body. Both escape quote and backslash, write \n \r \t
// and every other byte below 0x20 as \u00XX, and each byte that is not valid UTF-8 as \ufffd.
enum class JsonEscaping {
  kConsole,   // the console line's fields
  kHtmlSafe,  // also \b and \f; < > & as \u00XX; U+2028 and U+2029 as \u2028 and \u2029
};

// Appends `s` as the body of a JSON string under `rules`.
void AppendJsonEscaped(std::string& out, std::string_view s,
                       JsonEscaping rules = JsonEscaping::kConsole);

// Formats a point in time in the console line form, for example 2026-12-17T10:15:30.123+0100.
void AppendConsoleTime(std::string& out, std::chrono::system_clock::time_point t);

}  // namespace quillet::vlog
