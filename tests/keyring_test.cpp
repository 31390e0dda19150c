// The device record on a real Secret Service (gnome-keyring in a private session, see
// support/with-keyring), inspected with secret-tool as a person would.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "credential_store.hpp"
#include "support/keyring.hpp"

namespace cs = credential_store;
using namespace testing_support;

namespace {

// Writes, reads and removes one device record through the credential store, and looks at the item
// from outside with the keyring helpers. The fixture clears the record's account first, so its
// tests start with no item stored. The two tests without the fixture run the same three calls in a
// child process on a bus where the service cannot be reached. Failure to reach the service must be
// an error, distinct from the empty value that a missing record gives.
const std::string kEndpoint = "http://127.0.0.1:47613/";
const cs::StoredDevice kRecord{"3f2504e0-4f89-41d3-9a0c-0305e82c3301",
                               "Abcdefghijklmnopqrstuvwxyz0123456789-_ABCDE", kEndpoint, false};
// The stored text must match this byte for byte, including the key order, so a change to kRecord
// has to be made here too.
const std::string kCompact =
    R"({"deviceId":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","secret":"Abcdefghijklmnopqrstuvwxyz0123456789-_ABCDE",)"
    R"("endpoint":"http://127.0.0.1:47613/","revokePending":false})";

class Keyring : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("BRANTOVER_TEST_KEYRING_PASSWORD")) GTEST_SKIP() << "needs support/with-keyring";
    // Works on an absent item too, since removing nothing counts as success.
    ASSERT_TRUE(cs::keychain::remove(cs::system_store(), account));
  }
  std::optional<std::string> lookup() const { return keyring_lookup(service, account); }

  std::string service = cs::service();
  std::string account = cs::target(kEndpoint);
  cs::Store& store = cs::system_store();
};

TEST_F(Keyring, WriteReplaceReadRemove) {
  ASSERT_TRUE(cs::keychain::write(store, account, kRecord));
  EXPECT_EQ(lookup(), kCompact);
  EXPECT_EQ(cs::keychain::read(store, account).value(), kRecord);

  cs::StoredDevice flagged = kRecord;
  flagged.revokePending = true;
  ASSERT_TRUE(cs::keychain::write(store, account, flagged));
  // The second write replaced the item; it did not add another under the same account.
  EXPECT_EQ(keyring_count(service, account), 1);
  // Cutting the last six characters, "false}", and adding "true}" changes the flag alone.
  EXPECT_EQ(lookup(), kCompact.substr(0, kCompact.size() - 6) + "true}");

  ASSERT_TRUE(cs::keychain::remove(store, account));
  EXPECT_EQ(lookup(), std::nullopt);
  EXPECT_EQ(cs::keychain::read(store, account).value(), std::nullopt);
  EXPECT_TRUE(cs::keychain::remove(store, account));
}

TEST_F(Keyring, PlantedItemsAreReadStrictlyAndLeftInPlace) {
  // Trailing spaces bring the record to exactly kMaxStored bytes, which is still read; the extra
  // space in the loop below is one byte too many.
  const std::string padded = kCompact + std::string(cs::kMaxStored - kCompact.size(), ' ');
  keyring_plant(service, account, padded);
  EXPECT_EQ(cs::keychain::read(store, account).value(), kRecord);

  for (const std::string& bad : {padded + " ", std::string(R"({"deviceId":"x")")}) {
    keyring_plant(service, account, bad);
    EXPECT_EQ(cs::keychain::read(store, account).error(), "Invalid secure credential");
    EXPECT_EQ(lookup(), bad);
  }
}

// A process of its own, so that its Secret Service connection is made on the given bus.
void expect_unavailable_on(const std::string& bus) {
  // The new address is set in the child only. Exit code 0 means that the three error texts
  // matched.
  EXPECT_EXIT(
      {
        setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
        cs::Store& s = cs::system_store();
        std::string account = cs::target(kEndpoint);
        bool ok = cs::keychain::read(s, account).error() == "macOS Keychain unavailable" &&
                  cs::keychain::write(s, account, kRecord).error() == "macOS Keychain write failed" &&
                  cs::keychain::remove(s, account).error() == "macOS Keychain removal failed";
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(KeyringAbsent, NoBusMeansUnavailable) {
  // This style runs the test program again for the child, so the test body starts afresh there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  expect_unavailable_on("unix:path=/nonexistent/bus");
}

TEST(KeyringAbsent, BusWithoutSecretServiceMeansUnavailable) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The re-run child finds the parent's bus in the environment instead of making one.
  std::unique_ptr<EmptyBus> bus;
  if (!std::getenv("BRANTOVER_TEST_EMPTY_BUS")) {
    bus = std::make_unique<EmptyBus>();
    setenv("BRANTOVER_TEST_EMPTY_BUS", bus->address().c_str(), 1);
  }
  expect_unavailable_on(std::getenv("BRANTOVER_TEST_EMPTY_BUS"));
  unsetenv("BRANTOVER_TEST_EMPTY_BUS");
}

// Last in this file: it restarts the keyring daemon, which older connections do not survive.
TEST_F(Keyring, LockedKeyringIsUnavailableNotAbsent) {
  ASSERT_TRUE(cs::keychain::write(store, account, kRecord));
  keyring_lock();
  EXPECT_EQ(cs::keychain::read(store, account).error(), "macOS Keychain unavailable");
  cs::StoredDevice flagged = kRecord;
  flagged.revokePending = true;
  EXPECT_EQ(cs::keychain::write(store, account, flagged).error(), "macOS Keychain write failed");
  EXPECT_EQ(cs::keychain::remove(store, account).error(), "macOS Keychain removal failed");
  keyring_unlock();
  // The failed write and removal left the first record as it was.
  EXPECT_EQ(lookup(), kCompact);
}

}  // namespace
