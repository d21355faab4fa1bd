#include "common/pg/statement_log.h"

#include <cstdio>
#include <ctime>

#include "common/vlog/vlog.h"

namespace quillet::pg {
namespace {

// The call site as "dir/file.cpp:123", as the console log lines show it.
void AppendLocation(std::string& out, const std::source_location& where) {
  std::string_view path = where.file_name();
  const auto last = path.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    const auto parent = path.rfind('/', last - 1);
    if (parent != std::string_view::npos) {
      path.remove_prefix(parent + 1);
    }
  }
  out += path;
  out.push_back(':');
  out += std::to_string(where.line());
}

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

// A duration as the threshold is written: 200ms, 1s, 1.5s.
void AppendDuration(std::string& out, std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms < 1000) {
    out += std::to_string(ms);
    out += "ms";
    return;
  }
  out += std::to_string(ms / 1000);
  if (auto frac = ms % 1000; frac != 0) {
    std::string digits = std::to_string(1000 + frac).substr(1);
    while (digits.back() == '0') {
      digits.pop_back();
    }
    out.push_back('.');
    out += digits;
  }
  out.push_back('s');
}

void AppendTwo(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

}  // namespace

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
  AppendLocation(out, where);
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
  AppendLocation(out, where);
  out += " \x1b[33mSLOW SQL >= ";
  AppendDuration(out, threshold);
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
  AppendLocation(out, where);
  out += "\n\x1b[0m\x1b[31m[error] \x1b[0mfailed to initialize database, got error ";
  out += error;
  return out;
}

void WriteEntry(std::string_view entry) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string out;
  out.reserve(entry.size() + 24);
  out += "\r\n";
  out += std::to_string(tm.tm_year + 1900);
  out.push_back('/');
  AppendTwo(out, tm.tm_mon + 1);
  out.push_back('/');
  AppendTwo(out, tm.tm_mday);
  out.push_back(' ');
  AppendTwo(out, tm.tm_hour);
  out.push_back(':');
  AppendTwo(out, tm.tm_min);
  out.push_back(':');
  AppendTwo(out, tm.tm_sec);
  out.push_back(' ');
  out += entry;
  out.push_back('\n');
  vlog::WriteStdout(out);
}

}  // namespace quillet::pg
