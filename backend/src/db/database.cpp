/*
 * Wraps the sqlite3 C calls. Each failing code becomes a DbError that carries the connection's
 * extended code and message. Statement binds and reads by index, and Database opens connections
 * with WAL, foreign keys and a busy wait. Transaction brackets work in BEGIN IMMEDIATE and COMMIT
 * and rolls back in its destructor. reportWalTo and checkpoint let a Checkpointer take over WAL
 * checkpointing.
 */
#include "db/database.hpp"

#include <sqlite3.h>

namespace velmora::backend::db {

bool DbError::isUniqueViolation() const {
  return code_ == SQLITE_CONSTRAINT_UNIQUE || code_ == SQLITE_CONSTRAINT_PRIMARYKEY;
}
// Extended codes keep the primary code in the low byte, e.g. SQLITE_CONSTRAINT_UNIQUE 2067 & 0xFF
// = 19, which is SQLITE_CONSTRAINT.
bool DbError::isConstraintViolation() const { return (code_ & 0xFF) == SQLITE_CONSTRAINT; }

void Statement::Finalizer::operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }

void Statement::fail(int rc) const {
  throw DbError(sqlite3_extended_errcode(db_), std::string("sqlite: ") + sqlite3_errstr(rc) + ": " +
                                                   sqlite3_errmsg(db_));
}

Statement& Statement::bind(int index, std::int64_t value) {
  if (int rc = sqlite3_bind_int64(stmt_.get(), index, value); rc != SQLITE_OK) fail(rc);
  return *this;
}
Statement& Statement::bind(int index, double value) {
  if (int rc = sqlite3_bind_double(stmt_.get(), index, value); rc != SQLITE_OK) fail(rc);
  return *this;
}
Statement& Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the viewed string may end before the statement
  // runs.
  if (int rc = sqlite3_bind_text64(stmt_.get(), index, value.data(), value.size(), SQLITE_TRANSIENT,
                                   SQLITE_UTF8);
      rc != SQLITE_OK)
    fail(rc);
  return *this;
}
Statement& Statement::bind(int index, std::nullptr_t) {
  if (int rc = sqlite3_bind_null(stmt_.get(), index); rc != SQLITE_OK) fail(rc);
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // fail() never returns, so no value is needed after it.
  fail(rc);
}

void Statement::run() {
  while (step()) {
  }
}

bool Statement::isNull(int column) const {
  return sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL;
}
std::int64_t Statement::getInt(int column) const { return sqlite3_column_int64(stmt_.get(), column); }
double Statement::getDouble(int column) const { return sqlite3_column_double(stmt_.get(), column); }
std::string Statement::getText(int column) const {
  auto p = sqlite3_column_text(stmt_.get(), column);
  if (!p) return {};
  // The byte count keeps embedded NUL bytes; it is read after the text call, which fixes the
  // text's encoding first.
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), column)));
}
std::optional<std::string> Statement::getOptionalText(int column) const {
  if (isNull(column)) return std::nullopt;
  return getText(column);
}
std::optional<std::int64_t> Statement::getOptionalInt(int column) const {
  if (isNull(column)) return std::nullopt;
  return getInt(column);
}

void Database::Closer::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

Database Database::open(const std::string& path) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // Even a failed open may allocate a handle, and that handle must still be closed.
  Database db(raw);  // owns the handle even when opening failed
  if (rc != SQLITE_OK)
    throw DbError(rc, std::string("sqlite: cannot open ") + path + ": " +
                          (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  // Needed so DbError codes, and the comparisons in isUniqueViolation, see extended rather than
  // primary codes.
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, 10000);
  // Foreign key enforcement is per connection, so every opened connection sets it; the schema's ON
  // DELETE CASCADE rules depend on it.
  db.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;");
  return db;
}

Statement Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  // Wrapped before the check so fail() can read the connection's message; on error the statement
  // pointer is null.
  Statement s(db_.get(), stmt);
  if (rc != SQLITE_OK) s.fail(rc);
  return s;
}

void Database::exec(const std::string& sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string message = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw DbError(sqlite3_extended_errcode(db_.get()), "sqlite: " + message);
  }
}

std::int64_t Database::lastInsertId() const { return sqlite3_last_insert_rowid(db_.get()); }
int Database::changes() const { return sqlite3_changes(db_.get()); }

int Database::userVersion() {
  auto s = prepare("PRAGMA user_version");
  s.step();
  return static_cast<int>(s.getInt(0));
}

namespace {

int walHook(void* observer, sqlite3*, const char*, int pages) {
  static_cast<WalObserver*>(observer)->walGrew(pages);
  // Registering this hook replaces SQLite's own automatic checkpoint on the connection.
  return SQLITE_OK;
}

}  // namespace

void Database::reportWalTo(WalObserver* observer) { sqlite3_wal_hook(db_.get(), walHook, observer); }

bool Database::checkpoint(bool truncate) {
  int rc = sqlite3_wal_checkpoint_v2(db_.get(), nullptr,
                                     truncate ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                     nullptr);
  // Any other code, such as SQLITE_BUSY, gives false rather than an exception.
  return rc == SQLITE_OK;
}

void Database::setUserVersion(int version) {
  // PRAGMA takes no parameters; the value is an int formatted here, never outside text.
  exec("PRAGMA user_version = " + std::to_string(version));
}

Transaction::Transaction(Database& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
  // open_ is cleared only after COMMIT succeeds, so a failed COMMIT also ends in ROLLBACK here.
  if (open_) {
    try {
      // Errors are swallowed because a destructor that throws during unwinding would terminate the
      // program.
      db_.exec("ROLLBACK");
    } catch (...) {
    }
  }
}

void Transaction::commit() {
  db_.exec("COMMIT");
  open_ = false;
}

}  // namespace velmora::backend::db
