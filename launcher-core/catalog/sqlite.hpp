#pragma once
// A small owner of the SQLite C API: one connection, its cache of prepared statements, and
// transactions that roll back when they are left without a commit. Every SQLite failure becomes
// "DATABASE_ERROR" and nothing of the cause is kept.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace launcher::sqlite {

class Statement;

struct OpenOptions {
  std::size_t statement_cache = 16;
  int busy_timeout_ms = 5000;
};

class Connection {
 public:
  // Opens read-write, creating a missing file; URI file names are understood. The connection has no
  // mutex of its own: one thread at a time uses it. Foreign keys are enforced.
  static Result<Connection> open(const std::filesystem::path& file, const OpenOptions& options = {});

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // One or more statements without parameters, run to their end.
  Result<void> execute(const char* sql);
  // The cached statement for this text, prepared on first use. A cached statement that is still lent
  // out is prepared again.
  Result<Statement> prepare(std::string_view sql);

  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  bool in_transaction() const;

  sqlite3* handle() const;

 private:
  friend class Statement;
  struct State;
  explicit Connection(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

// A prepared statement lent by its connection's cache; dropping it resets it and gives it back.
// It must not outlive its connection.
//
// Binding never fails on the spot: the first failure is kept and returned by the next step, so a
// statement can be bound in one expression: `stmt.bind(1, id).bind(2, flag).run()`.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Parameters by position (from 1) or by name (":name"); an unknown name is a failure. Values are
  // integers (an unsigned one beyond the signed 64-bit range is a failure), booleans as 0 or 1, texts,
  // std::nullopt, or an optional of these (none binds NULL).
  template <class Key, class T>
  Statement& bind(Key key, const T& value) {
    const int index = index_of(key);
    if constexpr (std::is_same_v<T, std::nullopt_t>) {
      return bind_null_at(index);
    } else if constexpr (is_optional<T>::value) {
      return value ? bind(index, *value) : bind_null_at(index);
    } else if constexpr (std::is_same_v<T, bool>) {
      return bind_integer(index, value ? 1 : 0);
    } else if constexpr (std::is_integral_v<T>) {
      if (!std::in_range<std::int64_t>(value)) return fail_bind();
      return bind_integer(index, static_cast<std::int64_t>(value));
    } else {
      return bind_text(index, std::string_view(value));
    }
  }

  // Moves to the next row: true on a row, false when the statement is done.
  Result<bool> step();
  // Runs a statement that returns no row to its end, then makes it ready to run again with new values.
  Result<void> run();

  // Column readers of the current row. A column whose stored type is not the one asked for is a
  // read failure, never a silent conversion.
  Result<std::int64_t> integer(int column) const;
  Result<std::optional<std::int64_t>> nullable_integer(int column) const;
  Result<double> real(int column) const;
  // The view lives until the next step.
  Result<std::string_view> text(int column) const;
  Result<std::optional<std::string>> nullable_text(int column) const;

 private:
  friend class Connection;
  Statement(Connection& owner, sqlite3_stmt* handle, std::string sql);

  int index_of(int position) const { return position; }
  int index_of(const char* name);
  Statement& bind_integer(int index, std::int64_t value);
  Statement& bind_text(int index, std::string_view value);
  Statement& bind_null_at(int index);
  Statement& check_bind(int status);
  Statement& fail_bind() {
    bind_failed_ = true;
    return *this;
  }
  template <class T>
  struct is_optional : std::false_type {};
  template <class T>
  struct is_optional<std::optional<T>> : std::true_type {};
  bool is_null(int column) const;

  Connection::State* owner_;  // stays put when the connection object moves
  sqlite3_stmt* handle_;
  std::string sql_;
  bool bind_failed_ = false;
};

// A transaction on one connection. Leaving it without commit rolls it back (the rollback's own failure
// is ignored: the point is to leave the connection outside any transaction).
class Transaction {
 public:
  static Result<Transaction> begin_immediate(Connection& connection);
  static Result<Transaction> begin_deferred(Connection& connection);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  // A failed commit that leaves the connection inside the transaction is rolled back.
  Result<void> commit();

 private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  void roll_back();

  Connection* connection_;
};

}  // namespace launcher::sqlite
