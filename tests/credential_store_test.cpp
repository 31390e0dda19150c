// The device record's account name, stored form, strict reader and the status
// handling of read, write and remove, on the in-memory store.
#include <gtest/gtest.h>

#include "credential_store.hpp"
#include "credential_store/memory.hpp"

namespace cs = credential_store;

namespace {

const std::string kEndpoint = "http://127.0.0.1:47613/";
const std::string kId = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
const std::string kSecret(43, 'S');
// The record and its text below are built from the same constants and must describe the same
// device. Both have to stay after those constants, because objects in one source file are
// initialised in the order they are defined.
const cs::StoredDevice kRecord{kId, kSecret, kEndpoint, false};
const std::string kCompact = R"({"deviceId":")" + kId + R"(","secret":")" + kSecret + R"(","endpoint":")" +
                             kEndpoint + R"(","revokePending":false})";

TEST(CredentialTarget, IsPrefixAndHexDigestOfTheEndpoint) {
  // printf 'http://127.0.0.1:47613/' | sha256sum
  EXPECT_EQ(cs::target(kEndpoint),
            "BRANTOVER:Launcher:Device:v1:a9526df58869c408e4e709717dd6ec62ffcc69122ea58f1c30f2f527bd0b207b");
  // The prefix has 29 characters and the hex digest 64.
  EXPECT_EQ(cs::target(kEndpoint).size(), 93u);
  // The endpoint is hashed exactly as given. Dropping the final slash leads to another account
  // name, under which an existing record would not be found.
  EXPECT_NE(cs::target(kEndpoint), cs::target("http://127.0.0.1:47613"));
  EXPECT_EQ(cs::service(), "net.brantover.launcher.test.device.v1");
}

TEST(CredentialRecord, StoredFormIsCompactInFieldOrder) {
  auto bytes = cs::serialize(kRecord);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, kCompact);
  cs::StoredDevice bad = kRecord;
  // These bytes are not valid UTF-8 and so cannot stand in a JSON string; serialize must return an
  // error.
  bad.secret = "\xff\xfe";
  EXPECT_EQ(cs::serialize(bad).error(), "Secure credential storage failed");
}

TEST(CredentialRecord, ReaderAcceptsAndRefuses) {
  // The braces and revokePending are left out so that each case can add, omit, repeat or mistype
  // what it needs around the same three valid fields.
  const std::string body = R"("deviceId":")" + kId + R"(","secret":")" + kSecret + R"(","endpoint":")" +
                           kEndpoint + R"(")";
  struct Case {
    std::string name, bytes;
    bool ok;
  };
  // Every accepted form must give the same record, and every refused one the same text. Unknown
  // keys are skipped but still checked: a repeated key or a bad byte inside them refuses the whole
  // record. Whitespace may follow the value, but a byte-order mark may not precede it.
  const std::vector<Case> cases = {
      {"compact", kCompact, true},
      {"other key order", R"({"revokePending":false,)" + body + "}", true},
      {"unknown keys skipped", "{" + body + R"(,"revokePending":false,"extra":{"x":[1,2]}})", true},
      {"array form", R"([")" + kId + R"(",")" + kSecret + R"(",")" + kEndpoint + R"(",false])", true},
      {"trailing whitespace", kCompact + " \n\t", true},
      {"a byte-order mark", "\xEF\xBB\xBF" + kCompact, false},
      {"missing revokePending", "{" + body + "}", false},
      {"repeated key", "{" + body + R"(,"revokePending":false,"secret":"x"})", false},
      {"repeated key inside a skipped one", "{" + body + R"(,"revokePending":false,"x":{"a":1,"a":2}})", false},
      {"flag as string", "{" + body + R"(,"revokePending":"false"})", false},
      {"id as number", R"({"deviceId":1,"secret":"s","endpoint":"e","revokePending":false})", false},
      {"array of three", R"([")" + kId + R"(",")" + kSecret + R"(",")" + kEndpoint + R"("])", false},
      {"array of five", R"([")" + kId + R"(",")" + kSecret + R"(",")" + kEndpoint + R"(",false,1])", false},
      {"trailing garbage", kCompact + "x", false},
      {"two values", kCompact + kCompact, false},
      {"not UTF-8", "{" + body + ",\"revokePending\":false,\"x\":\"\xff\"}", false},
      {"not JSON", "deviceId=1", false},
      {"a string", R"("record")", false},
  };
  for (const auto& c : cases) {
    auto r = cs::parse(c.bytes);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (c.ok) EXPECT_EQ(*r, kRecord) << c.name;
    else EXPECT_EQ(r.error(), "Invalid secure credential") << c.name;
  }
}

class CredentialKeychain : public ::testing::Test {
 protected:
  std::string account = cs::target(kEndpoint);
  cs::MemoryStore store;

  // Puts bytes into the store without going through keychain::write, so a test can plant records
  // that the writer would not produce.
  void plant(const std::string& bytes) { store.put(cs::service(), account, bytes); }
  std::optional<std::string> stored() const { return store.value(cs::service(), account); }
};

TEST_F(CredentialKeychain, ReadsAbsentRecordAndSizeLimits) {
  // Absence is a successful read with no record, not an error.
  EXPECT_EQ(cs::keychain::read(store, account).value(), std::nullopt);

  // Spaces after the JSON are allowed, so padding brings a valid record to exactly the size limit,
  // which is still accepted.
  std::string padded = kCompact + std::string(cs::kMaxStored - kCompact.size(), ' ');
  ASSERT_EQ(padded.size(), 2560u);
  plant(padded);
  EXPECT_EQ(cs::keychain::read(store, account).value(), kRecord);

  // One more space makes 2561 bytes: the JSON is still valid, so only the size can refuse it. A
  // stored but empty value is an error too, unlike an absent one.
  for (const std::string& bad : {padded + " ", std::string()}) {
    plant(bad);
    EXPECT_EQ(cs::keychain::read(store, account).error(), "Invalid secure credential");
    EXPECT_EQ(stored(), bad);  // an unreadable record stays where it is
  }
}

TEST_F(CredentialKeychain, StoreFailuresHaveTheirOwnTexts) {
  plant(kCompact);
  store.force({.copy = cs::Status::unavailable});
  EXPECT_EQ(cs::keychain::read(store, account).error(), "macOS Keychain unavailable");
  // Reading gives the same text for a refusal as for an unavailable store.
  store.force({.copy = cs::Status::refused});
  EXPECT_EQ(cs::keychain::read(store, account).error(), "macOS Keychain unavailable");

  store.force({.update = cs::Status::refused});
  // The new record differs from the planted one, so finding the old text afterwards proves that
  // the failed write changed nothing.
  cs::StoredDevice flagged = kRecord;
  flagged.revokePending = true;
  EXPECT_EQ(cs::keychain::write(store, account, flagged).error(), "macOS Keychain write failed");
  EXPECT_EQ(stored(), kCompact);  // the previous value is kept

  store.force({.remove = cs::Status::refused});
  EXPECT_EQ(cs::keychain::remove(store, account).error(), "macOS Keychain removal failed");
  EXPECT_EQ(stored(), kCompact);
}

TEST_F(CredentialKeychain, WriteAddsOrReplacesAndRemoveToleratesAbsence) {
  ASSERT_TRUE(cs::keychain::write(store, account, kRecord));
  EXPECT_EQ(stored(), kCompact);

  // An extra key of the old value is gone after the next write.
  plant(kCompact.substr(0, kCompact.size() - 1) + R"(,"extra":1})");
  // The first value() unwraps the result of the read, the second the optional record inside it.
  cs::StoredDevice flagged = cs::keychain::read(store, account).value().value();
  flagged.revokePending = true;
  ASSERT_TRUE(cs::keychain::write(store, account, flagged));
  // Cutting six characters removes "false}", so the expected text differs from the original only
  // in the flag.
  EXPECT_EQ(stored(), kCompact.substr(0, kCompact.size() - 6) + "true}");
  // Still one entry: the write replaced the value under the same account instead of adding a
  // second.
  EXPECT_EQ(store.size(), 1u);

  ASSERT_TRUE(cs::keychain::remove(store, account));
  EXPECT_EQ(stored(), std::nullopt);
  // Removing a record that is already gone counts as success, so a removal can be repeated.
  EXPECT_TRUE(cs::keychain::remove(store, account));
}

TEST_F(CredentialKeychain, OversizeRecordIsNotWritten) {
  cs::StoredDevice big = kRecord;
  // The endpoint alone fills the limit, so the JSON around it is certain to exceed it.
  big.endpoint = std::string(cs::kMaxStored, 'e');
  EXPECT_EQ(cs::keychain::write(store, account, big).error(), "Invalid credential size");
  // The size is checked before anything is stored, so no cut-off record is left behind.
  EXPECT_EQ(store.size(), 0u);
}

}  // namespace
