#pragma once
// One web view's table of objects that its page names by id between calls: random 32-bit ids, unique
// within the table, looked up by id and kind. The lock is held for one lookup, addition or close only.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <typeindex>

namespace launcher::desktop {

class ResourceTable {
 public:
  template <class T>
  std::uint32_t add(std::shared_ptr<const T> object) {
    std::lock_guard lock(mutex_);
    std::uint32_t id = 0;
    do id = static_cast<std::uint32_t>(random_());
    while (entries_.contains(id));
    entries_.emplace(id, Entry{std::type_index(typeid(T)), std::move(object)});
    return id;
  }

  // None when `id` is not in the table or holds an object of another kind.
  template <class T>
  std::shared_ptr<const T> get(std::uint32_t id) const {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(id);
    if (it == entries_.end() || it->second.kind != std::type_index(typeid(T))) return nullptr;
    return std::static_pointer_cast<const T>(it->second.object);
  }

  // False when `id` is not in the table.
  bool close(std::uint32_t id);
  std::size_t size() const;

 private:
  struct Entry {
    std::type_index kind;
    std::shared_ptr<const void> object;
  };
  mutable std::mutex mutex_;
  std::mt19937 random_{std::random_device{}()};
  std::map<std::uint32_t, Entry> entries_;
};

}  // namespace launcher::desktop
