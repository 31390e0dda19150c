// The secret store under the device record: generic-password items identified by a
// service and an account, each holding a small value. Implementations: the desktop's
// Secret Service (secret_service.cpp) and an in-memory one for tests (memory.hpp).
#pragma once

#include <string>
#include <string_view>

namespace credential_store {

// Outcome of one store call, in the terms the record's algorithm is written in.
enum class Status {
  success,
  item_not_found,
  duplicate_item,  // add: an item with this service and account exists
  unavailable,     // no store on the bus, locked, access refused, no value returned
  refused,         // the store answered but did not do it
};

struct ItemKey {
  std::string_view service;
  std::string_view account;
};

class Store {
 public:
  virtual ~Store() = default;

  // Copies the item's value into `value` (the caller wipes it).
  virtual Status copy_matching(const ItemKey& key, std::string& value) = 0;
  // Creates the item; duplicate_item when one exists.
  virtual Status add(const ItemKey& key, std::string_view value) = 0;
  // Replaces the value of the existing item.
  virtual Status update(const ItemKey& key, std::string_view value) = 0;
  virtual Status remove(const ItemKey& key) = 0;
};

// The desktop's Secret Service. Never prompts: a locked keyring is unavailable.
Store& system_store();

}  // namespace credential_store
