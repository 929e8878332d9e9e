// Connections to one database file shared by the io threads: each request borrows one for its
// whole handling and gives it back when the lease ends.
#pragma once

#include "db/checkpointer.hpp"
#include "db/database.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velmora::backend::db {

class Pool {
 public:
  // The log is checkpointed off the request threads once it holds `checkpointPages` pages
  // (SQLite's own default threshold).
  explicit Pool(std::string path, int checkpointPages = 1000)
      : path_(std::move(path)), checkpointer_(path_, checkpointPages) {}

  class Lease {
   public:
    Lease(Pool& pool, std::unique_ptr<Database> db) : pool_(&pool), db_(std::move(db)) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (db_) pool_->giveBack(std::move(db_));
    }
    Database& operator*() { return *db_; }
    Database* operator->() { return db_.get(); }

   private:
    Pool* pool_;
    std::unique_ptr<Database> db_;
  };

  Lease acquire();
  const std::string& path() const { return path_; }

 private:
  void giveBack(std::unique_ptr<Database> db);

  std::string path_;
  Checkpointer checkpointer_;  // outlives the connections below, which report to it
  std::mutex mutex_;
  std::vector<std::unique_ptr<Database>> idle_;
};

}  // namespace velmora::backend::db
