// Schema as a version ladder kept in PRAGMA user_version: step N moves a database from N-1 to
// N inside one transaction, so a failed step leaves the previous version intact.
#pragma once

#include "db/database.hpp"

#include <span>

namespace velmora::backend::db {

struct Migration {
  int version;
  const char* sql;
};

// The service's ladder, oldest first.
std::span<const Migration> schemaMigrations();

// Applies the steps above the database's version, in order. Throws when the database is newer
// than the ladder (written by a later build) or a step fails.
void migrate(Database& db, std::span<const Migration> ladder);

}  // namespace velmora::backend::db
