// Move-only RAII wrappers over sqlite3: a connection, a prepared statement and a transaction.
// Every statement takes its values through ? parameters; there is no string-built SQL.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace velmora::backend::db {

class DbError : public std::runtime_error {
 public:
  DbError(int code, const std::string& what) : std::runtime_error(what), code_(code) {}
  int code() const { return code_; }  // extended result code
  bool isUniqueViolation() const;
  bool isConstraintViolation() const;

 private:
  int code_;
};

class Statement {
 public:
  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) noexcept = default;

  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, std::nullptr_t);
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, nullptr);
  }
  // Binds the arguments to ?1, ?2, ... in order.
  template <class... Args>
  Statement& bindAll(const Args&... args) {
    int i = 0;
    (bind(++i, args), ...);
    return *this;
  }

  // Advances; true when a row is available.
  bool step();
  // Runs a statement that returns no rows.
  void run();

  bool isNull(int column) const;
  std::int64_t getInt(int column) const;
  double getDouble(int column) const;
  std::string getText(int column) const;  // NULL reads as ""
  std::optional<std::string> getOptionalText(int column) const;
  std::optional<std::int64_t> getOptionalInt(int column) const;

 private:
  friend class Database;
  struct Finalizer {
    void operator()(sqlite3_stmt* s) const;
  };
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  [[noreturn]] void fail(int rc) const;

  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
};

// Told after each commit how many pages the write-ahead log holds (see Database::reportWalTo).
class WalObserver {
 public:
  virtual ~WalObserver() = default;
  virtual void walGrew(int pages) = 0;  // on the committing thread; must be quick
};

class Database {
 public:
  // Opens (creating) the file with WAL journaling, foreign keys on and a busy time-out, so
  // that connections of several threads wait for each other instead of failing.
  static Database open(const std::string& path);

  Database(Database&&) noexcept = default;
  Database& operator=(Database&&) noexcept = default;

  Statement prepare(std::string_view sql);
  // Runs one or more statements without parameters (schema steps only).
  void exec(const std::string& sql);
  std::int64_t lastInsertId() const;
  int changes() const;
  int userVersion();
  void setUserVersion(int version);

  // Commits stop checkpointing the write-ahead log themselves and report its size to
  // `observer` instead, which must outlive the connection.
  void reportWalTo(WalObserver* observer);
  // Copies the log into the database file without waiting for readers or writers (passive),
  // or waits for them and empties the log (truncate). False when the log could not be taken.
  bool checkpoint(bool truncate);

 private:
  struct Closer {
    void operator()(sqlite3* db) const;
  };
  explicit Database(sqlite3* db) : db_(db) {}
  std::unique_ptr<sqlite3, Closer> db_;
};

// BEGIN IMMEDIATE for writers (takes the write lock up front, so a read-then-write sequence
// cannot deadlock against another writer); rolls back unless commit() was called.
class Transaction {
 public:
  explicit Transaction(Database& db);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  Database& db_;
  bool open_ = true;
};

}  // namespace velmora::backend::db
