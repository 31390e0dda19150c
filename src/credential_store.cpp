/*
 * Converts the trusted-device record to and from JSON and keeps it as an item in a secret store. A
 * caller gets the account name from target and passes it to the keychain functions, which work on
 * any Store and fold its statuses into a few fixed error texts. Text and JSON buffers that carry
 * the secret are wiped here after use, so the order of copying and wiping matters.
 */
#include "credential_store.hpp"

#include <array>

#include "build_settings.hpp"
#include "support/json.hpp"
#include "support/crypto.hpp"
#include "support/wipe.hpp"

namespace credential_store {
namespace json = support::json;

namespace {

// record_of reads these by index, so the row order and its indexes must change together.
constexpr std::array<json::Field, 4> kFields{{
    {"deviceId"},
    {"secret"},
    {"endpoint"},
    {"revokePending"},
}};
constexpr json::RecordSpec kRecord{"StoredDevice", kFields, kFields.size(), json::Unknown::Skip};

std::expected<StoredDevice, std::string> record_of(const json::Value& doc) {
  auto f = json::fields(doc, kRecord);
  if (!f) return std::unexpected(kInvalid);
  auto id = json::as_string(*(*f)[0]);
  auto secret = json::as_string(*(*f)[1]);
  auto endpoint = json::as_string(*(*f)[2]);
  auto flagged = json::as_bool(*(*f)[3]);
  // All four values are read before the test, so a secret that was already copied out can be wiped
  // when another field has the wrong type.
  if (!id || !secret || !endpoint || !flagged) {
    if (secret) support::wipe(*secret);
    return std::unexpected(kInvalid);
  }
  return StoredDevice{std::move(*id), std::move(*secret), std::move(*endpoint), *flagged};
}

}  // namespace

// The hash covers the exact text, so an endpoint with and without its final slash names two
// different items.
std::string target(std::string_view endpoint) {
  return std::string(kAccountPrefix) + support::crypto::sha256_hex(endpoint);
}

std::string service() { return std::string(config::app_identifier) + std::string(kServiceSuffix); }

std::expected<std::string, std::string> serialize(const StoredDevice& r) {
  json::Value doc = json::Value::object();
  doc["deviceId"] = r.deviceId;
  doc["secret"] = r.secret;
  doc["endpoint"] = r.endpoint;
  doc["revokePending"] = r.revokePending;
  // Starts out as the failure, so an exception from dump leaves the error in place and control
  // still reaches the wipe below.
  std::expected<std::string, std::string> out = std::unexpected(kStorageFailed);
  try {
    // Strict: text that is not UTF-8 is refused rather than silently altered.
    out = doc.dump(-1, ' ', false, json::Value::error_handler_t::strict);
  } catch (const json::Value::exception&) {
  }
  support::wipe(doc);
  return out;
}

std::expected<StoredDevice, std::string> parse(std::string_view bytes) {
  auto doc = json::parse(bytes, json::Duplicates::Refuse);
  if (!doc) return std::unexpected(kInvalid);
  auto record = record_of(*doc);
  // Must come after record_of, which reads its values from this document.
  support::wipe(*doc);
  return record;
}

namespace keychain {

std::expected<std::optional<StoredDevice>, std::string> read(Store& store, std::string_view account) {
  const std::string svc = service();
  std::string data;
  Status status = store.copy_matching({svc, account}, data);
  // Absence is a successful answer with an empty optional inside, so callers must test both
  // levels.
  if (status == Status::item_not_found) return std::nullopt;
  if (status != Status::success) {
    support::wipe(data);
    return std::unexpected(kUnavailable);
  }
  std::expected<std::optional<StoredDevice>, std::string> result = std::unexpected(kInvalid);
  // The size limit is the one write applies. An empty or larger value is reported as invalid
  // without being parsed.
  if (!data.empty() && data.size() <= kMaxStored) {
    auto record = parse(data);
    if (record) result = std::optional<StoredDevice>(std::move(*record));
  }
  support::wipe(data);
  return result;
}

std::expected<void, std::string> write(Store& store, std::string_view account, const StoredDevice& record) {
  auto bytes = serialize(record);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() > kMaxStored) {
    support::wipe(*bytes);
    return std::unexpected(kInvalidSize);
  }
  const std::string svc = service();
  const ItemKey key{svc, account};
  Status status = store.add(key, *bytes);
  // Adding first avoids a separate lookup. If the item disappears between the two calls, update
  // answers item_not_found and the write is reported as failed.
  if (status == Status::duplicate_item) status = store.update(key, *bytes);
  support::wipe(*bytes);
  if (status != Status::success) return std::unexpected(kWriteFailed);
  return {};
}

std::expected<void, std::string> remove(Store& store, std::string_view account) {
  const std::string svc = service();
  Status status = store.remove({svc, account});
  if (status == Status::success || status == Status::item_not_found) return {};
  return std::unexpected(kRemovalFailed);
}

std::expected<std::optional<StoredDevice>, std::string> read(std::string_view account) {
  return read(system_store(), account);
}

}  // namespace keychain
}  // namespace credential_store
