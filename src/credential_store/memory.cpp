/*
 * Keeps items in a map keyed by service and account, with one mutex guarding both the map and the
 * forced statuses. The four Store operations consult the forced status first; value, put and size
 * ignore it, so a test can still set up and inspect items while failures are forced.
 */
#include "credential_store/memory.hpp"

namespace credential_store {

Status MemoryStore::copy_matching(const ItemKey& key, std::string& value) {
  std::lock_guard lock(mu_);
  // A forced success also returns here, leaving `value` as the caller passed it.
  if (forced_.copy) return *forced_.copy;
  auto it = items_.find(key_of(key));
  if (it == items_.end()) return Status::item_not_found;
  value = it->second;
  return Status::success;
}

Status MemoryStore::add(const ItemKey& key, std::string_view value) {
  std::lock_guard lock(mu_);
  if (forced_.add) return *forced_.add;
  // An existing value is left unchanged, so the caller can decide to call update.
  auto [it, inserted] = items_.try_emplace(key_of(key), value);
  return inserted ? Status::success : Status::duplicate_item;
}

Status MemoryStore::update(const ItemKey& key, std::string_view value) {
  std::lock_guard lock(mu_);
  if (forced_.update) return *forced_.update;
  auto it = items_.find(key_of(key));
  if (it == items_.end()) return Status::item_not_found;
  it->second = value;
  return Status::success;
}

Status MemoryStore::remove(const ItemKey& key) {
  std::lock_guard lock(mu_);
  if (forced_.remove) return *forced_.remove;
  return items_.erase(key_of(key)) ? Status::success : Status::item_not_found;
}

void MemoryStore::force(const Forced& forced) {
  std::lock_guard lock(mu_);
  // Replaces the whole set: a field left empty lifts earlier forcing, and a default Forced
  // restores normal answers.
  forced_ = forced;
}

std::optional<std::string> MemoryStore::value(std::string_view service, std::string_view account) const {
  std::lock_guard lock(mu_);
  auto it = items_.find(key_of({service, account}));
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

void MemoryStore::put(std::string_view service, std::string_view account, std::string_view value) {
  std::lock_guard lock(mu_);
  items_[key_of({service, account})] = std::string(value);
}

std::size_t MemoryStore::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

}  // namespace credential_store
