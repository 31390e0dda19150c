// Shared state looked up by type: the shell keeps one object per type for the life of
// the process, and commands and handlers reach them through this registry.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <typeindex>

namespace shell {

class State {
 public:
  template <typename T>
  void manage(std::shared_ptr<T> object) {
    auto [it, inserted] = objects_.emplace(std::type_index(typeid(T)), std::move(object));
    if (!inserted) {
      // Registering a type twice is a programming error.
      std::fputs("state for this type is already managed\n", stderr);
      std::abort();
    }
  }

  // The object of type T; registration happens at start-up, before anyone asks.
  template <typename T>
  T& get() const {
    auto it = objects_.find(std::type_index(typeid(T)));
    if (it == objects_.end()) {
      std::fputs("state requested before it was managed\n", stderr);
      std::abort();
    }
    return *static_cast<T*>(it->second.get());
  }

 private:
  std::map<std::type_index, std::shared_ptr<void>> objects_;
};

}  // namespace shell
