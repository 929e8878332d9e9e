// The storage layer: the schema ladder and the statement wrapper's error reporting.
#include "db/database.hpp"
#include "db/migrations.hpp"
#include "fixtures.hpp"

#include <gtest/gtest.h>

namespace velmora::test {
namespace {

using backend::db::Database;
using backend::db::DbError;
using backend::db::Migration;

// Exercises the database wrapper and the migration runner against throwaway SQLite files in a
// TempDir. tableExists queries sqlite_master so each test can see which CREATE statements took
// effect. The tests drive migrate with the real ladder and with small hand-written ones, showing
// that it records the user version step by step, rolls back a failing step as a whole and refuses
// a file whose version is ahead of every step. A last test covers constraint errors, an
// uncommitted Transaction and bound parameters.
bool tableExists(Database& db, const std::string& name) {
  auto s = db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
  s.bindAll(name);
  // The answer is whether the query yields a row, so a missing table gives false rather than an
  // error.
  return s.step();
}

TEST(SchemaLadder, FreshDatabaseReachesTheLatestVersionWithEveryTable) {
  TempDir dir;
  auto db = Database::open((dir.path() / "t.db").string());
  backend::db::migrate(db, backend::db::schemaMigrations());
  // The target is the last ladder entry's version, so a new step moves it automatically, while the
  // table list below must be extended by hand.
  EXPECT_EQ(db.userVersion(), backend::db::schemaMigrations().back().version);
  for (const char* t : {"tenants", "users", "tokens", "login_logs", "sms_codes", "captchas", "visitors",
                        "chat_sessions", "chat_messages", "quick_replies", "robot_config", "robot_faq", "ticket_categories",
                        "ticket_slas", "ticket_counters", "tickets", "ticket_logs"})
    EXPECT_TRUE(tableExists(db, t)) << t;
  // Running it again is a no-op, not a second CREATE.
  EXPECT_NO_THROW(backend::db::migrate(db, backend::db::schemaMigrations()));
}

TEST(SchemaLadder, AFailingStepLeavesThePreviousVersionWhole) {
  TempDir dir;
  auto db = Database::open((dir.path() / "t.db").string());
  // Step 2 creates b and then inserts into a table that does not exist, so its second statement
  // fails after its first has already run.
  const Migration ladder[] = {
      {1, "CREATE TABLE a (x INTEGER);"},
      {2, "CREATE TABLE b (y INTEGER); INSERT INTO nowhere VALUES (1);"},
  };
  EXPECT_THROW(backend::db::migrate(db, ladder), DbError);
  // Step 1 was committed before step 2 began, so step 2's failure leaves the version at 1.
  EXPECT_EQ(db.userVersion(), 1);
  EXPECT_TRUE(tableExists(db, "a"));
  EXPECT_FALSE(tableExists(db, "b"));  // step 2 rolled back as a whole

  // The rerun starts from version 1, so step 1 is skipped and only the corrected step 2 is
  // applied.
  const Migration fixed[] = {ladder[0], {2, "CREATE TABLE b (y INTEGER);"}};
  backend::db::migrate(db, fixed);
  EXPECT_EQ(db.userVersion(), 2);
  EXPECT_TRUE(tableExists(db, "b"));
}

TEST(SchemaLadder, RefusesADatabaseNewerThanItsSteps) {
  TempDir dir;
  auto db = Database::open((dir.path() / "t.db").string());
  // Version 7 is above every step of the one-step ladder below.
  db.setUserVersion(7);
  const Migration ladder[] = {{1, "CREATE TABLE a (x INTEGER);"}};
  EXPECT_THROW(backend::db::migrate(db, ladder), DbError);
  // The refusal comes before any step runs, so not even step 1's table appears.
  EXPECT_FALSE(tableExists(db, "a"));
}

TEST(Statements, ReportConstraintViolationsAndRollBackUncommittedWork) {
  TempDir dir;
  auto db = Database::open((dir.path() / "t.db").string());
  db.exec("CREATE TABLE u (name TEXT UNIQUE)");
  // The first "x" is stored, so the identical insert below breaks the UNIQUE constraint.
  db.prepare("INSERT INTO u (name) VALUES (?1)").bindAll("x").run();
  try {
    db.prepare("INSERT INTO u (name) VALUES (?1)").bindAll("x").run();
    FAIL() << "duplicate accepted";
  } catch (const DbError& e) {
    EXPECT_TRUE(e.isUniqueViolation());
  }
  {
    // The transaction ends at the closing brace without a commit, which must undo the insert of
    // "y".
    backend::db::Transaction tx(db);
    db.prepare("INSERT INTO u (name) VALUES (?1)").bindAll("y").run();
  }  // no commit
  auto s = db.prepare("SELECT COUNT(*) FROM u");
  s.step();
  // One row is left: the duplicate was refused and "y" was rolled back.
  EXPECT_EQ(s.getInt(0), 1);
  // A value with quotes and SQL in it is data, not statement text.
  db.prepare("INSERT INTO u (name) VALUES (?1)").bindAll("'); DROP TABLE u; --").run();
  // Had the value been spliced into the SQL text, the table would be gone here.
  EXPECT_TRUE(tableExists(db, "u"));
}

}  // namespace
}  // namespace velmora::test
