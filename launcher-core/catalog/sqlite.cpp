/*
 * Opens SQLite databases, lends out prepared statements and wraps transactions, turning every
 * failed SQLite call it reports into the same error. A statement taken from the cache is removed
 * from it while lent, then bound, stepped and read, and its destructor hands it back through the
 * state shared with the connection. That state lives on the heap, so a connection may move while
 * statements are out, but it must outlive them. A transaction points at the connection object
 * itself, so that object has to stay in place until the commit or rollback.
 */
#include "catalog/sqlite.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace launcher::sqlite {

namespace {

std::unexpected<LauncherError> database_failure() { return std::unexpected(LauncherError::from_sqlite_error()); }

}  // namespace

// Statements waiting for reuse, the most recently returned last.
struct Connection::State {
  sqlite3* db = nullptr;
  // Zero turns caching off: each returned statement is finalized at once.
  std::size_t cache_capacity = 0;
  std::vector<std::pair<std::string, sqlite3_stmt*>> cache;

  void give_back(std::string sql, sqlite3_stmt* handle);

  // Cached statements are finalized first, because sqlite3_close_v2 keeps the database open for as
  // long as a statement on it remains. A null handle is accepted by the close.
  ~State() {
    for (auto& entry : cache) sqlite3_finalize(entry.second);
    sqlite3_close_v2(db);
  }
};

Connection::Connection(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here, where State is a complete type; the header only declares it, and unique_ptr
// needs the full type to delete it.
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

Result<Connection> Connection::open(const std::filesystem::path& file, const OpenOptions& options) {
  // An absolute name never starts with "file:", so the URI flag cannot turn a plain path into a URI
  // with parameters of its own.
  std::error_code error;
  const auto absolute = file.empty() ? file : std::filesystem::absolute(file, error);
  const std::string& name = absolute.native();
  // The name is passed on as a C string, so an embedded NUL would silently cut it short and open
  // another file.
  if (error || name.empty() || name.find('\0') != std::string::npos) return database_failure();

  // SQLite would make a new database as the umask allows, and its -wal and -shm files with the same
  // mode: a new database starts as an empty file that only the user can read.
  if (const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); fd >= 0) {
    ::close(fd);
  }

  auto state = std::make_unique<State>();
  state->cache_capacity = options.statement_cache;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  // A failed open may still hand out a handle, which State closes.
  if (sqlite3_open_v2(name.c_str(), &state->db, flags, nullptr) != SQLITE_OK) return database_failure();
  if (sqlite3_busy_timeout(state->db, options.busy_timeout_ms) != SQLITE_OK) return database_failure();
  Connection connection(std::move(state));
  // SQLite keeps this setting per connection, so it has to be repeated on each open. A failure
  // here closes the database through the connection's destructor.
  if (!connection.execute("PRAGMA foreign_keys=1")) return database_failure();
  return connection;
}

Result<void> Connection::execute(const char* sql) {
  if (sqlite3_exec(state_->db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return database_failure();
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  auto& cache = state_->cache;
  // Searched from the back, so among several entries with the same text the most recently returned
  // one is lent first.
  const auto found = std::find_if(cache.rbegin(), cache.rend(), [&](const auto& entry) { return entry.first == sql; });
  if (found != cache.rend()) {
    sqlite3_stmt* handle = found->second;
    std::string text = std::move(found->first);
    // A reverse iterator's base lies one element further on, hence the extra step: with three
    // entries and a match on the last, found.base() is the end, while next(found).base() is index
    // 2, the match itself.
    cache.erase(std::next(found).base());
    return Statement(*this, handle, std::move(text));
  }
  sqlite3_stmt* handle = nullptr;
  // Only the first statement in the text is compiled. Text that is empty or just a comment
  // succeeds with a null handle, which is treated as a failure here.
  if (sqlite3_prepare_v3(state_->db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &handle,
                         nullptr) != SQLITE_OK ||
      handle == nullptr) {
    sqlite3_finalize(handle);
    return database_failure();
  }
  return Statement(*this, handle, std::string(sql));
}

void Connection::State::give_back(std::string sql, sqlite3_stmt* handle) {
  // The result is ignored because a reset repeats the error of the last step. Resetting does not
  // clear the bindings, so they are cleared separately, or the next borrower would inherit old
  // values.
  sqlite3_reset(handle);
  sqlite3_clear_bindings(handle);
  if (cache_capacity == 0) {
    sqlite3_finalize(handle);
    return;
  }
  // The front entry is the one returned longest ago. With a capacity of 16 and 16 entries waiting,
  // the next return finalizes index 0 and takes the last place.
  if (cache.size() == cache_capacity) {
    sqlite3_finalize(cache.front().second);
    cache.erase(cache.begin());
  }
  cache.emplace_back(std::move(sql), handle);
}

std::int64_t Connection::changes() const { return sqlite3_changes64(state_->db); }
bool Connection::in_transaction() const { return sqlite3_get_autocommit(state_->db) == 0; }
sqlite3* Connection::handle() const { return state_->db; }

Statement::Statement(Connection& owner, sqlite3_stmt* handle, std::string sql)
    : owner_(owner.state_.get()), handle_(handle), sql_(std::move(sql)) {}

Statement::Statement(Statement&& other) noexcept
    : owner_(other.owner_),
      handle_(std::exchange(other.handle_, nullptr)),
      sql_(std::move(other.sql_)),
      bind_failed_(other.bind_failed_) {}

Statement::~Statement() {
  if (handle_ != nullptr) owner_->give_back(std::move(sql_), handle_);
}

// An unknown name yields index 0, which SQLite refuses on binding, since positions start at 1; the
// failure then surfaces at the next step.
int Statement::index_of(const char* name) { return sqlite3_bind_parameter_index(handle_, name); }

Statement& Statement::check_bind(int status) {
  if (status != SQLITE_OK) bind_failed_ = true;
  return *this;
}

Statement& Statement::bind_integer(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(handle_, index, value));
}

Statement& Statement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go away before the
  // step.
  return check_bind(sqlite3_bind_text64(handle_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Statement& Statement::bind_null_at(int index) { return check_bind(sqlite3_bind_null(handle_, index)); }

Result<bool> Statement::step() {
  // The flag is never cleared, so after one failed bind this object refuses every step until it is
  // dropped.
  if (bind_failed_) return database_failure();
  switch (sqlite3_step(handle_)) {
    case SQLITE_ROW:
      return true;
    case SQLITE_DONE:
      return false;
    default:
      return database_failure();
  }
}

Result<void> Statement::run() {
  while (true) {
    const auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
  }
  // SQLite refuses new bindings on a statement that has been stepped and not reset. Values that
  // are not bound again stay as they were.
  sqlite3_reset(handle_);
  return {};
}

bool Statement::is_null(int column) const { return sqlite3_column_type(handle_, column) == SQLITE_NULL; }

Result<std::int64_t> Statement::integer(int column) const {
  if (sqlite3_column_type(handle_, column) != SQLITE_INTEGER) return database_failure();
  return sqlite3_column_int64(handle_, column);
}

Result<std::optional<std::int64_t>> Statement::nullable_integer(int column) const {
  if (is_null(column)) return std::optional<std::int64_t>();
  return integer(column);
}

Result<double> Statement::real(int column) const {
  if (sqlite3_column_type(handle_, column) != SQLITE_FLOAT) return database_failure();
  return sqlite3_column_double(handle_, column);
}

Result<std::string_view> Statement::text(int column) const {
  if (sqlite3_column_type(handle_, column) != SQLITE_TEXT) return database_failure();
  // The text is fetched before its length, since the fetch may convert the encoding and so change
  // the byte count.
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(handle_, column));
  if (bytes == nullptr) return database_failure();  // out of memory while converting
  return std::string_view(bytes, static_cast<std::size_t>(sqlite3_column_bytes(handle_, column)));
}

Result<std::optional<std::string>> Statement::nullable_text(int column) const {
  if (is_null(column)) return std::optional<std::string>();
  const auto value = text(column);
  if (!value) return std::unexpected(value.error());
  return std::optional<std::string>(*value);
}

Result<Transaction> Transaction::begin_immediate(Connection& connection) {
  // Takes the write lock at once, so waiting for another writer happens here and not at the first
  // change; a deferred transaction takes its locks when a statement first needs them.
  if (auto begun = connection.execute("BEGIN IMMEDIATE"); !begun) return std::unexpected(begun.error());
  return Transaction(connection);
}

Result<Transaction> Transaction::begin_deferred(Connection& connection) {
  if (auto begun = connection.execute("BEGIN DEFERRED"); !begun) return std::unexpected(begun.error());
  return Transaction(connection);
}

Transaction::Transaction(Transaction&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}

Transaction::~Transaction() { roll_back(); }

void Transaction::roll_back() {
  // SQLite may already have ended the transaction, by a successful commit or by its own rollback
  // after some errors, and a ROLLBACK would then fail.
  if (connection_ != nullptr && connection_->in_transaction()) (void)connection_->execute("ROLLBACK");
  connection_ = nullptr;
}

// To be called at most once, and not on a moved-from transaction, as the connection pointer is
// null afterwards. That null also lets the caller move the connection away while the transaction
// object still exists.
Result<void> Transaction::commit() {
  auto committed = connection_->execute("COMMIT");
  roll_back();
  return committed;
}

}  // namespace launcher::sqlite
