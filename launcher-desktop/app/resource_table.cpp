/*
 * Closes entries by id and counts them, taking the table's lock for each operation.
 */
#include "app/resource_table.hpp"

namespace launcher::desktop {

bool ResourceTable::close(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  return entries_.erase(id) == 1;
}

std::size_t ResourceTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace launcher::desktop
