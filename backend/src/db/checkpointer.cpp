#include "db/checkpointer.hpp"

#include "util/log.hpp"

namespace velmora::backend::db {

Checkpointer::Checkpointer(const std::string& path, int pages)
    : db_(Database::open(path)), pages_(pages), thread_([this] { run(); }) {}

Checkpointer::~Checkpointer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
  try {
    db_.checkpoint(true);
  } catch (...) {
  }
}

void Checkpointer::walGrew(int pages) {
  if (pages < pages_) return;
  {
    std::lock_guard lock(mutex_);
    if (due_) return;
    due_ = true;
  }
  wake_.notify_one();
}

void Checkpointer::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return due_ || stopping_; });
    if (stopping_) return;
    due_ = false;
    lock.unlock();
    try {
      // Passive: never waits for the writers; a log that readers still need is copied as far
      // as it can be and finished by a later round.
      db_.checkpoint(false);
    } catch (const std::exception& e) {
      logLine(std::string("[db] checkpoint failed: ") + e.what());
    }
    lock.lock();
  }
}

}  // namespace velmora::backend::db
