// Checkpoints the write-ahead log on a thread of its own. SQLite's automatic checkpoint runs
// inside whichever commit crosses the threshold and makes that request wait for copying and
// syncing the database file; here commits only report the log's size.
#pragma once

#include "db/database.hpp"

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace velmora::backend::db {

class Checkpointer : public WalObserver {
 public:
  // Checkpoints once a commit reports at least `pages` pages in the log.
  Checkpointer(const std::string& path, int pages);
  // Stops the thread and empties the log.
  ~Checkpointer() override;
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  void walGrew(int pages) override;

 private:
  void run();

  Database db_;
  const int pages_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool due_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace velmora::backend::db
