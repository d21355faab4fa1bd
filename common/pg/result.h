#pragma once

// The rows of one statement, read in place from the client library's buffer.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string_view>

#include "common/error/error.h"

struct pg_result;  // the client library's PGresult

namespace quillet::pg {

// A point in time as the server stores it: microseconds, UTC based.
using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

// Owns one result. Rows of prepared statements arrive in binary form, those of simple queries as
// text; Text() reads both, the other typed readers need the binary form. Views stay valid while
// the Result lives.
class Result {
 public:
  Result() = default;
  explicit Result(pg_result* res) : res_(res) {}
  Result(Result&& other) noexcept : res_(other.res_) { other.res_ = nullptr; }
  Result& operator=(Result&& other) noexcept;
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  ~Result();

  int Rows() const;
  int Columns() const;
  // The index of the column with exactly this name, or -1.
  int Column(std::string_view name) const;
  // Rows read, or for a statement that returns none, rows changed (0 when it gives no count).
  std::int64_t Affected() const;

  bool IsNull(int row, int col) const;
  // The raw bytes of a value; empty for NULL.
  std::string_view Bytes(int row, int col) const;

  // A text, varchar, char or name value (NULL gives the empty text).
  std::expected<std::string_view, Error> Text(int row, int col) const;
  // An int2, int4 or int8 value.
  std::expected<std::int64_t, Error> Int(int row, int col) const;
  // A timestamptz (or timestamp, taken as UTC) value; infinity and -infinity are errors.
  std::expected<Timestamp, Error> Time(int row, int col) const;

 private:
  pg_result* res_ = nullptr;
};

}  // namespace quillet::pg
