/*
 * Owns one client-library result, freeing it with PQclear on destruction or move-assignment, and
 * reads its values in place. Typed readers check the column's transfer format (1 is binary), its
 * type OID, NULL and byte length before decoding. Integers and timestamps need binary columns,
 * which are decoded as big-endian. Failures become Errors naming the column.
 */
#include "common/pg/result.h"

#include <libpq-fe.h>

#include <cstring>
#include <limits>
#include <string>

namespace quillet::pg {
namespace {

// Type OIDs of the server's built-in types (pg_type.dat).
constexpr Oid kName = 19;
constexpr Oid kInt8 = 20;
constexpr Oid kInt2 = 21;
constexpr Oid kInt4 = 23;
constexpr Oid kText = 25;
constexpr Oid kUnknown = 705;
constexpr Oid kBpchar = 1042;
constexpr Oid kVarchar = 1043;
constexpr Oid kTimestamp = 1114;
constexpr Oid kTimestamptz = 1184;

// Microseconds from 1970-01-01 to the server's epoch, 2000-01-01 UTC.
constexpr std::int64_t kServerEpochMicros = 946684800LL * 1000000;

// Reads n bytes as a signed big-endian integer; callers pass 2, 4 or 8. For example, bytes FF FE
// with n=2 give v=0xFFFE, shift=48, and the arithmetic shift back yields -2.
std::int64_t BigEndian(const char* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) {
    v = (v << 8) | static_cast<unsigned char>(p[i]);
  }
  // Sign-extend values narrower than 64 bits.
  const int shift = 64 - 8 * n;
  return static_cast<std::int64_t>(v << shift) >> shift;
}

// Builds the message as column "name": what, with the name taken from the result's field list.
Error ColumnError(const pg_result* res, int col, std::string_view what) {
  std::string text = "column \"";
  text += PQfname(res, col);
  text += "\": ";
  text += what;
  return Error(std::move(text));
}

Error TypeError(const pg_result* res, int col, std::string_view as) {
  return ColumnError(res, col,
                     "cannot read a value of type " + std::to_string(PQftype(res, col)) + " as " +
                         std::string(as));
}

}  // namespace

// The self-check matters: without it, assigning a Result to itself would clear the result it then
// keeps.
Result& Result::operator=(Result&& other) noexcept {
  if (this != &other) {
    if (res_ != nullptr) {
      PQclear(res_);
    }
    res_ = other.res_;
    other.res_ = nullptr;
  }
  return *this;
}

Result::~Result() {
  if (res_ != nullptr) {
    PQclear(res_);
  }
}

int Result::Rows() const { return res_ == nullptr ? 0 : PQntuples(res_); }

int Result::Columns() const { return res_ == nullptr ? 0 : PQnfields(res_); }

int Result::Column(std::string_view name) const {
  const int n = Columns();
  for (int i = 0; i < n; ++i) {
    if (name == PQfname(res_, i)) {
      return i;
    }
  }
  return -1;
}

// Without a result, gives 0.
std::int64_t Result::Affected() const {
  if (res_ == nullptr) {
    return 0;
  }
  // Statements that return rows report their row count directly.
  if (PQresultStatus(res_) == PGRES_TUPLES_OK) {
    return PQntuples(res_);
  }
  std::int64_t n = 0;
  // Parses only the leading decimal digits of the command's count text, so an empty text gives 0
  // and "42" gives 42.
  for (const char* p = PQcmdTuples(res_); *p >= '0' && *p <= '9'; ++p) {
    n = n * 10 + (*p - '0');
  }
  return n;
}

bool Result::IsNull(int row, int col) const { return PQgetisnull(res_, row, col) != 0; }

std::string_view Result::Bytes(int row, int col) const {
  return {PQgetvalue(res_, row, col), static_cast<std::size_t>(PQgetlength(res_, row, col))};
}

// Text-format columns of any type are returned as their raw bytes.
std::expected<std::string_view, Error> Result::Text(int row, int col) const {
  // In binary format only the text-like types are accepted, because their bytes can be read as
  // they stand; other binary types would give encoded bytes.
  if (PQfformat(res_, col) == 1) {
    switch (PQftype(res_, col)) {
      case kText:
      case kVarchar:
      case kBpchar:
      case kName:
      case kUnknown:
        break;
      default:
        return std::unexpected(TypeError(res_, col, "text"));
    }
  }
  return Bytes(row, col);
}

// The width is chosen from the type OID, and the value's length must equal it.
std::expected<std::int64_t, Error> Result::Int(int row, int col) const {
  if (PQfformat(res_, col) != 1) {
    return std::unexpected(ColumnError(res_, col, "not in binary form"));
  }
  int width = 0;
  switch (PQftype(res_, col)) {
    case kInt2:
      width = 2;
      break;
    case kInt4:
      width = 4;
      break;
    case kInt8:
      width = 8;
      break;
    default:
      return std::unexpected(TypeError(res_, col, "an integer"));
  }
  if (IsNull(row, col)) {
    return std::unexpected(ColumnError(res_, col, "NULL is not an integer"));
  }
  if (PQgetlength(res_, row, col) != width) {
    return std::unexpected(ColumnError(res_, col, "malformed integer"));
  }
  // For example, int4 bytes 00 00 01 00 give 256.
  return BigEndian(PQgetvalue(res_, row, col), width);
}

// The server counts microseconds from 2000-01-01, so the value is shifted by kServerEpochMicros
// onto the 1970 epoch used by sys_time.
std::expected<Timestamp, Error> Result::Time(int row, int col) const {
  if (PQfformat(res_, col) != 1) {
    return std::unexpected(ColumnError(res_, col, "not in binary form"));
  }
  const Oid type = PQftype(res_, col);
  if (type != kTimestamptz && type != kTimestamp) {
    return std::unexpected(TypeError(res_, col, "a point in time"));
  }
  if (IsNull(row, col)) {
    return std::unexpected(ColumnError(res_, col, "NULL is not a point in time"));
  }
  if (PQgetlength(res_, row, col) != 8) {
    return std::unexpected(ColumnError(res_, col, "malformed point in time"));
  }
  const std::int64_t us = BigEndian(PQgetvalue(res_, row, col), 8);
  // The server writes infinity and -infinity as the extreme values.
  if (us == std::numeric_limits<std::int64_t>::max()) {
    return std::unexpected(ColumnError(res_, col, "infinity is not a point in time"));
  }
  if (us == std::numeric_limits<std::int64_t>::min()) {
    return std::unexpected(ColumnError(res_, col, "-infinity is not a point in time"));
  }
  // Rejects values whose shift would overflow int64. Negative values cannot underflow, because the
  // added offset is positive.
  if (us > std::numeric_limits<std::int64_t>::max() - kServerEpochMicros) {
    return std::unexpected(ColumnError(res_, col, "point in time out of range"));
  }
  // For example, us=0 becomes 946684800000000 µs after 1970, which is 2000-01-01 UTC.
  return Timestamp(std::chrono::microseconds(us + kServerEpochMicros));
}

}  // namespace quillet::pg
