// An in-memory store for tests: items in a map, and statuses a test can force.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "credential_store/store.hpp"

namespace credential_store {

class MemoryStore final : public Store {
 public:
  Status copy_matching(const ItemKey& key, std::string& value) override;
  Status add(const ItemKey& key, std::string_view value) override;
  Status update(const ItemKey& key, std::string_view value) override;
  Status remove(const ItemKey& key) override;

  // Every later call of that kind answers `status` without touching the items.
  struct Forced {
    std::optional<Status> copy = std::nullopt, add = std::nullopt, update = std::nullopt, remove = std::nullopt;
  };
  void force(const Forced& forced);

  std::optional<std::string> value(std::string_view service, std::string_view account) const;
  void put(std::string_view service, std::string_view account, std::string_view value);
  std::size_t size() const;

 private:
  using Key = std::pair<std::string, std::string>;
  static Key key_of(const ItemKey& key) { return {std::string(key.service), std::string(key.account)}; }

  mutable std::mutex mu_;
  std::map<Key, std::string> items_;
  Forced forced_;
};

}  // namespace credential_store
