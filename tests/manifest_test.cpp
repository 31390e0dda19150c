// The signed release check over releases made by the test factory.
#include <gtest/gtest.h>

#include <functional>

#include "build_settings.hpp"
#include "support/canonical.hpp"
#include "support/crypto.hpp"
#include "support/release_factory.hpp"
#include "support/temp_dir.hpp"
#include "update/manifest.hpp"

namespace {

using support::json::Value;
using testing_support::make_release;
using testing_support::Release;
using testing_support::ReleaseFile;

constexpr const char* kOrigin = "http://127.0.0.1:47613";

Release sample() {
  return make_release(kOrigin, {{"launch.json", "{}"},
                                {"libraries/net/a.jar", "jar bytes"},
                                {"assets/objects/ab/ab00000000000000000000000000000000000000", "asset"},
                                {"instances/alpha/config/a.toml", "seed", "seed"}},
                      "alpha-1.0.0", 7);
}

std::expected<update::Manifest, std::string> check(const Release& r) {
  return update::authenticated(r.envelope(), r.settings());
}

Value& entry(Release& r, std::size_t i, const char* key) { return r.manifest["files"][i][key]; }

TEST(Authenticated, AcceptsTheFactoryRelease) {
  auto m = check(sample());
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->version, "alpha-1.0.0");
  EXPECT_EQ(m->sequence, 7u);
  ASSERT_EQ(m->files.size(), 4u);
  EXPECT_EQ(m->files[3].mode, "seed");
  EXPECT_EQ(m->files[1].size, 9u);
}

// Each row breaks one thing; the check must answer exactly that row's text.
TEST(Authenticated, MutationTable) {
  struct Row {
    const char* name;
    std::function<void(Release&)> mutate;  // then signed again unless `keep_signature`
    const char* expected;                  // nullptr: accepted
    bool keep_signature = false;
  };
  auto big = [](Release& r, std::size_t n, std::uint64_t size) {
    r.manifest["files"] = Value::array();
    for (std::size_t i = 0; i < n; ++i) {
      std::string sha(64, '0');
      sha.replace(64 - std::to_string(i).size(), std::string::npos, std::to_string(i));
      r.manifest["files"].push_back(Value{{"path", "libraries/f" + std::to_string(i)},
                                          {"size", size},
                                          {"sha256", sha},
                                          {"url", testing_support::object_url(kOrigin, sha)},
                                          {"mode", "managed"}});
    }
  };
  const Row rows[] = {
      {"changed after signing", [](Release& r) { r.manifest["sequence"] = 8u; }, update::kBadSignature, true},
      {"entry changed after signing", [](Release& r) { entry(r, 1, "size") = 10u; }, update::kBadSignature, true},
      {"signature of another document", [](Release& r) { r.signature = testing_support::sign_manifest(Value::object()); },
       update::kBadSignature, true},
      {"upper-case signature",
       [](Release& r) { for (char& c : r.signature) c = static_cast<char>(std::toupper(c)); },
       update::kBadSignatureOrHash, true},
      {"127-digit signature", [](Release& r) { r.signature.pop_back(); }, update::kBadSignatureOrHash, true},
      {"129-digit signature", [](Release& r) { r.signature += "0"; }, update::kBadSignatureOrHash, true},
      {"unknown top-level key", [](Release& r) { r.manifest["extra"] = 1u; }, update::kBadSchema},
      {"unknown entry key", [](Release& r) { entry(r, 0, "extra") = true; }, update::kBadSchema},
      {"missing key", [](Release& r) { r.manifest.erase("platform"); }, update::kBadSchema},
      {"schemaVersion as fraction", [](Release& r) { r.manifest["schemaVersion"] = 1.0; }, update::kBadSchema},
      {"negative sequence", [](Release& r) { r.manifest["sequence"] = -1; }, update::kBadSchema},
      {"schemaVersion above u32", [](Release& r) { r.manifest["schemaVersion"] = 4294967297u; }, update::kBadSchema},
      {"size as text", [](Release& r) { entry(r, 0, "size") = "2"; }, update::kBadSchema},
      {"files not an array", [](Release& r) { r.manifest["files"] = Value::object(); }, update::kBadSchema},
      {"manifest not an object", [](Release& r) { r.manifest = "text"; }, update::kBadSchema},
      {"schemaVersion 2", [](Release& r) { r.manifest["schemaVersion"] = 2u; }, update::kIncompatible},
      {"platform", [](Release& r) { r.manifest["platform"] = "linux-x86_64"; }, update::kIncompatible},
      {"game version", [](Release& r) { r.manifest["minecraftVersion"] = "1.21.2"; }, update::kIncompatible},
      {"loader version", [](Release& r) { r.manifest["neoForgeVersion"] = "21.1.250"; }, update::kIncompatible},
      {"sequence 0", [](Release& r) { r.manifest["sequence"] = 0u; }, update::kIncompatible},
      {"version without hyphen", [](Release& r) { r.manifest["version"] = "alpha"; }, update::kIncompatible},
      {"version of 65 bytes", [](Release& r) { r.manifest["version"] = "alpha-" + std::string(59, 'x'); },
       update::kIncompatible},
      {"version of 64 bytes", [](Release& r) { r.manifest["version"] = "alpha-" + std::string(58, 'x'); }, nullptr},
      {"version exactly alpha-", [](Release& r) { r.manifest["version"] = "alpha-"; }, nullptr},
      {"no files", [](Release& r) { r.manifest["files"] = Value::array(); }, update::kIncompatible},
      {"30000 files", [&](Release& r) { big(r, 30000, 1); }, nullptr},
      {"30001 files", [&](Release& r) { big(r, 30001, 1); }, update::kIncompatible},
      {"path outside the allowlist", [](Release& r) { entry(r, 1, "path") = "instances/alpha/saves/x"; },
       update::kBadAllowlist},
      {"path with ..", [](Release& r) { entry(r, 1, "path") = "libraries/../launch.json"; }, update::kBadAllowlist},
      {"seed in a managed place", [](Release& r) { entry(r, 1, "mode") = "seed"; }, update::kBadAllowlist},
      {"unknown mode", [](Release& r) { entry(r, 1, "mode") = "owned"; }, update::kBadAllowlist},
      {"duplicate differing in case",
       [](Release& r) {
         Value twin = r.manifest["files"][1];
         twin["path"] = "libraries/NET/a.jar";
         r.manifest["files"].push_back(twin);
       },
       update::kBadAllowlist},
      {"entry of 2 GiB", [](Release& r) { entry(r, 1, "size") = 2147483648u; }, nullptr},
      {"entry over 2 GiB", [](Release& r) { entry(r, 1, "size") = 2147483649u; }, update::kBadAllowlist},
      {"upper-case digest", [](Release& r) {
         std::string sha = entry(r, 1, "sha256");
         for (char& c : sha) c = static_cast<char>(std::toupper(c));
         entry(r, 1, "sha256") = sha;
         entry(r, 1, "url") = testing_support::object_url(kOrigin, sha);
       }, update::kBadAllowlist},
      {"short digest", [](Release& r) { entry(r, 1, "sha256") = "abc"; }, update::kBadAllowlist},
      {"url not a URL", [](Release& r) { entry(r, 1, "url") = "not a url"; }, update::kUnparsableDownloadUrl},
      {"relative url", [](Release& r) { entry(r, 1, "url") = "/releases/objects/x"; }, update::kUnparsableDownloadUrl},
      {"url with another port",
       [](Release& r) { entry(r, 1, "url") = "http://127.0.0.1:47614/releases/objects/" + entry(r, 1, "sha256").get<std::string>(); },
       update::kBadDownloadUrl},
      {"url with another host",
       [](Release& r) { entry(r, 1, "url") = "http://localhost:47613/releases/objects/" + entry(r, 1, "sha256").get<std::string>(); },
       update::kBadDownloadUrl},
      {"url with https", [](Release& r) { entry(r, 1, "url") = "https://127.0.0.1:47613/releases/objects/" + entry(r, 1, "sha256").get<std::string>(); },
       update::kBadDownloadUrl},
      {"url with a query", [](Release& r) { entry(r, 1, "url") = entry(r, 1, "url").get<std::string>() + "?a=1"; },
       update::kBadDownloadUrl},
      {"url with an empty query", [](Release& r) { entry(r, 1, "url") = entry(r, 1, "url").get<std::string>() + "?"; },
       update::kBadDownloadUrl},
      {"url with an empty fragment", [](Release& r) { entry(r, 1, "url") = entry(r, 1, "url").get<std::string>() + "#"; },
       update::kBadDownloadUrl},
      {"url with a user", [](Release& r) { entry(r, 1, "url") = "http://u@127.0.0.1:47613/releases/objects/" + entry(r, 1, "sha256").get<std::string>(); },
       update::kBadDownloadUrl},
      {"url of another object", [](Release& r) { entry(r, 1, "url") = entry(r, 0, "url"); }, update::kBadDownloadUrl},
      {"url under another folder", [](Release& r) { entry(r, 1, "url") = "http://127.0.0.1:47613/objects/" + entry(r, 1, "sha256").get<std::string>(); },
       update::kBadDownloadUrl},
      {"url with a dot segment", [](Release& r) { entry(r, 1, "url") = "http://127.0.0.1:47613/releases/x/../objects/" + entry(r, 1, "sha256").get<std::string>(); },
       nullptr},
      {"total of 20 GiB", [&](Release& r) { big(r, 10, 2147483648u); }, nullptr},
      {"total over 20 GiB", [&](Release& r) {
         big(r, 10, 2147483648u);
         r.manifest["files"].push_back(r.manifest["files"][0]);
         r.manifest["files"][10]["path"] = "libraries/one-more";
         r.manifest["files"][10]["size"] = 1u;
       }, update::kReleaseTooLarge},
      // The earliest failing step wins: a foreign URL after an oversize entry.
      {"allowlist before URL", [](Release& r) {
         entry(r, 0, "url") = "https://example.invalid/x";
         entry(r, 1, "size") = 2147483649u;
       }, update::kBadDownloadUrl},
      {"entry order decides", [](Release& r) {
         entry(r, 0, "size") = 2147483649u;
         entry(r, 1, "url") = "https://example.invalid/x";
       }, update::kBadAllowlist},
  };
  for (const Row& row : rows) {
    Release r = sample();
    row.mutate(r);
    if (!row.keep_signature) r.sign();
    auto m = check(r);
    if (row.expected)
      EXPECT_EQ(m ? std::string("accepted") : m.error(), row.expected) << row.name;
    else
      EXPECT_TRUE(m) << row.name << ": " << m.error();
  }
}

TEST(Authenticated, KeyIsCheckedFirst) {
  Release r = sample();
  auto settings = r.settings();
  settings.public_key = update::unhex("0200000000000000000000000000000000000000000000000000000000000000").value();
  auto env = r.envelope();
  env.signature = "bad";
  EXPECT_EQ(update::authenticated(env, settings).error(), update::kBadReleaseKey);
  // A key that decodes but has small order is refused by the strict verification.
  settings.public_key = update::unhex("0100000000000000000000000000000000000000000000000000000000000000").value();
  EXPECT_EQ(update::authenticated(r.envelope(), settings).error(), update::kBadSignature);
  // Another valid key: the signature does not verify.
  settings.public_key = update::unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a").value();
  EXPECT_EQ(update::authenticated(r.envelope(), settings).error(), update::kBadSignature);
}

TEST(Authenticated, OverHttpsOnlyTheSameOrigin) {
  Release r = make_release("https://updates.example", {{"libraries/a.jar", "a"}});
  ASSERT_TRUE(check(r));
  auto settings = r.settings();
  settings.manifest_url = support::url::parse("https://updates.example:443/releases/m.json").value();
  EXPECT_TRUE(update::authenticated(r.envelope(), settings)) << "default port made explicit";
  // Plain http to a host that is not loopback never passes, even on the same origin.
  Release plain = make_release("http://updates.example", {{"libraries/a.jar", "a"}});
  EXPECT_EQ(check(plain).error(), update::kBadDownloadUrl);
}

TEST(Envelope, ReadingForms) {
  Release r = sample();
  std::string manifest = support::canonical::bytes(r.manifest);
  std::string sig = "\"" + r.signature + "\"";
  // Member order and white space do not change the signed bytes.
  auto reordered = update::read_envelope(" {\n \"signature\" : " + sig + ",\n \"manifest\" : " + r.manifest.dump(2) + " }\n");
  ASSERT_TRUE(reordered) << reordered.error();
  EXPECT_TRUE(update::authenticated(*reordered, r.settings()));
  // The two-element array form.
  auto array = update::read_envelope("[" + manifest + "," + sig + "]");
  ASSERT_TRUE(array);
  EXPECT_TRUE(update::authenticated(*array, r.settings()));

  for (std::string bad : {"{\"manifest\":" + manifest + "}",
                          "{\"manifest\":" + manifest + ",\"signature\":" + sig + ",\"extra\":1}",
                          "{\"manifest\":" + manifest + ",\"signature\":" + sig + ",\"signature\":" + sig + "}",
                          "{\"manifest\":" + manifest + ",\"signature\":" + sig + "} x",
                          "[" + manifest + "]", "[" + manifest + "," + sig + ",1]",
                          "{\"manifest\":" + manifest + ",\"signature\":7}", std::string("")})
    EXPECT_FALSE(update::read_envelope(bad)) << bad.substr(0, 40);
}

TEST(Envelope, DuplicatesInsideTheManifestKeepTheLastValue) {
  Release r = sample();
  // Signed over the value with version "alpha-2"; the document repeats the key.
  r.manifest["version"] = "alpha-2";
  r.sign();
  std::string text = support::canonical::bytes(r.manifest);
  text.insert(1, "\"version\":\"alpha-0\",");
  auto env = update::read_envelope("{\"manifest\":" + text + ",\"signature\":\"" + r.signature + "\"}");
  ASSERT_TRUE(env);
  auto m = update::authenticated(*env, r.settings());
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->version, "alpha-2");
}

TEST(Envelope, PositionalManifestAndEntries) {
  Release r = sample();
  Value files = Value::array();
  for (const auto& e : r.manifest["files"])
    files.push_back(Value::array({e["path"], e["size"], e["sha256"], e["url"], e["mode"]}));
  r.manifest = Value::array({1u, "alpha-3", 3u, "macos-aarch64", "1.21.1", "21.1.251", files});
  r.sign();
  auto m = check(r);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->files[1].path, "libraries/net/a.jar");
  r.manifest.erase(6);
  r.sign();
  EXPECT_EQ(check(r).error(), update::kBadSchema);
}

TEST(Envelope, WrittenCompactAndVerifiesAgain) {
  Release r = sample();
  std::string bytes = r.envelope_bytes();
  EXPECT_EQ(bytes, "{\"manifest\":" + support::canonical::bytes(r.manifest) + ",\"signature\":\"" + r.signature + "\"}");
  auto back = update::read_envelope(bytes);
  ASSERT_TRUE(back);
  EXPECT_TRUE(update::authenticated(*back, r.settings()));
  EXPECT_TRUE(update::same_manifest(back->manifest, r.manifest));
  Value other = r.manifest;
  other["sequence"] = 8u;
  EXPECT_FALSE(update::same_manifest(other, r.manifest));
}

TEST(Unhex, Form) {
  auto k = update::unhex("00ff10" + std::string(58, 'a'));
  ASSERT_TRUE(k);
  EXPECT_EQ((*k)[0], 0x00);
  EXPECT_EQ((*k)[1], 0xff);
  EXPECT_EQ((*k)[2], 0x10);
  for (std::string bad : {std::string(63, 'a'), std::string(65, 'a'), "A" + std::string(63, 'a'), "g" + std::string(63, 'a')})
    EXPECT_EQ(update::unhex(bad).error(), update::kBadSignatureOrHash);
}

TEST(SecureUrl, Table) {
  struct Case {
    const char* url;
    bool secure;
  } cases[] = {
      {"https://api.example/releases/m.json", true},
      {"https://api.example:8443/x", true},
      {"HTTPS://API.EXAMPLE/x", true},
      {"http://127.0.0.1:47613/x", true},
      {"http://localhost/x", true},
      {"http://[::1]:8080/x", true},
      {"http://api.example/x", false},
      {"http://127.0.0.2/x", false},
      {"ftp://127.0.0.1/x", false},
      {"https://user@api.example/x", false},
      {"https://user:pw@api.example/x", false},
      {"https://:pw@api.example/x", false},
      {"https://api.example/x?", false},
      {"https://api.example/x?a", false},
      {"https://api.example/x#", false},
      {"https://api.example/x#top", false},
      {"https://api.example/?#", false},
  };
  for (const auto& c : cases) {
    auto url = support::url::parse(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(update::secure_url(*url), c.secure) << c.url;
  }
  EXPECT_FALSE(support::url::parse("not a url"));
  EXPECT_FALSE(support::url::parse("/relative/path"));
}

TEST(ProductionSettings, FromTheBuildSettings) {
  // Tests are built with the loopback configuration and the test release key.
  auto s = update::production_settings();
  ASSERT_TRUE(s) << s.error();
  std::string base(config::api_base);
  while (base.ends_with('/')) base.pop_back();
  EXPECT_EQ(s->manifest_url.text(), base + "/releases/channels/alpha-macos-aarch64/manifest.json");
  EXPECT_EQ(s->manifest_url.path, "/releases/channels/alpha-macos-aarch64/manifest.json");
  EXPECT_EQ(s->public_key, testing_support::release_public_key());
  EXPECT_TRUE(update::secure_url(s->manifest_url));
}

TEST(ReleaseFactory, WritesTheBackendLayout) {
  testing_support::TempDir dir;
  Release r = sample();
  r.write_to(dir.path());
  auto env = update::read_envelope(testing_support::read_file(dir / std::string(testing_support::kReleaseChannelPath)));
  ASSERT_TRUE(env);
  auto m = update::authenticated(*env, r.settings());
  ASSERT_TRUE(m);
  for (const auto& e : m->files)
    EXPECT_EQ(support::crypto::sha256_hex(testing_support::read_file(dir / ("releases/objects/" + e.sha256))), e.sha256);
}

}  // namespace
