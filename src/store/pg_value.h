// Column values going into and coming out of SQL statements, shared by the
// PostgreSQL pool and the SQLite side store.
//
// SqlValue is one statement argument; SqlArgs the ordered argument list of a
// statement ($1 is args[0]). SqlDest names where one result column goes.
// A RowSource is anything that scans the current row into a list of
// destinations: the row of a PostgreSQL result (pg_pool.h) or a SQLite row
// (the side store implements it with ScanValues below). The row mapping's
// scanners take a RowSource, so one scanner serves both databases.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace velnor::store {

struct SqlNull {};
inline constexpr SqlNull kSqlNull{};

// A byte string (PostgreSQL bytea, SQLite blob).
struct SqlBytes {
  std::string data;
  bool operator==(const SqlBytes&) const = default;
};

// One statement argument. A std::optional argument that is empty is NULL.
class SqlValue {
 public:
  using Storage = std::variant<SqlNull, std::string, int64_t, double, bool, Time, SqlBytes,
                               std::vector<std::string>>;

  SqlValue() : v_(SqlNull{}) {}
  SqlValue(SqlNull) : v_(SqlNull{}) {}
  SqlValue(std::nullopt_t) : v_(SqlNull{}) {}
  SqlValue(std::string s) : v_(std::move(s)) {}
  SqlValue(std::string_view s) : v_(std::string(s)) {}
  SqlValue(const char* s) : v_(std::string(s)) {}
  SqlValue(int v) : v_(static_cast<int64_t>(v)) {}
  SqlValue(long v) : v_(static_cast<int64_t>(v)) {}
  SqlValue(long long v) : v_(static_cast<int64_t>(v)) {}
  SqlValue(unsigned v) : v_(static_cast<int64_t>(v)) {}
  SqlValue(unsigned long v) : v_(static_cast<int64_t>(v)) {}
  SqlValue(unsigned long long v) : v_(static_cast<int64_t>(v)) {}
  SqlValue(bool v) : v_(v) {}
  SqlValue(double v) : v_(v) {}
  SqlValue(Time t) : v_(t) {}
  SqlValue(SqlBytes b) : v_(std::move(b)) {}
  // A one-dimensional text array (PostgreSQL TEXT[]).
  SqlValue(std::vector<std::string> a) : v_(std::move(a)) {}
  template <typename T>
  SqlValue(const std::optional<T>& o) : SqlValue() {
    if (o) *this = SqlValue(*o);
  }

  bool IsNull() const { return std::holds_alternative<SqlNull>(v_); }
  const Storage& storage() const { return v_; }
  // Moves out the text this argument holds (empty for other kinds), so the
  // buffer of a large argument can serve again after its statement.
  std::string TakeText() {
    auto* s = std::get_if<std::string>(&v_);
    return s ? std::move(*s) : std::string();
  }
  bool operator==(const SqlValue&) const = default;

 private:
  Storage v_;
};

using SqlArgs = std::vector<SqlValue>;

// A text with a presence flag: NULL gives valid == false and an empty text.
struct SqlNullString {
  std::string value;
  bool valid = false;
};

// Where one result column goes. Plain targets refuse NULL (the scan fails);
// std::optional targets and SqlNullString take it as absent.
class SqlDest {
 public:
  struct Discard {};
  // A text array column (PostgreSQL text-array literal) into a list; NULL
  // gives an empty list.
  struct TextArray {
    std::vector<std::string>* out;
  };
  using Target = std::variant<Discard, std::string*, int64_t*, int32_t*, uint64_t*, double*, bool*,
                              Time*, SqlBytes*, TextArray, SqlNullString*,
                              std::optional<std::string>*, std::optional<int64_t>*,
                              std::optional<int32_t>*, std::optional<double>*,
                              std::optional<bool>*, std::optional<Time>*>;

  SqlDest(Discard) : t_(Discard{}) {}
  SqlDest(TextArray a) : t_(a) {}
  template <typename T>
    requires std::is_constructible_v<Target, T*>
  SqlDest(T* p) : t_(p) {}

  const Target& target() const { return t_; }

 private:
  Target t_;
};

inline SqlDest ScanDiscard() { return SqlDest(SqlDest::Discard{}); }
inline SqlDest ScanTextArray(std::vector<std::string>* out) { return SqlDest(SqlDest::TextArray{out}); }

// One row of a result, scanned column by column in order.
class RowSource {
 public:
  virtual ~RowSource() = default;
  // Fills dests from the current row's columns in order. Fails when the
  // counts differ or a column cannot be converted (a NULL into a plain
  // target included); targets before the failing one may have been written.
  virtual Status Scan(std::span<const SqlDest> dests) = 0;

  template <typename... D>
  Status ScanAll(D&&... dests) {
    const SqlDest list[] = {SqlDest(std::forward<D>(dests))...};
    return Scan(std::span<const SqlDest>(list, sizeof...(D)));
  }
};

// A row as a scanner that knows only its leading columns sees it: the
// columns after those go to more.
class TrailingColumns : public RowSource {
 public:
  TrailingColumns(RowSource& row, std::vector<SqlDest> more) : row_(row), more_(std::move(more)) {}
  Status Scan(std::span<const SqlDest> dests) override {
    std::vector<SqlDest> all(dests.begin(), dests.end());
    all.insert(all.end(), more_.begin(), more_.end());
    return row_.Scan(all);
  }

 private:
  RowSource& row_;
  std::vector<SqlDest> more_;
};

// Fills dests from already-typed column values (the SQLite side store reads
// its columns into SqlValues and calls this). names, when given, name the
// columns in messages. Texts convert to numbers, flags and instants as the
// database drivers do; integers convert to flags (0 is false).
Status ScanValues(std::span<const SqlValue> columns, std::span<const SqlDest> dests,
                  std::span<const std::string> names = {});

// The PostgreSQL text-array literal reader: "{a,\"b c\"}" gives a and b c.
// The empty text and "{}" give an empty list. A text without enclosing
// braces fails with "parsePostgresTextArray: invalid literal %q" and leaves
// out unchanged.
Status ParsePostgresTextArray(std::string_view text, std::vector<std::string>& out);
// The literal that PostgreSQL reads back as the same one-dimensional text
// array (every element quoted).
std::string FormatPostgresTextArray(const std::vector<std::string>& elems);

// An instant as PostgreSQL timestamptz input, in UTC with microseconds
// (nanoseconds are truncated): "2024-05-01 13:45:00.123456+00".
std::string FormatPgTimestamp(const Time& t);
// Reads the text forms of timestamptz / timestamp that PostgreSQL prints
// (ISO date style) and that SQLite stores: "2006-01-02 15:04:05[.fff][Z|±hh[:mm[:ss]]][ BC]",
// with "T" allowed between date and time and a date alone accepted. A text
// without a zone is UTC. The result is in UTC.
Result<Time> ParsePgTimestamp(std::string_view text);

namespace detail {
// Fills one destination from a column in PostgreSQL's text output form
// (null when the column is NULL). bytea says the column is bytea, printed in
// hex. Used by the pool's rows.
Status AssignPgText(const SqlDest& dest, const char* text, size_t len, bool bytea, int column,
                    std::string_view name);
}  // namespace detail

}  // namespace velnor::store
