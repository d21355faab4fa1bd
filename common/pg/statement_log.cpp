/*
 * Builds the statement log's entries as ANSI-colored text and writes them to stdout.
 * ExpandStatement fills placeholders with their values for display. ErrorEntry, SlowEntry and
 * InitErrorEntry each start with a color, then the caller's place from vlog::AppendCaller, then
 * their fixed parts. WriteEntry puts the line break and the time in front and hands the whole
 * entry to vlog::WriteStdout in one call.
 */
#include "common/pg/statement_log.h"

#include <cstdio>
#include <ctime>

#include "common/vlog/duration.h"
#include "common/vlog/format.h"
#include "common/vlog/vlog.h"

namespace quillet::pg {
namespace {

// Nanoseconds become milliseconds with three decimals, rounded by printf: 1234567 ns gives
// "1.235".
void AppendMillis(std::string& out, std::chrono::nanoseconds elapsed) {
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(elapsed.count()) / 1e6);
  out.append(buf, static_cast<std::size_t>(n));
}

void AppendRows(std::string& out, std::optional<std::int64_t> rows) {
  if (rows) {
    out += std::to_string(*rows);
  } else {
    out.push_back('-');
  }
}

}  // namespace

// A placeholder needs $ followed by a digit from 1 to 9, so "$0" and a lone "$" stay as they are.
// The digit run is read whole, so "$10" is the tenth value. Reading stops once n exceeds the
// number of values, which keeps n from overflowing; the check below then fails and the text is
// copied unchanged, as with "$12" and two values.
std::string ExpandStatement(std::string_view sql, std::span<const std::string_view> params) {
  std::string out;
  out.reserve(sql.size() + 16 * params.size());
  for (std::size_t i = 0; i < sql.size();) {
    if (sql[i] == '$' && i + 1 < sql.size() && sql[i + 1] >= '1' && sql[i + 1] <= '9') {
      std::size_t j = i + 1;
      std::size_t n = 0;
      while (j < sql.size() && sql[j] >= '0' && sql[j] <= '9' && n <= params.size()) {
        n = n * 10 + static_cast<std::size_t>(sql[j] - '0');
        ++j;
      }
      if (n >= 1 && n <= params.size() && (j == sql.size() || sql[j] < '0' || sql[j] > '9')) {
        out.push_back('\'');
        // A quote becomes \' and nothing else is escaped, so the value "\" gives '\'.
        for (const char c : params[n - 1]) {
          if (c == '\'') {
            out.push_back('\\');
          }
          out.push_back(c);
        }
        out.push_back('\'');
        i = j;
        continue;
      }
    }
    out.push_back(sql[i]);
    ++i;
  }
  return out;
}

std::string ErrorEntry(const std::source_location& where, std::string_view error,
                       std::chrono::nanoseconds elapsed, std::optional<std::int64_t> rows,
                       std::string_view statement) {
  std::string out = "\x1b[31;1m";
  vlog::AppendCaller(out, where);
  out += " \x1b[35;1m";
  out += error;
  out += "\n\x1b[0m\x1b[33m[";
  AppendMillis(out, elapsed);
  out += "ms] \x1b[34;1m[rows:";
  AppendRows(out, rows);
  out += "]\x1b[0m ";
  out += statement;
  return out;
}

std::string SlowEntry(const std::source_location& where, std::chrono::milliseconds threshold,
                      std::chrono::nanoseconds elapsed, std::optional<std::int64_t> rows,
                      std::string_view statement) {
  std::string out = "\x1b[32m";
  vlog::AppendCaller(out, where);
  out += " \x1b[33mSLOW SQL >= ";
  out += vlog::FormatDuration(threshold);
  out += "\n\x1b[0m\x1b[31;1m[";
  AppendMillis(out, elapsed);
  out += "ms] \x1b[33m[rows:";
  AppendRows(out, rows);
  out += "]\x1b[35m ";
  out += statement;
  out += "\x1b[0m";
  return out;
}

std::string InitErrorEntry(const std::source_location& where, std::string_view error) {
  std::string out = "\x1b[35m";
  vlog::AppendCaller(out, where);
  out += "\n\x1b[0m\x1b[31m[error] \x1b[0mfailed to initialize database, got error ";
  out += error;
  return out;
}

void WriteEntry(std::string_view entry) {
  std::string out;
  // The 24 extra bytes cover the two-byte line break, the 19-character time, the blank and the
  // final newline.
  out.reserve(entry.size() + 24);
  out += "\r\n";
  vlog::AppendSlashTime(out, std::chrono::system_clock::now());
  out.push_back(' ');
  out += entry;
  out.push_back('\n');
  vlog::WriteStdout(out);
}

}  // namespace quillet::pg
