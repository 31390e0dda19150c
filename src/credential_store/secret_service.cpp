// The device record's store on Linux: items of the desktop's Secret Service (libsecret),
// found by the two attributes "service" and "account". Never asks to unlock anything:
// a locked item or collection answers unavailable (reads) or refused (writes), so no
// caller ever waits on a password prompt.
#include <libsecret/secret.h>

#include <mutex>
#include <string>

#include "credential_store/store.hpp"

namespace credential_store {
namespace {

constexpr const char* kItemLabel = "BRANTOVER Launcher device";
constexpr const char* kContentType = "text/plain";

struct Attributes {
  explicit Attributes(const ItemKey& key)
      : service(key.service), account(key.account), table(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table, const_cast<char*>("service"), service.data());
    g_hash_table_insert(table, const_cast<char*>("account"), account.data());
  }
  ~Attributes() { g_hash_table_unref(table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;

  std::string service, account;
  GHashTable* table;
};

struct Items {
  GList* list = nullptr;
  ~Items() { g_list_free_full(list, g_object_unref); }
  SecretItem* first() const { return list ? SECRET_ITEM(list->data) : nullptr; }
};

struct Error {
  GError* error = nullptr;
  ~Error() { g_clear_error(&error); }
  explicit operator bool() const { return error != nullptr; }
};

// Items matching the key, across every collection. No schema: items made by other
// tools with the same two attributes are found too.
bool search(const ItemKey& key, SecretSearchFlags flags, Items& out) {
  Attributes attributes(key);
  Error error;
  out.list = secret_service_search_sync(nullptr, nullptr, attributes.table,
                                        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | flags), nullptr,
                                        &error.error);
  return !error;
}

class SecretServiceStore final : public Store {
 public:
  Status copy_matching(const ItemKey& key, std::string& value) override {
    std::lock_guard lock(mu_);
    Items items;
    if (!search(key, SECRET_SEARCH_LOAD_SECRETS, items)) return Status::unavailable;
    SecretItem* item = items.first();
    if (!item) return Status::item_not_found;
    if (secret_item_get_locked(item)) return Status::unavailable;
    SecretValue* secret = secret_item_get_secret(item);
    if (!secret) return Status::unavailable;
    gsize length = 0;
    const gchar* bytes = secret_value_get(secret, &length);
    value.assign(bytes, length);  // one allocation; libsecret clears its own copy on unref
    secret_value_unref(secret);
    return Status::success;
  }

  Status add(const ItemKey& key, std::string_view value) override {
    std::lock_guard lock(mu_);
    Items existing;
    if (!search(key, SECRET_SEARCH_NONE, existing)) return Status::unavailable;
    if (existing.first()) return Status::duplicate_item;

    // The default collection must exist and be open: creating or unlocking it would prompt.
    Error error;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error.error);
    if (!service) return Status::unavailable;
    SecretCollection* collection = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error.error);
    g_object_unref(service);
    if (error) return Status::unavailable;
    if (!collection) return Status::refused;
    Status status = Status::refused;
    if (!secret_collection_get_locked(collection)) {
      Attributes attributes(key);
      SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), kContentType);
      SecretItem* item = secret_item_create_sync(collection, nullptr, attributes.table, kItemLabel, secret,
                                                 SECRET_ITEM_CREATE_NONE, nullptr, &error.error);
      secret_value_unref(secret);
      if (item) {
        status = Status::success;
        g_object_unref(item);
      }
    }
    g_object_unref(collection);
    return status;
  }

  Status update(const ItemKey& key, std::string_view value) override {
    std::lock_guard lock(mu_);
    Items items;
    if (!search(key, SECRET_SEARCH_NONE, items)) return Status::unavailable;
    SecretItem* item = items.first();
    if (!item) return Status::item_not_found;
    if (secret_item_get_locked(item)) return Status::refused;
    SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), kContentType);
    Error error;
    bool done = secret_item_set_secret_sync(item, secret, nullptr, &error.error);
    secret_value_unref(secret);
    return done ? Status::success : Status::refused;
  }

  Status remove(const ItemKey& key) override {
    std::lock_guard lock(mu_);
    Items items;
    if (!search(key, SECRET_SEARCH_NONE, items)) return Status::unavailable;
    if (!items.first()) return Status::item_not_found;
    // Every copy goes (other tools can make duplicates); a locked one cannot be deleted.
    for (GList* l = items.list; l; l = l->next)
      if (secret_item_get_locked(SECRET_ITEM(l->data))) return Status::refused;
    for (GList* l = items.list; l; l = l->next) {
      Error error;
      if (!secret_item_delete_sync(SECRET_ITEM(l->data), nullptr, &error.error)) return Status::refused;
    }
    return Status::success;
  }

 private:
  std::mutex mu_;
};

}  // namespace

Store& system_store() {
  static SecretServiceStore store;
  return store;
}

}  // namespace credential_store
