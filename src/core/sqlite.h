// A thin RAII layer over SQLite: connections, prepared statements, typed binding and column reads,
// row mapping and transaction guards.
//
// Every fallible call answers `sqlite::Result<T>`, whose error carries SQLite's result codes and the
// text of sqlite3_errmsg at the moment of the failure. `Error` converts to std::string, so QTRY of a
// `sqlite::Result` inside a function that returns `quilm::Result` passes the text on unchanged.
//
// Neither connections nor statements lock: a connection opened with `open_flags::no_mutex` must be
// used by one thread at a time, which the owner guarantees with its own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_blob;

namespace quilm::sqlite {

// Result code of the "no rows" error that the single-row helpers answer when a query yields nothing.
// It lies outside SQLite's own code range, so it never collides with a library error.
inline constexpr int kNoRowsCode = 0x10000;
inline constexpr std::string_view kNoRowsText = "Query returned no rows";

struct Error {
  int code = 0;           // primary result code (SQLITE_BUSY, SQLITE_READONLY, ...) or kNoRowsCode
  int extended_code = 0;  // extended result code, or `code` when there is none
  std::string message;    // sqlite3_errmsg text, or a text of this layer for misuse and type errors

  bool no_rows() const { return code == kNoRowsCode; }
  bool busy() const;
  operator std::string() const { return message; }  // NOLINT: lets QTRY pass the text on
};

template <class T = void>
using Result = std::expected<T, Error>;

Error no_rows_error();

// Turns the "no rows" error into an absent value; every other error passes through.
template <class T>
Result<std::optional<T>> optional(Result<T> r) {
  if (r) return std::optional<T>(std::move(*r));
  if (r.error().no_rows()) return std::optional<T>();
  return std::unexpected(std::move(r).error());
}

// Flags of `Connection::open` (the values of SQLITE_OPEN_*).
namespace open_flags {
inline constexpr int read_only = 0x00000001;
inline constexpr int read_write = 0x00000002;
inline constexpr int create = 0x00000004;
inline constexpr int uri = 0x00000040;
inline constexpr int memory = 0x00000080;
inline constexpr int no_mutex = 0x00008000;
inline constexpr int full_mutex = 0x00010000;
inline constexpr int shared_cache = 0x00020000;
inline constexpr int private_cache = 0x00040000;
inline constexpr int no_follow = 0x01000000;
}  // namespace open_flags

// The storage class of a column value.
enum class Type { integer, real, text, blob, null };
std::string_view type_name(Type t);

// A blob parameter or column value.
struct Blob {
  std::span<const std::uint8_t> bytes;
};

// A column value of any storage class.
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string, std::vector<std::uint8_t>>;

class Statement;

// The current row of a stepped statement. Getters check the storage class: reading an INTEGER as
// text, or NULL as a non-optional value, is an error naming the column rather than a silent
// conversion, so a corrupt or foreign row shows up as what it is.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

  int column_count() const;
  std::string column_name(int i) const;
  Type type(int i) const;

  Result<std::int64_t> i64(int i) const;
  Result<double> f64(int i) const;                      // REAL, or INTEGER widened
  Result<bool> boolean(int i) const;                    // INTEGER, non-zero is true
  Result<std::string> text(int i) const;                // TEXT holding valid UTF-8
  Result<std::vector<std::uint8_t>> blob(int i) const;  // BLOB or TEXT bytes
  // The same bytes in place, valid until the statement steps, resets or ends.
  Result<std::string_view> blob_view(int i) const;
  Result<std::optional<std::int64_t>> opt_i64(int i) const;
  Result<std::optional<double>> opt_f64(int i) const;
  Result<std::optional<std::string>> opt_text(int i) const;
  Value value(int i) const;

  // get<T>(i) for T among int64_t, int, double, bool, std::string, std::vector<uint8_t>, Value and
  // std::optional of the first six.
  template <class T>
  Result<T> get(int i) const;

 private:
  Error type_error(int i, std::string_view wanted) const;
  sqlite3_stmt* stmt_;
};

// What the owning handles below free their SQLite objects with.
struct FinalizeStatement {
  void operator()(sqlite3_stmt* s) const;
};
struct CloseConnection {
  void operator()(sqlite3* db) const;
};
struct CloseBlob {
  void operator()(sqlite3_blob* b) const;
};

// Move-only: the statement is finalised with its last owner.
class Statement {
 public:
  Statement() = default;

  // Binding by 1-based position (?1, ?2, ...). Text and blobs are copied by SQLite.
  Result<void> bind(int index, std::nullptr_t);
  Result<void> bind(int index, std::int64_t v);
  Result<void> bind(int index, int v) { return bind(index, static_cast<std::int64_t>(v)); }
  Result<void> bind(int index, bool v) { return bind(index, static_cast<std::int64_t>(v ? 1 : 0)); }
  Result<void> bind(int index, double v);
  Result<void> bind(int index, std::string_view v);
  Result<void> bind(int index, const std::string& v) { return bind(index, std::string_view(v)); }
  Result<void> bind(int index, const char* v) { return bind(index, std::string_view(v)); }
  Result<void> bind(int index, Blob v);
  Result<void> bind(int index, const Value& v);
  // Text bound without a copy: SQLite reads it where it lies, so it must stay in place and unchanged
  // until the statement is stepped to its end and reset, bound again or finalised.
  Result<void> bind_view(int index, std::string_view v);
  // A pointer of the named type for a function that asks for one (sqlite3_bind_pointer); SQLite
  // never frees it.
  Result<void> bind_pointer(int index, void* p, const char* type);
  template <class T>
  Result<void> bind(int index, const std::optional<T>& v) {
    if (!v) return bind(index, nullptr);
    return bind(index, *v);
  }
  // Binds `args` to ?1, ?2, ... in order.
  template <class... A>
  Result<void> bind_all(const A&... args) {
    int i = 0;
    Result<void> r;
    ((r ? (r = bind(++i, args), 0) : 0), ...);
    return r;
  }
  int parameter_count() const;
  // Index of a named parameter (":name", "@name", "$name"), 0 when there is none.
  int parameter_index(const char* name) const;

  // Runs one step: true when a row is ready (read it with `row()`), false when done.
  Result<bool> step();
  Row row() const { return Row(stmt_.get()); }
  // Steps to the end, ignoring rows; the statement is reset afterwards.
  Result<void> run();
  // Back to before the first step; bindings are kept.
  void reset();
  void clear_bindings();

  // Maps every row through `f` (a callable `(const Row&) -> Result<T>`); the first failure ends it.
  template <class F>
  auto map(F&& f) -> Result<std::vector<typename std::invoke_result_t<F&, const Row&>::value_type>> {
    using T = typename std::invoke_result_t<F&, const Row&>::value_type;
    std::vector<T> out;
    for (;;) {
      auto more = step();
      if (!more) return std::unexpected(std::move(more).error());
      if (!*more) break;
      auto v = f(row());
      if (!v) return std::unexpected(std::move(v).error());
      out.push_back(std::move(*v));
    }
    reset();
    return out;
  }
  // Maps the first row through `f`; no row gives the "no rows" error.
  template <class F>
  auto one(F&& f) -> std::invoke_result_t<F&, const Row&> {
    auto more = step();
    if (!more) return std::unexpected(std::move(more).error());
    if (!*more) return std::unexpected(no_rows_error());
    auto v = f(row());
    reset();
    return v;
  }

  std::string sql() const;
  sqlite3_stmt* handle() const { return stmt_.get(); }

 private:
  friend class Connection;
  explicit Statement(sqlite3_stmt* s) : stmt_(s) {}
  std::unique_ptr<sqlite3_stmt, FinalizeStatement> stmt_;
};

class Connection;

// One row's value of a blob column, open for reading in place (sqlite3_blob) and movable to another
// row of the same table and column. Closed with the object.
class BlobReader {
 public:
  BlobReader() = default;

  // Moves to row `rowid`; on failure the reader is closed (every later call fails).
  Result<void> reopen(std::int64_t rowid);
  // The value's size in bytes (0 when no row is open).
  std::size_t size() const;
  // `n` bytes from `offset` into `into`; a range past the end is an error.
  Result<void> read(void* into, std::size_t n, std::size_t offset) const;

 private:
  friend class Connection;
  explicit BlobReader(sqlite3_blob* b) : blob_(b) {}
  std::unique_ptr<sqlite3_blob, CloseBlob> blob_;
};

// A transaction that rolls back unless committed. Movable; only the last owner acts.
class Transaction {
 public:
  enum class Kind { deferred, immediate, exclusive };

  Transaction(Transaction&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  Result<void> commit();
  Result<void> rollback();
  bool active() const { return conn_ != nullptr; }

 private:
  friend class Connection;
  explicit Transaction(Connection* c) : conn_(c) {}
  Connection* conn_;
};

// A savepoint that rolls back to its start and releases unless released first. Inside an open
// transaction it nests; with none open SQLite runs it as a transaction of its own. Movable; only the
// last owner acts.
class Savepoint {
 public:
  Savepoint(Savepoint&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)), name_(std::move(o.name_)) {}
  Savepoint& operator=(Savepoint&&) = delete;
  Savepoint(const Savepoint&) = delete;
  ~Savepoint();

  Result<void> release();
  Result<void> rollback();  // back to the start, then released
  bool active() const { return conn_ != nullptr; }

 private:
  friend class Connection;
  Savepoint(Connection* c, std::string name) : conn_(c), name_(std::move(name)) {}
  Connection* conn_;
  std::string name_;
};

// Move-only: the database is closed with its last owner.
class Connection {
 public:
  Connection() = default;

  // Opens `path` (a file name, ":memory:", or a "file:" URI when `flags` holds open_flags::uri).
  // On failure the half-opened handle is closed and the error carries SQLite's text.
  static Result<Connection> open(const std::string& path, int flags = open_flags::read_write |
                                                                      open_flags::create | open_flags::uri |
                                                                      open_flags::no_mutex);

  bool is_open() const { return db_ != nullptr; }

  // Runs a batch of statements with no parameters (schema, pragmas).
  Result<void> exec(std::string_view sql);
  // Compiles exactly one statement; text after it other than white space and comments is an error.
  Result<Statement> prepare(std::string_view sql);
  // Opens `column` of row `rowid` of `table` in the main database for reading.
  Result<BlobReader> read_blob(const std::string& table, const std::string& column, std::int64_t rowid);

  // Prepares, binds `args` to ?1, ?2, ..., runs to the end; answers the number of rows changed.
  template <class... A>
  Result<std::int64_t> execute(std::string_view sql, const A&... args) {
    auto st = prepare(sql);
    if (!st) return std::unexpected(std::move(st).error());
    if (auto b = st->bind_all(args...); !b) return std::unexpected(std::move(b).error());
    if (auto r = st->run(); !r) return std::unexpected(std::move(r).error());
    return changes();
  }
  // Prepares, binds, maps the first row through `f`; no row gives the "no rows" error.
  template <class F, class... A>
  auto query_row(std::string_view sql, F&& f, const A&... args) -> std::invoke_result_t<F&, const Row&> {
    auto st = prepare(sql);
    if (!st) return std::unexpected(std::move(st).error());
    if (auto b = st->bind_all(args...); !b) return std::unexpected(std::move(b).error());
    return st->one(f);
  }

  Result<void> set_busy_timeout(std::chrono::milliseconds timeout);
  Result<Transaction> transaction(Transaction::Kind kind = Transaction::Kind::deferred);
  // `name` is a fixed identifier of the caller (letters, digits, "_"); anything else is refused.
  Result<Savepoint> savepoint(std::string_view name);

  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;
  bool autocommit() const;
  // The error of the last failed call on this connection.
  Error last_error() const;

  sqlite3* handle() const { return db_.get(); }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  std::unique_ptr<sqlite3, CloseConnection> db_;
};

// ---- implementation of Row::get -------------------------------------------------------------

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <class T>
Result<T> Row::get(int i) const {
  if constexpr (detail::is_optional<T>::value) {
    using U = typename T::value_type;
    if (type(i) == Type::null) return T();
    auto v = get<U>(i);
    if (!v) return std::unexpected(std::move(v).error());
    return T(std::move(*v));
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return i64(i);
  } else if constexpr (std::is_same_v<T, int>) {
    auto v = i64(i);
    if (!v) return std::unexpected(std::move(v).error());
    if (*v < INT32_MIN || *v > INT32_MAX) return std::unexpected(type_error(i, "32-bit integer"));
    return static_cast<int>(*v);
  } else if constexpr (std::is_same_v<T, double>) {
    return f64(i);
  } else if constexpr (std::is_same_v<T, bool>) {
    return boolean(i);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return text(i);
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    return blob(i);
  } else if constexpr (std::is_same_v<T, Value>) {
    return value(i);
  } else {
    static_assert(sizeof(T) == 0, "unsupported column type");
  }
}

}  // namespace quilm::sqlite
