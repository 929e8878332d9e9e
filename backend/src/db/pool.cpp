#include "db/pool.hpp"

namespace velmora::backend::db {

Pool::Lease Pool::acquire() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      auto db = std::move(idle_.back());
      idle_.pop_back();
      return Lease(*this, std::move(db));
    }
  }
  // No idle connection: open another. The count stays bounded by the number of threads that
  // handle requests at the same time.
  auto db = std::make_unique<Database>(Database::open(path_));
  db->reportWalTo(&checkpointer_);
  return Lease(*this, std::move(db));
}

void Pool::giveBack(std::unique_ptr<Database> db) {
  std::lock_guard lock(mutex_);
  idle_.push_back(std::move(db));
}

}  // namespace velmora::backend::db
