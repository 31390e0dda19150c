// The launcher-update feed: versions, records and the policy every envelope passes.
#include <gtest/gtest.h>

#include <functional>

#include "self_update/feed.hpp"
#include "support/crypto.hpp"
#include "support/launcher_release.hpp"
#include "support/release_factory.hpp"
#include "support/semver.hpp"

namespace {

namespace json = support::json;
namespace semver = support::semver;
using self_update::Envelope;
using self_update::Receipt;

// The largest 64-bit number is accepted and the next one is refused instead of wrapping to 0.
// Leading zeros are refused in the three numbers and in a numeric pre-release part such as -01,
// but are allowed in build metadata such as +build.001. A space at the end is not trimmed.
TEST(Semver, ParsesOnlyFullVersionTexts) {
  for (const char* good : {"0.1.17", "1.0.0-alpha.1", "1.0.0+build.001", "1.0.0-rc.1+x-y", "18446744073709551615.0.0"})
    EXPECT_TRUE(semver::parse(good)) << good;
  for (const char* bad : {"v0.1.18", "0.1", "0.1.18.1", "01.1.1", "1.01.1", "1.0.0-01", "1.0.0-", "1.0.0+",
                          "1.0.0-a..b", "1.0.0+a_b", "18446744073709551616.0.0", "", "1.0.0 "})
    EXPECT_FALSE(semver::parse(bad)) << bad;
}

// Numeric pre-release parts compare as numbers, so beta.2 comes before beta.11, where text order
// would reverse them. Semantic Versioning ignores build metadata for precedence, but here it
// breaks ties, so 1.0.0, +001, +1 and +b are four different places in the order.
TEST(Semver, OrdersByPrecedenceThenBuildMetadata) {
  // Each lower than the next.
  const char* chain[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",  "1.0.0-beta.2",
                         "1.0.0-beta.11", "1.0.0-rc.1",   "1.0.0",            "1.0.0+001",   "1.0.0+1",
                         "1.0.0+b",     "1.0.1",         "1.2.0",            "2.0.0",       "10.0.0"};
  // Compares neighbours in both directions, 14 pairs from 15 texts, and each version with itself.
  // A new text must be inserted at its right place in the chain.
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
    auto a = semver::parse(chain[i]), b = semver::parse(chain[i + 1]);
    ASSERT_TRUE(a && b) << chain[i];
    EXPECT_TRUE(semver::compare(*a, *b) < 0) << chain[i] << " < " << chain[i + 1];
    EXPECT_TRUE(semver::compare(*b, *a) > 0) << chain[i + 1] << " > " << chain[i];
    EXPECT_TRUE(semver::compare(*a, *a) == 0) << chain[i];
  }
}

// A manifest that passes the policy, for an installer of 1234 bytes with sequence 7. Each call
// builds a new one, so a case may change its copy freely.
json::Value base_manifest() {
  return testing_support::make_launcher_release(testing_support::api_origin(), "0.1.18", 7, std::string(1234, 'i'))
      .manifest;
}

// Signs the manifest as it stands at this moment, so changes made before are covered by the
// signature. The signing comes first because the manifest is moved away in the next line.
Envelope signed_envelope(json::Value manifest) {
  std::string sig = testing_support::sign_update_manifest(manifest);
  return Envelope{std::move(manifest), sig};
}

// The defaults describe a launcher at 0.1.17 with an empty receipt. A case names just what differs
// from that.
struct PolicyCase {
  std::string name;
  std::function<void(json::Value&)> change;  // before signing
  std::string expected;                      // empty: passes
  std::string running = "0.1.17";
  Receipt receipt = {};
  bool waive_approval = false;
};

TEST(FeedPolicy, AcceptsOrRefusesWithItsText) {
  const std::string unsafe = self_update::kUnsafeUpdate;
  auto set = [](const char* key, json::Value v) { return [key, v](json::Value& m) { m[key] = v; }; };
  // The installer's address contains the version, so both are changed together. Otherwise a case
  // about versions could be refused for its address.
  auto version = [](std::string v) {
    return [v](json::Value& m) {
      m["version"] = v;
      m["installerUrl"] = self_update::installer_url(v);
    };
  };
  // Applies two changes in order, a before b, for cases where sequence and version have to move
  // together.
  auto both = [](std::function<void(json::Value&)> a, std::function<void(json::Value&)> b) {
    return [a, b](json::Value& m) { a(m); b(m); };
  };
  // A history in which sequence 5 with version 0.1.18 was already accepted.
  const Receipt r5{5, "0.1.18"};
  // A wrong shape or number type gives kBadManifest, and even 3.0 is no whole number here. Values
  // that are well formed but not allowed give kUnsafeUpdate. Against the receipt 5 with 0.1.18,
  // sequence 4 fails, 5 passes with the same version alone, and 6 passes unless its version is
  // lower. Sizes pass from 2 up to 536870912, which is 512 * 1024 * 1024. The number 2^64 is
  // parsed from text because it fits no integer literal.
  std::vector<PolicyCase> cases = {
      {"base", {}, ""},
      {"extra key", set("extra", 1), self_update::kBadManifest},
      {"missing key", [](json::Value& m) { m.erase("mandatory"); }, self_update::kBadManifest},
      {"negative size", set("size", -1), self_update::kBadManifest},
      {"fraction sequence", set("sequence", 3.0), self_update::kBadManifest},
      {"sequence above 64 bits", [](json::Value& m) { m["sequence"] = json::parse("18446744073709551616").value(); },
       self_update::kBadManifest},
      {"schema above 32 bits", set("schemaVersion", 4294967296ull), self_update::kBadManifest},
      {"leading v", version("v0.1.18"), self_update::kBadVersion},
      {"two numbers", version("0.1"), self_update::kBadVersion},
      {"running version bad", {}, self_update::kBadRunningVersion, "0.1"},
      {"kind", set("kind", "Launcher"), unsafe},
      {"schema 2", set("schemaVersion", 2u), unsafe},
      {"not approved", set("approved", false), unsafe},
      {"not approved, waived", set("approved", false), "", "0.1.17", {}, true},
      {"sequence 0", set("sequence", 0u), unsafe},
      {"older than running", version("0.1.16"), unsafe},
      {"same as running", version("0.1.17"), ""},
      {"pre-release above running", version("0.1.18-beta"), ""},
      {"pre-release of running", version("0.1.17-beta"), unsafe},
      {"below receipt sequence", set("sequence", 4u), unsafe, "0.1.17", r5},
      {"receipt sequence, other version", both(set("sequence", 5u), version("0.1.19")), unsafe, "0.1.17", r5},
      {"receipt sequence and version", set("sequence", 5u), "", "0.1.17", r5},
      {"next sequence, same version", set("sequence", 6u), "", "0.1.17", r5},
      {"next sequence, lower version", both(set("sequence", 6u), version("0.1.17")), unsafe, "0.1.17", r5},
      {"receipt version broken", {}, self_update::kBadHistory, "0.1.17", {5, "abc"}},
      {"installer on another host", set("installerUrl", "https://evil.test/launcher/macos-aarch64/versions/0.1.18/BRANTOVER-Launcher-aarch64.app.zip"), unsafe},
      {"installer with trailing slash", [](json::Value& m) { m["installerUrl"] = m["installerUrl"].get<std::string>() + "/"; }, unsafe},
      {"installer of another spelling", set("installerUrl", self_update::installer_url("0.1.018")), unsafe},
      {"size 1", set("size", 1u), unsafe},
      {"size 2", set("size", 2u), ""},
      {"size 512 MiB", set("size", 536870912u), ""},
      {"size above 512 MiB", set("size", 536870913u), unsafe},
      {"sha256 upper case", set("sha256", std::string(64, 'A')), unsafe},
      {"sha256 of 63 digits", set("sha256", std::string(63, 'a')), unsafe},
  };
  auto key = testing_support::update_public_key();
  for (const auto& c : cases) {
    json::Value m = base_manifest();
    // An empty function means no change, and calling it would throw. The signing follows the
    // change, so a refusal is never due to a stale signature.
    if (c.change) c.change(m);
    auto got = self_update::verify_policy(signed_envelope(m), c.running, c.receipt, key, c.waive_approval);
    if (c.expected.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << (got ? "" : got.error());
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), c.expected) << c.name;
    }
  }
}

// Each bad case changes a copy of one good envelope after it was signed.
TEST(FeedPolicy, SignatureCoversCanonicalBytesOnly) {
  auto key = testing_support::update_public_key();
  Envelope e = signed_envelope(base_manifest());
  ASSERT_TRUE(self_update::verify(e, "0.1.17", {}));  // the built-in key is the test key

  // Another member order and white space: the same signed bytes.
  auto reordered = self_update::read_envelope(
      " { \"signature\" : \"" + e.signature + "\" , \"manifest\" : " + json::dump(base_manifest()).insert(1, " ") + " } ");
  // The signature is checked against the manifest written out again in its canonical form. The
  // bytes as they arrived, here with an extra space inside the manifest, do not matter.
  ASSERT_TRUE(reordered) << reordered.error();
  EXPECT_TRUE(self_update::verify_policy(*reordered, "0.1.17", {}, key, false));

  struct Bad {
    std::string name;
    std::function<void(Envelope&)> change;
    std::string expected;
  };
  // The signature is 128 lower-case hex digits for 64 bytes, and other lengths or capitals fail as
  // text before any cryptography. The digits from 64 on are the scalar; all f is far above the
  // group order. Swapping the first digit between 0 and 1 always gives a different value.
  std::vector<Bad> bad = {
      {"changed value", [](Envelope& x) { x.manifest["size"] = 1235u; }, self_update::kSignatureFailed},
      {"upper case", [](Envelope& x) { for (char& c : x.signature) c = static_cast<char>(std::toupper(c)); },
       self_update::kBadHex},
      {"127 digits", [](Envelope& x) { x.signature.pop_back(); }, self_update::kBadHex},
      {"129 digits", [](Envelope& x) { x.signature += "0"; }, self_update::kBadHex},
      {"other signature", [](Envelope& x) { x.signature[0] = x.signature[0] == '0' ? '1' : '0'; },
       self_update::kSignatureFailed},
      {"scalar above the group order", [](Envelope& x) { x.signature.replace(64, 64, std::string(64, 'f')); },
       self_update::kSignatureFailed},
  };
  for (const auto& b : bad) {
    Envelope x = e;
    b.change(x);
    auto got = self_update::verify_policy(x, "0.1.17", {}, key, false);
    ASSERT_FALSE(got) << b.name;
    EXPECT_EQ(got.error(), b.expected) << b.name;
  }

  // A key that does not decode as a point of the curve.
  self_update::Key broken{};
  // Counts the first byte up from 2 until the bytes are no point. The search is short, since
  // roughly half of all such encodings have no point on the curve.
  for (broken[0] = 2; support::crypto::ed25519_point(broken); ++broken[0]) {
  }
  // The envelope is good, so the key alone is at fault, and it has its own text instead of the one
  // for a failed signature.
  auto got = self_update::verify_policy(e, "0.1.17", {}, broken, false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), self_update::kBadKey);
}

// Records are read as an object or as an array of the values in order. None of this checks
// signatures, so altered manifests can be read here.
TEST(FeedRecords, ReadStrictlyInBothForms) {
  Envelope e = signed_envelope(base_manifest());
  std::string manifest = json::dump(base_manifest());
  std::string sig = "\"" + e.signature + "\"";
  // The envelope.
  EXPECT_TRUE(self_update::read_envelope("[" + manifest + "," + sig + "]"));
  // An unknown member, a repeated one and text after the record are each refused.
  EXPECT_FALSE(self_update::read_envelope("{\"manifest\":" + manifest + ",\"signature\":" + sig + ",\"x\":1}"));
  EXPECT_FALSE(self_update::read_envelope("{\"manifest\":" + manifest + ",\"signature\":" + sig + ",\"signature\":" + sig + "}"));
  EXPECT_FALSE(self_update::read_envelope("{\"manifest\":" + manifest + ",\"signature\":" + sig + "} x"));
  // A key repeated inside the manifest keeps its last value.
  std::string twice = manifest;
  // Inserted just before the closing brace, so the new size comes after the original 1234 and
  // wins.
  twice.insert(twice.size() - 1, ",\"size\":99");
  auto last = self_update::read_envelope("{\"manifest\":" + twice + ",\"signature\":" + sig + "}");
  ASSERT_TRUE(last);
  EXPECT_EQ(self_update::read_manifest(last->manifest)->size, 99u);
  // The manifest's array form holds the nine values in order.
  json::Value array = json::Value::array();
  // Kept in a named variable because items() refers to the object it is called on, which must
  // outlive the loop.
  const json::Value fields = base_manifest();
  for (const auto& [k, v] : fields.items()) array.push_back(v);
  auto m = self_update::read_manifest(array);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->version, "0.1.18");
  // One value short, so the array form has to be complete as well.
  array.erase(array.end() - 1);
  EXPECT_FALSE(self_update::read_manifest(array));
  // The receipt.
  EXPECT_EQ(self_update::write_receipt({7, "0.1.18"}), "{\"sequence\":7,\"version\":\"0.1.18\"}");
  auto r = self_update::read_receipt("[7,\"0.1.18\"]");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->sequence, 7u);
  // A missing or unknown member, a repeated one, a negative sequence, a short array and text that
  // is no JSON at all are refused.
  for (const char* bad : {"{\"sequence\":7}", "{\"sequence\":7,\"version\":\"a\",\"x\":1}",
                          "{\"sequence\":7,\"sequence\":8,\"version\":\"a\"}", "{\"sequence\":-1,\"version\":\"a\"}",
                          "[7]", "not json"})
    EXPECT_FALSE(self_update::read_receipt(bad)) << bad;
}

}  // namespace
