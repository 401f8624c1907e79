/*
 * Wraps SQLite's C calls so that failures come back as an Error with codes and a text. A
 * Connection opens the database and compiles Statements; a Statement is bound, stepped and then
 * read through a Row, which borrows the same sqlite3_stmt and so shows whatever row that statement
 * stands on now. Codes returned by SQLite go through error_of, while wrong use noticed here goes
 * through misuse. Transaction and Savepoint keep a plain pointer to their Connection, which must
 * neither move nor end before they finish, and they ask autocommit() whether SQLite has already
 * ended the transaction by itself.
 */
#include "core/sqlite.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>

#include "core/fs.h"
#include "core/text.h"

namespace quilm::sqlite {

// The header spells these values out because it only forward-declares the SQLite types and does
// not include sqlite3.h. A value that differs from the library's stops the build here.
static_assert(open_flags::read_only == SQLITE_OPEN_READONLY);
static_assert(open_flags::read_write == SQLITE_OPEN_READWRITE);
static_assert(open_flags::create == SQLITE_OPEN_CREATE);
static_assert(open_flags::uri == SQLITE_OPEN_URI);
static_assert(open_flags::memory == SQLITE_OPEN_MEMORY);
static_assert(open_flags::no_mutex == SQLITE_OPEN_NOMUTEX);
static_assert(open_flags::full_mutex == SQLITE_OPEN_FULLMUTEX);
static_assert(open_flags::shared_cache == SQLITE_OPEN_SHAREDCACHE);
static_assert(open_flags::private_cache == SQLITE_OPEN_PRIVATECACHE);
static_assert(open_flags::no_follow == SQLITE_OPEN_NOFOLLOW);

namespace {

// Must run before another call on `db`, since the connection remembers only its latest error. A
// null `db` is allowed and leaves `rc` as the sole source.
Error error_of(sqlite3* db, int rc) {
  Error e;
  // The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
  // 0xff gives 5, SQLITE_BUSY. Callers can therefore compare `code` with primary codes even though
  // the connection reports extended ones.
  e.code = rc & 0xff;
  e.extended_code = db ? sqlite3_extended_errcode(db) : rc;
  // sqlite3_errmsg describes the last failure on the connection; when the failing call did not
  // record one (misuse, or no handle at all) the code's own text is the better description.
  if (db && sqlite3_errcode(db) != SQLITE_OK)
    e.message = sqlite3_errmsg(db);
  else
    e.message = sqlite3_errstr(rc);
  return e;
}

// For calls refused before SQLite is asked, such as those on an empty or closed handle. They carry
// the library's own misuse code, so only the text tells the two apart.
Error misuse(std::string text) {
  Error e;
  e.code = SQLITE_MISUSE;
  e.extended_code = SQLITE_MISUSE;
  e.message = std::move(text);
  return e;
}

}  // namespace

// BUSY is a conflict with another connection, LOCKED one within the same connection or a shared
// cache. Extended variants match too, because error_of has already reduced `code` to its low byte.
bool Error::busy() const { return code == SQLITE_BUSY || code == SQLITE_LOCKED; }

// Sets the codes directly instead of going through error_of, whose mask would turn 0x10000 into 0,
// the code for success.
Error no_rows_error() {
  Error e;
  e.code = kNoRowsCode;
  e.extended_code = kNoRowsCode;
  e.message = std::string(kNoRowsText);
  return e;
}

std::string_view type_name(Type t) {
  switch (t) {
    case Type::integer:
      return "Integer";
    case Type::real:
      return "Real";
    case Type::text:
      return "Text";
    case Type::blob:
      return "Blob";
    case Type::null:
      return "Null";
  }
  // Reached only when `t` holds a value outside the enumerators.
  return "Null";
}

// ---- Row ------------------------------------------------------------------------------------

int Row::column_count() const { return sqlite3_column_count(stmt_); }

std::string Row::column_name(int i) const {
  const char* n = sqlite3_column_name(stmt_, i);
  return n ? n : "";
}

Type Row::type(int i) const {
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_INTEGER:
      return Type::integer;
    case SQLITE_FLOAT:
      return Type::real;
    case SQLITE_TEXT:
      return Type::text;
    case SQLITE_BLOB:
      return Type::blob;
    default:
      return Type::null;
  }
}

// Builds the error for a getter that refused column `i`. The index is tested first because the
// second message looks up the column's type and name, which exist only for a valid index. A NULL
// in column 2 named title, read as text, gives "invalid column type Null at index 2, name title
// (expected Text)".
Error Row::type_error(int i, std::string_view wanted) const {
  Error e;
  e.code = SQLITE_MISMATCH;
  e.extended_code = SQLITE_MISMATCH;
  if (i < 0 || i >= column_count()) {
    e.message = fmt::format("invalid column index: {}", i);
    e.code = e.extended_code = SQLITE_RANGE;
    return e;
  }
  e.message = fmt::format("invalid column type {} at index {}, name {} (expected {})", type_name(type(i)), i,
                          column_name(i), wanted);
  return e;
}

// The storage class is tested before the value is fetched: SQLite's column functions convert
// silently, so a TEXT "abc" would otherwise read as 0.
Result<std::int64_t> Row::i64(int i) const {
  if (i < 0 || i >= column_count() || type(i) != Type::integer)
    return std::unexpected(type_error(i, "Integer"));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i));
}

// INTEGER is accepted because SQLite may hand back whole numbers that way. Beyond 2^53 the
// widening rounds: 9007199254740993 reads as 9007199254740992.
Result<double> Row::f64(int i) const {
  if (i >= 0 && i < column_count()) {
    Type t = type(i);
    if (t == Type::real || t == Type::integer) return sqlite3_column_double(stmt_, i);
  }
  return std::unexpected(type_error(i, "Real"));
}

// Goes through i64, so a mismatch is reported as "expected Integer", and 2 or -1 count as true
// just as 1 does.
Result<bool> Row::boolean(int i) const {
  auto v = i64(i);
  if (!v) return std::unexpected(std::move(v).error());
  return *v != 0;
}

Result<std::string> Row::text(int i) const {
  if (i < 0 || i >= column_count() || type(i) != Type::text) return std::unexpected(type_error(i, "Text"));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  // Asked for after sqlite3_column_text, so that the count belongs to the UTF-8 form just fetched.
  // Taking the length from here also keeps text with embedded NUL bytes whole.
  int n = sqlite3_column_bytes(stmt_, i);
  std::string s(p ? p : "", p ? static_cast<size_t>(n) : 0);
  // SQLite stores text bytes without checking them, so a column of class TEXT can still hold
  // invalid UTF-8.
  if (!text::is_valid_utf8(s)) {
    Error e;
    e.code = e.extended_code = SQLITE_MISMATCH;
    e.message = fmt::format("invalid UTF-8 in column {} (index {})", column_name(i), i);
    return std::unexpected(std::move(e));
  }
  return s;
}

// TEXT is fetched through sqlite3_column_text so that the bytes are UTF-8 whatever encoding the
// database uses. An empty value comes back from SQLite as a null pointer and becomes an empty
// vector, not an error.
Result<std::vector<std::uint8_t>> Row::blob(int i) const {
  if (i < 0 || i >= column_count()) return std::unexpected(type_error(i, "Blob"));
  Type t = type(i);
  if (t != Type::blob && t != Type::text) return std::unexpected(type_error(i, "Blob"));
  const auto* p = static_cast<const std::uint8_t*>(
      t == Type::blob ? sqlite3_column_blob(stmt_, i)
                      : static_cast<const void*>(sqlite3_column_text(stmt_, i)));
  int n = sqlite3_column_bytes(stmt_, i);
  if (!p || n <= 0) return std::vector<std::uint8_t>{};
  return std::vector<std::uint8_t>(p, p + n);
}

// Follows the same steps as blob() but returns SQLite's own memory. Fetching the same column in
// another form may move that memory, so finish with the view first.
Result<std::string_view> Row::blob_view(int i) const {
  if (i < 0 || i >= column_count()) return std::unexpected(type_error(i, "Blob"));
  Type t = type(i);
  if (t != Type::blob && t != Type::text) return std::unexpected(type_error(i, "Blob"));
  const auto* p =
      static_cast<const char*>(t == Type::blob ? sqlite3_column_blob(stmt_, i)
                                               : static_cast<const void*>(sqlite3_column_text(stmt_, i)));
  int n = sqlite3_column_bytes(stmt_, i);
  if (!p || n <= 0) return std::string_view();
  return std::string_view(p, static_cast<std::size_t>(n));
}

// These go through get<>, which turns NULL into an empty optional and sends other values to the
// strict getter; a TEXT read with opt_i64 is still an error.
Result<std::optional<std::int64_t>> Row::opt_i64(int i) const { return get<std::optional<std::int64_t>>(i); }
Result<std::optional<double>> Row::opt_f64(int i) const { return get<std::optional<double>>(i); }
Result<std::optional<std::string>> Row::opt_text(int i) const { return get<std::optional<std::string>>(i); }

// Takes the column as it is stored. Unlike text(), it does not check TEXT for valid UTF-8, so the
// string may hold arbitrary bytes.
Value Row::value(int i) const {
  switch (type(i)) {
    case Type::integer:
      return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i));
    case Type::real:
      return sqlite3_column_double(stmt_, i);
    case Type::text: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
      return std::string(p ? p : "", p ? static_cast<size_t>(sqlite3_column_bytes(stmt_, i)) : 0);
    }
    case Type::blob: {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, i));
      int n = sqlite3_column_bytes(stmt_, i);
      if (!p || n <= 0) return std::vector<std::uint8_t>{};
      return std::vector<std::uint8_t>(p, p + n);
    }
    case Type::null:
      break;
  }
  return nullptr;
}

// ---- Statement ------------------------------------------------------------------------------

void FinalizeStatement::operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }

// Supplies the whole body of a bind function, including its returns. `call` is expanded after the
// null check, so SQLite never sees an empty statement. SQLite itself refuses an index out of
// range, and also a bind on a statement that has been stepped but not yet reset.
#define QUILM_SQLITE_BIND(call)                                                                  \
  do {                                                                                           \
    if (!stmt_) return std::unexpected(misuse("bind on an empty statement"));                    \
    int rc_ = (call);                                                                            \
    if (rc_ != SQLITE_OK) return std::unexpected(error_of(sqlite3_db_handle(stmt_.get()), rc_)); \
    return {};                                                                                   \
  } while (0)

Result<void> Statement::bind(int index, std::nullptr_t) {
  QUILM_SQLITE_BIND(sqlite3_bind_null(stmt_.get(), index));
}

Result<void> Statement::bind(int index, std::int64_t v) {
  QUILM_SQLITE_BIND(sqlite3_bind_int64(stmt_.get(), index, static_cast<sqlite3_int64>(v)));
}

Result<void> Statement::bind(int index, double v) {
  QUILM_SQLITE_BIND(sqlite3_bind_double(stmt_.get(), index, v));
}

Result<void> Statement::bind(int index, std::string_view v) {
  // A non-null pointer even for "": a null pointer would bind NULL instead of the empty text.
  QUILM_SQLITE_BIND(sqlite3_bind_text64(stmt_.get(), index, v.empty() ? "" : v.data(), v.size(),
                                        SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void> Statement::bind_view(int index, std::string_view v) {
  // SQLITE_STATIC makes SQLite keep the caller's pointer, where bind() uses SQLITE_TRANSIENT to
  // have the bytes copied at once.
  QUILM_SQLITE_BIND(sqlite3_bind_text64(stmt_.get(), index, v.empty() ? "" : v.data(), v.size(),
                                        SQLITE_STATIC, SQLITE_UTF8));
}

Result<void> Statement::bind(int index, Blob v) {
  // An empty span may have a null data pointer, which SQLite would bind as NULL. The address of
  // this byte stands in, and with size 0 the byte is never read.
  static const std::uint8_t empty = 0;
  QUILM_SQLITE_BIND(sqlite3_bind_blob64(stmt_.get(), index, v.bytes.empty() ? &empty : v.bytes.data(),
                                        v.bytes.size(), SQLITE_TRANSIENT));
}

Result<void> Statement::bind_pointer(int index, void* p, const char* type) {
  // The null destructor leaves ownership of `p` with the caller. SQLite does not copy `type`
  // either, so pass a string literal; SQL that looks at the parameter sees NULL.
  QUILM_SQLITE_BIND(sqlite3_bind_pointer(stmt_.get(), index, p, type, nullptr));
}

#undef QUILM_SQLITE_BIND

Result<void> Statement::bind(int index, const Value& v) {
  return std::visit(
      [&](const auto& x) -> Result<void> {
        using T = std::decay_t<decltype(x)>;
        // No overload takes a byte vector directly. Without this branch the vector would convert
        // back to a Value and this function would call itself without end.
        if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>)
          return bind(index, Blob{x});
        else
          return bind(index, x);
      },
      v);
}

int Statement::parameter_count() const { return stmt_ ? sqlite3_bind_parameter_count(stmt_.get()) : 0; }

int Statement::parameter_index(const char* name) const {
  return stmt_ ? sqlite3_bind_parameter_index(stmt_.get(), name) : 0;
}

// The error is collected before the reset. Bindings survive that reset, so a retry needs only
// another step(), which starts again from the first row.
Result<bool> Statement::step() {
  if (!stmt_) return std::unexpected(misuse("step on an empty statement"));
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error e = error_of(sqlite3_db_handle(stmt_.get()), rc);
  // Leave the statement ready for another try (a busy step may well succeed later).
  sqlite3_reset(stmt_.get());
  return std::unexpected(std::move(e));
}

Result<void> Statement::run() {
  for (;;) {
    auto more = step();
    if (!more) return std::unexpected(std::move(more).error());
    if (!*more) break;
  }
  // Ends the statement's hold on the database, so that a finished statement does not keep a read
  // open. The error path above needs no reset because step() has already done it.
  reset();
  return {};
}

void Statement::reset() {
  if (stmt_) sqlite3_reset(stmt_.get());
}

void Statement::clear_bindings() {
  if (stmt_) sqlite3_clear_bindings(stmt_.get());
}

std::string Statement::sql() const {
  const char* s = stmt_ ? sqlite3_sql(stmt_.get()) : nullptr;
  return s ? s : "";
}

// ---- Transaction ----------------------------------------------------------------------------

Transaction::~Transaction() {
  // A destructor has nobody to report to, so the result is dropped; call rollback() directly to
  // see a failure.
  if (conn_) (void)rollback();
}

Result<void> Transaction::commit() {
  if (!conn_) return std::unexpected(misuse("transaction already finished"));
  // On failure (a busy commit) the transaction stays open, so the guard still rolls it back.
  auto r = conn_->exec("COMMIT");
  // When COMMIT fails yet autocommit is back on, SQLite has ended the transaction itself. The
  // guard lets go then, or it could later roll back a different transaction begun on the same
  // connection.
  if (r || conn_->autocommit()) conn_ = nullptr;
  return r;
}

Result<void> Transaction::rollback() {
  if (!conn_) return std::unexpected(misuse("transaction already finished"));
  // Cleared before ROLLBACK runs, so the guard is finished whatever the outcome and the destructor
  // does not try again.
  Connection* c = std::exchange(conn_, nullptr);
  // SQLite may already have rolled back on its own (after some errors); then there is nothing left.
  if (c->autocommit()) return {};
  return c->exec("ROLLBACK");
}

Savepoint::~Savepoint() {
  if (conn_) (void)rollback();
}

Result<void> Savepoint::release() {
  if (!conn_) return std::unexpected(misuse("savepoint already finished"));
  auto r = conn_->exec("RELEASE \"" + name_ + "\"");
  // A failed RELEASE keeps the guard active. The outermost savepoint commits on release when no
  // transaction surrounds it, so this can fail as busy and may be tried again.
  if (r) conn_ = nullptr;
  return r;
}

Result<void> Savepoint::rollback() {
  if (!conn_) return std::unexpected(misuse("savepoint already finished"));
  Connection* c = std::exchange(conn_, nullptr);
  // After some errors SQLite has already rolled back the whole transaction; then nothing is left.
  if (c->autocommit()) return {};
  // ROLLBACK TO undoes the changes but leaves the savepoint on SQLite's stack; the RELEASE after
  // it takes it off. If both fail, the first error is the one returned.
  auto r = c->exec("ROLLBACK TO \"" + name_ + "\"");
  auto rel = c->exec("RELEASE \"" + name_ + "\"");
  if (!r) return r;
  return rel;
}

// ---- BlobReader -----------------------------------------------------------------------------

void CloseBlob::operator()(sqlite3_blob* b) const { sqlite3_blob_close(b); }

Result<void> BlobReader::reopen(std::int64_t rowid) {
  if (!blob_) return std::unexpected(misuse("reopen of a closed blob"));
  const int rc = sqlite3_blob_reopen(blob_.get(), rowid);
  if (rc == SQLITE_OK) return {};
  // SQLite has given the handle up: only closing it is left.
  blob_.reset();
  // The reader holds no connection, so the text is the general one for the code.
  return std::unexpected(error_of(nullptr, rc));
}

std::size_t BlobReader::size() const {
  return blob_ ? static_cast<std::size_t>(std::max(0, sqlite3_blob_bytes(blob_.get()))) : 0;
}

Result<void> BlobReader::read(void* into, std::size_t n, std::size_t offset) const {
  if (!blob_) return std::unexpected(misuse("read of a closed blob"));
  // Written as a subtraction because `offset + n` could wrap round. With a size of 10 and n of 4,
  // offset 6 passes and 7 is refused; the first test keeps `size() - n` from going below zero.
  // Both values are then bounded by a size that came from an int, so the casts below lose nothing.
  if (n > size() || offset > size() - n) return std::unexpected(misuse("read past the end of a blob"));
  const int rc = sqlite3_blob_read(blob_.get(), into, static_cast<int>(n), static_cast<int>(offset));
  if (rc != SQLITE_OK) return std::unexpected(error_of(nullptr, rc));
  return {};
}

// ---- Connection -----------------------------------------------------------------------------

void CloseConnection::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

Result<Connection> Connection::open(const std::string& path, int flags) {
  // SQLite opens its file without O_NONBLOCK: a FIFO at the path (an agent's database is outside
  // our hands) would hold the caller until something writes to it. What stands there is checked
  // through the placed-file open first; a missing file is left to SQLite, which creates it or not.
  if (!path.empty() && path != ":memory:" && !(flags & (open_flags::memory | open_flags::uri))) {
    auto placed = fs::open_placed(path);
    // Other failures fall through on purpose: SQLite meets the same obstacle and reports it with
    // its own code.
    if (!placed && placed.error().kind == fs::PathError::Kind::not_regular)
      return std::unexpected(
          Error{SQLITE_CANTOPEN, SQLITE_CANTOPEN, "unable to open database file: " + placed.error().text});
    // SQLite would create a new file 0644 less the umask, and its -wal and -shm files take the
    // database's mode: under the private root the file is made 0600 first.
    if (!placed && placed.error().kind == fs::PathError::Kind::not_found && (flags & open_flags::create) &&
        fs::is_private_path(path)) {
      // O_EXCL makes this step act only on a file it creates itself. The fchmod sets exactly 0600
      // whatever the umask took away. If creation fails, sqlite3_open_v2 below decides what
      // happens.
      if (auto made = fs::open_nofollow(path, O_RDWR | O_CREAT | O_EXCL, 0600)) ::fchmod(made->get(), 0600);
    }
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error e = error_of(db, rc);
    // SQLite usually returns a handle even when opening fails. It holds the error text, so it is
    // closed only after error_of has read it.
    if (db) sqlite3_close_v2(db);
    return std::unexpected(std::move(e));
  }
  // From here on result codes carry their extended part, which error_of relies on for the codes of
  // later failures.
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Result<void> Connection::exec(std::string_view sql) {
  if (!db_) return std::unexpected(misuse("connection is closed"));
  // sqlite3_exec needs a terminating NUL, which a string_view does not promise.
  std::string text(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return {};
  Error e = error_of(db_.get(), rc);
  // The text comes from SQLite's allocator and must go back through sqlite3_free. Statements of
  // the batch that ran before the failing one keep their effect unless a surrounding transaction
  // is rolled back.
  if (msg) {
    e.message = msg;
    sqlite3_free(msg);
  }
  return std::unexpected(std::move(e));
}

Result<Statement> Connection::prepare(std::string_view sql) {
  if (!db_) return std::unexpected(misuse("connection is closed"));
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  if (sql.size() > static_cast<size_t>(INT_MAX)) return std::unexpected(misuse("statement text too long"));
  int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &st, &tail);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_.get(), rc));
  // Takes ownership at once, so the refusals below finalise the statement. `st` is null with
  // SQLITE_OK when the text is only white space or comments.
  Statement out(st);
  if (!st) return std::unexpected(misuse("statement text holds no statement"));
  // A second statement would be silently ignored by sqlite3_prepare; refuse it instead, so a
  // statement text can never carry more than the one statement its caller binds.
  if (tail && tail < sql.data() + sql.size()) {
    sqlite3_stmt* rest = nullptr;
    std::string_view more(tail, static_cast<size_t>(sql.data() + sql.size() - tail));
    // Compiles the remainder merely to see whether it holds anything. After "SELECT 1; -- note" it
    // yields no statement and the text is accepted; after "SELECT 1; SELECT 2" it yields one and
    // the text is refused, as is a remainder that does not compile.
    int rc2 = sqlite3_prepare_v2(db_.get(), more.data(), static_cast<int>(more.size()), &rest, nullptr);
    if (rest) sqlite3_finalize(rest);
    if (rc2 != SQLITE_OK || rest) return std::unexpected(misuse("multiple statements in one prepare"));
  }
  return out;
}

Result<BlobReader> Connection::read_blob(const std::string& table, const std::string& column,
                                         std::int64_t rowid) {
  if (!db_) return std::unexpected(misuse("connection is closed"));
  sqlite3_blob* blob = nullptr;
  // The 0 opens the value read-only. Changing the row afterwards expires the handle, and later
  // reads from it fail.
  const int rc = sqlite3_blob_open(db_.get(), "main", table.c_str(), column.c_str(), rowid, 0, &blob);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_.get(), rc));
  return BlobReader(blob);
}

Result<void> Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
  if (!db_) return std::unexpected(misuse("connection is closed"));
  auto ms = timeout.count();
  // Clamped to the int SQLite takes: -5 ms becomes 0, which turns waiting off, and values above
  // INT_MAX become INT_MAX.
  int rc = sqlite3_busy_timeout(db_.get(), ms > INT_MAX ? INT_MAX : static_cast<int>(ms < 0 ? 0 : ms));
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_.get(), rc));
  return {};
}

// Deferred takes no lock until the first read or write, while immediate claims the write lock
// here, so a busy database shows up now and not halfway through. SQLite refuses BEGIN inside an
// open transaction; use savepoint() to nest.
Result<Transaction> Connection::transaction(Transaction::Kind kind) {
  const char* sql = "BEGIN DEFERRED";
  if (kind == Transaction::Kind::immediate) sql = "BEGIN IMMEDIATE";
  if (kind == Transaction::Kind::exclusive) sql = "BEGIN EXCLUSIVE";
  if (auto r = exec(sql); !r) return std::unexpected(std::move(r).error());
  return Transaction(this);
}

// The name is put between double quotes without escaping, so only characters that cannot end the
// quotes are let through: "step_1" passes, "a-b" and "" do not. Finish inner savepoints before
// outer ones, because releasing an outer one removes those inside it.
Result<Savepoint> Connection::savepoint(std::string_view name) {
  bool ok = !name.empty();
  for (char ch : name)
    ok =
        ok && ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_');
  if (!ok) return std::unexpected(misuse("savepoint name must be an identifier"));
  std::string n(name);
  if (auto r = exec("SAVEPOINT \"" + n + "\""); !r) return std::unexpected(std::move(r).error());
  return Savepoint(this, std::move(n));
}

// Counts rows of the latest INSERT, UPDATE or DELETE, without those changed by triggers. Other
// statements leave the earlier figure standing.
std::int64_t Connection::changes() const { return db_ ? sqlite3_changes64(db_.get()) : 0; }

std::int64_t Connection::last_insert_rowid() const { return db_ ? sqlite3_last_insert_rowid(db_.get()) : 0; }

// True when no transaction is open. A closed connection answers false, so false alone does not
// prove that a transaction is running.
bool Connection::autocommit() const { return db_ && sqlite3_get_autocommit(db_.get()) != 0; }

Error Connection::last_error() const {
  if (!db_) return misuse("connection is closed");
  return error_of(db_.get(), sqlite3_errcode(db_.get()));
}

}  // namespace quilm::sqlite
