#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace korvane::app {

// The registry of the long-lived shared objects, each reached by its type. Registering a type
// twice keeps the object registered first and drops the new one.
class SharedRegistry {
 public:
  // False when an object of this type is registered already (the new one is dropped).
  template <typename T>
  bool manage(std::shared_ptr<T> object) {
    std::lock_guard lock(mutex_);
    return objects_.try_emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(object))).second;
  }

  // The registered object, or null when none of this type is registered.
  template <typename T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    const auto found = objects_.find(std::type_index(typeid(T)));
    if (found == objects_.end()) return nullptr;
    return std::static_pointer_cast<T>(found->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
};

}  // namespace korvane::app
