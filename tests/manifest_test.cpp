// The signed release check over releases made by the test factory.
#include <gtest/gtest.h>

#include <functional>
#include <span>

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

// Makes signed releases, changes them in one respect and compares the check's answer with the
// exact error text. Most changes are made to the manifest of a fresh sample, which must then be
// signed again, or the signature error would hide the one under test. The envelope tests cover the
// step before, where text becomes a manifest and a signature, and hold the two readers to the same
// results. The rest covers the entry reader that works on pieces, the key and URL rules, the
// built-in settings and the layout on disk.
constexpr const char* kOrigin = "http://127.0.0.1:47613";

// Tests refer to these entries by position: 0 is launch.json, 1 the managed jar of 9 bytes, 3 the
// seed file. A change to the order or contents has to be followed in the tests below.
Release sample() {
  return make_release(kOrigin, {{"launch.json", "{}"},
                                {"libraries/net/a.jar", "jar bytes"},
                                {"assets/objects/ab/ab00000000000000000000000000000000000000", "asset"},
                                {"instances/alpha/config/a.toml", "seed", "seed"}},
                      "alpha-1.0.0", 7);
}

// Envelope and settings come from the same release, so an untouched one passes. No file contents
// are passed to the check.
std::expected<update::Manifest, std::string> check(const Release& r) {
  return update::authenticated(r.envelope(), r.settings());
}

// Gives a reference into the manifest, so an assignment changes the release itself, and a key that
// is not there yet is added. The signature stays the old one until sign is called.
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
  // Replaces the files with n entries that differ in path and digest. The digest is the index with
  // zeros in front: 12 gives 62 zeros and then "12". The URL is made from it, so count and sizes
  // are the only things left to refuse.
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
  // Limits are tested in pairs, the last accepted value and the first refused one. "alpha-" has 6
  // bytes, so 58 more make the 64 that pass and 59 make 65. A signature of the wrong form has a
  // different text from a well-formed one that does not verify.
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
         // The copy differs from entry 1 only in the case of one folder. The two paths would be
         // one file on a disk that ignores case, so they count as duplicates.
         Value twin = r.manifest["files"][1];
         twin["path"] = "libraries/NET/a.jar";
         r.manifest["files"].push_back(twin);
       },
       update::kBadAllowlist},
      {"entry of 2 GiB", [](Release& r) { entry(r, 1, "size") = 2147483648u; }, nullptr},
      {"entry over 2 GiB", [](Release& r) { entry(r, 1, "size") = 2147483649u; }, update::kBadAllowlist},
      {"upper-case digest", [](Release& r) {
         // The URL is rebuilt from the upper-case digest so that the two still agree and the form
         // of the digest is what gets refused.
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
         // Ten entries of 2 GiB make exactly 20 GiB, which the row before shows is accepted; the
         // eleventh adds a single byte.
         big(r, 10, 2147483648u);
         r.manifest["files"].push_back(r.manifest["files"][0]);
         // Without a path of its own the copy would repeat entry 0 and could be refused as a
         // duplicate.
         r.manifest["files"][10]["path"] = "libraries/one-more";
         r.manifest["files"][10]["size"] = 1u;
       }, update::kReleaseTooLarge},
      // The earliest failing step wins: a foreign URL after an oversize entry.
      {"allowlist before URL", [](Release& r) {
         // Entry 0 has the foreign URL and entry 1 the excess size, and the URL error wins. Each
         // entry is therefore checked in full before the next one, not all sizes ahead of all
         // URLs.
         entry(r, 0, "url") = "https://example.invalid/x";
         entry(r, 1, "size") = 2147483649u;
       }, update::kBadDownloadUrl},
      {"entry order decides", [](Release& r) {
         // The same two faults the other way round: now the size of entry 0 is met first.
         entry(r, 0, "size") = 2147483649u;
         entry(r, 1, "url") = "https://example.invalid/x";
       }, update::kBadAllowlist},
  };
  for (const Row& row : rows) {
    // A fresh release for each row, so that no change carries over to the next.
    Release r = sample();
    row.mutate(r);
    // Rows about the schema or the contents need a valid signature to get past the signature
    // check.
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
  // These bytes do not decode to a key, unlike the two keys tried further down.
  settings.public_key = update::unhex("0200000000000000000000000000000000000000000000000000000000000000").value();
  auto env = r.envelope();
  // This signature is malformed as well and would have its own error; the key error must come
  // before it.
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
  // The manifest URL now names port 443 while the entries' URLs name none. Both mean the same
  // origin, since 443 is the default for https.
  settings.manifest_url = support::url::parse("https://updates.example:443/releases/m.json").value();
  EXPECT_TRUE(update::authenticated(r.envelope(), settings)) << "default port made explicit";
  // Plain http to a host that is not loopback never passes, even on the same origin.
  Release plain = make_release("http://updates.example", {{"libraries/a.jar", "a"}});
  // The release is signed correctly and its files share the manifest's origin, so only the scheme
  // is left to refuse.
  EXPECT_EQ(check(plain).error(), update::kBadDownloadUrl);
}

TEST(Envelope, ReadingForms) {
  Release r = sample();
  // The signature covers these canonical bytes, not the text as it was received, which is why the
  // forms below can still verify.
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

  // Refused are a missing, extra or repeated member, text after the document, an array of one or
  // three elements, a signature that is a number, and empty input.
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
  // Signs the manifest with "alpha-2" before the repeated key is put into the text.
  r.sign();
  std::string text = support::canonical::bytes(r.manifest);
  // Position 1 is just behind the opening brace, so "alpha-0" comes first and the signed value
  // later in the object replaces it.
  text.insert(1, "\"version\":\"alpha-0\",");
  auto env = update::read_envelope("{\"manifest\":" + text + ",\"signature\":\"" + r.signature + "\"}");
  ASSERT_TRUE(env);
  auto m = update::authenticated(*env, r.settings());
  ASSERT_TRUE(m) << m.error();
  // The value that is used must be the one that was signed, not the one that came first.
  EXPECT_EQ(m->version, "alpha-2");
}

TEST(Envelope, PositionalManifestAndEntries) {
  Release r = sample();
  Value files = Value::array();
  // Rewrites each entry as an array in the order path, size, sha256, url, mode, since without keys
  // only the position tells the fields apart.
  for (const auto& e : r.manifest["files"])
    files.push_back(Value::array({e["path"], e["size"], e["sha256"], e["url"], e["mode"]}));
  // The manifest's own order is schemaVersion, version, sequence, platform, the game and loader
  // versions, and then the files.
  r.manifest = Value::array({1u, "alpha-3", 3u, "macos-aarch64", "1.21.1", "21.1.251", files});
  r.sign();
  auto m = check(r);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->files[1].path, "libraries/net/a.jar");
  // Takes away the files, the last of the seven. The shorter array is signed again, so the refusal
  // is about its shape.
  r.manifest.erase(6);
  r.sign();
  EXPECT_EQ(check(r).error(), update::kBadSchema);
}

TEST(Envelope, WrittenCompactAndVerifiesAgain) {
  Release r = sample();
  std::string bytes = r.envelope_bytes();
  // The manifest comes before the signature with no white space between the parts. LeadingEntries
  // relies on this form.
  EXPECT_EQ(bytes, "{\"manifest\":" + support::canonical::bytes(r.manifest) + ",\"signature\":\"" + r.signature + "\"}");
  auto back = update::read_envelope(bytes);
  ASSERT_TRUE(back);
  EXPECT_TRUE(update::authenticated(*back, r.settings()));
  // The manifest that was read back equals the one that was written; a different sequence alone is
  // enough to make two manifests differ.
  EXPECT_TRUE(update::same_manifest(back->manifest, r.manifest));
  Value other = r.manifest;
  other["sequence"] = 8u;
  EXPECT_FALSE(update::same_manifest(other, r.manifest));
}

// The reader that builds the entries straight from the bytes must end exactly where the
// general one does: the same written text, the same manifest or the same error text.
TEST(Envelope, ReadStraightOrThroughTheTreeAlike) {
  const Release base = sample();
  // Signs a changed manifest and returns the envelope's text, so that a row can get past the
  // signature check and show whether both ways agree on what follows.
  auto text_of = [](Value manifest) {
    Release r = sample();
    r.manifest = std::move(manifest);
    r.sign();
    return r.envelope_bytes();
  };
  // Changes the first place where the text occurs. A pattern that is not there fails the test,
  // since otherwise a row could go on testing something other than its name says.
  auto replaced = [](std::string text, std::string_view from, std::string_view to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  const std::string bytes = base.envelope_bytes();
  const std::string manifest = support::canonical::bytes(base.manifest);
  const std::string sig = "\"" + base.signature + "\"";
  Value reordered_entry = base.manifest;
  // "x" and "y" are no real URL or digest. Reading does not mind, and both ways must then refuse
  // the entry with the same error.
  reordered_entry["files"][0] = Value::parse(R"({"url":"x","mode":"managed","size":2,"sha256":"y","path":"launch.json"})");
  Value control = base.manifest;
  control["version"] = "alpha-\n\u0001\"\\é";
  Value wide = base.manifest;
  wide["files"][1]["size"] = 1.5;  // written as a fraction: 1.0 is written 1
  Value negative = base.manifest;
  negative["sequence"] = -1;
  Value empty = base.manifest;
  empty["files"] = Value::array();
  Value positional = base.manifest;
  const Value& first = base.manifest["files"][0];
  // The same entry without keys, inside a manifest that is otherwise an object.
  positional["files"][0] = Value::array({first["path"], first["size"], first["sha256"], first["url"], first["mode"]});
  struct Row {
    const char* name;
    std::string text;
    bool straight;  // read without the tree
  } rows[] = {
      {"compact, as written", bytes, true},
      {"compact, then white space", bytes + "\n", true},
      {"compact but for a space before the signature", replaced(bytes, ",\"signature\":", ", \"signature\":"), true},
      {"signature first, white space around everything",
       " {\n \"signature\" : " + sig + ",\n \"manifest\" : " + base.manifest.dump(2) + " }\n", true},
      {"fields in declared order, files last", "{\"manifest\":" + base.manifest.dump() + ",\"signature\":" + sig + "}",
       true},
      {"an entry's fields in another order", text_of(reordered_entry), true},
      {"escapes for plain characters", replaced(bytes, "libraries/net/a.jar", "libraries\\/net\\u002fa.jar"), true},
      {"escapes the canonical form writes otherwise", replaced(text_of(control), "\\n", "\\u000A"), true},
      {"no files", text_of(empty), true},
      {"a fraction where the schema has an integer", text_of(wide), false},
      {"a negative integer", text_of(negative), false},
      {"an exponent", replaced(bytes, "\"size\":9", "\"size\":9e0"), false},
      {"an integer wider than 64 bits", replaced(bytes, "\"size\":9", "\"size\":18446744073709551616"), false},
      {"schemaVersion wider than 32 bits", replaced(bytes, "\"schemaVersion\":1", "\"schemaVersion\":4294967297"),
       false},
      {"the two-element array", "[" + manifest + "," + sig + "]", false},
      {"an entry as an array", text_of(positional), false},
      {"a key repeated inside an entry", replaced(bytes, "{\"mode\":\"managed\",", "{\"mode\":\"seed\",\"mode\":\"managed\","),
       false},
      {"a key repeated in the manifest", replaced(bytes, "{\"files\":", "{\"version\":\"alpha-0\",\"files\":"), false},
      {"a key repeated in the envelope", bytes.substr(0, bytes.size() - 1) + ",\"signature\":" + sig + "}", false},
      {"an unknown key in an entry", replaced(bytes, "{\"mode\":", "{\"extra\":null,\"mode\":"), false},
      {"an unknown key in the envelope", replaced(bytes, "{\"manifest\":", "{\"x\":1,\"manifest\":"), false},
      {"a signature that is not a string", replaced(bytes, sig, "7"), false},
      {"no signature", "{\"manifest\":" + manifest + "}", false},
      {"invalid UTF-8 in a path", replaced(bytes, "libraries/net", "libraries/\xC0\xAFnet"), false},
      {"a byte-order mark", "\xEF\xBB\xBF" + bytes, false},
      {"text after the document", bytes + " x", false},
      {"cut short", bytes.substr(0, bytes.size() / 2), false},
      {"empty", "", false},
  };
  // Compares the entries in order and field by field.
  auto same_entries = [](const update::Manifest& a, const update::Manifest& b) {
    if (a.files.size() != b.files.size()) return false;
    for (std::size_t i = 0; i < a.files.size(); ++i) {
      const auto &x = a.files[i], &y = b.files[i];
      if (x.path != y.path || x.size != y.size || x.sha256 != y.sha256 || x.url != y.url || x.mode != y.mode)
        return false;
    }
    return true;
  };
  const auto settings = base.settings();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The general reader gives the result that the other one is measured against.
    auto tree = update::read_envelope(row.text);
    auto straight = update::read_signed(row.text);
    ASSERT_EQ(tree.has_value(), straight.has_value());
    // When both refuse the text, their errors must be equal and the row ends here, so its
    // "straight" value is not looked at.
    if (!tree) {
      EXPECT_EQ(tree.error(), straight.error());
      continue;
    }
    // The manifest is filled in only when the entries were built from the bytes. For other
    // accepted texts it stays empty, and the check further down must still give the same result.
    EXPECT_EQ(straight->manifest.has_value(), row.straight);
    // Has to be made before the tree is moved away into the check below.
    auto text = update::envelope_text(*tree);
    EXPECT_EQ(straight->text.bytes, text.bytes);
    // The canonical manifest text is what the signature is checked against, so a difference here
    // would change the outcome.
    EXPECT_EQ(straight->text.canonical(), text.canonical());
    // Handed over, the bytes may become the text: it must be the same text.
    auto owned = update::read_signed(std::string(row.text));
    ASSERT_TRUE(owned);
    EXPECT_EQ(owned->text.bytes, text.bytes);
    EXPECT_EQ(owned->text.canonical(), text.canonical());
    auto want = update::authenticated(std::move(*tree), text.canonical(), settings);
    auto got = update::authenticated(*straight, settings);
    // On a mismatch one side holds a value and the other an error; the message prints the error.
    ASSERT_EQ(want.has_value(), got.has_value()) << (want ? got.error() : want.error());
    // Texts that can be read but not accepted, such as the one with a negative sequence, must fail
    // with the same error both ways.
    if (!want) {
      EXPECT_EQ(want.error(), got.error());
      continue;
    }
    EXPECT_EQ(want->version, got->version);
    EXPECT_EQ(want->sequence, got->sequence);
    EXPECT_EQ(want->schemaVersion, got->schemaVersion);
    EXPECT_TRUE(same_entries(*want, *got));
  }
}

// The look-ahead's reading of a receipt as it comes off the disk: whatever the pieces,
// the entries are those of the whole; a cut or another shape gives only what is whole.
TEST(LeadingEntries, AnyPiecesGiveTheWholesEntries) {
  std::vector<ReleaseFile> files;
  // Forty entries with different paths and contents, so one that is lost, repeated or out of place
  // is noticed.
  for (int i = 0; i < 40; ++i) files.push_back({"libraries/lib" + std::to_string(i) + ".jar", std::to_string(i)});
  const Release r = make_release(kOrigin, files, "alpha-1.0.0", 7);
  const std::string bytes = r.envelope_bytes();
  // The whole manifest read in one go; the results below are compared with this list or with its
  // beginning.
  const auto all = update::read_manifest(r.manifest).value().files;
  // Feeds the text in pieces of the given size and collects the entries handed out. The taker
  // returns false once it has "most" of them, which ends the reading early.
  auto read = [](std::string_view text, std::size_t piece, std::size_t most = SIZE_MAX) {
    std::vector<update::Entry> got;
    update::LeadingEntries entries([&](update::Entry&& e) {
      got.push_back(std::move(e));
      return got.size() < most;
    });
    bool more = true;
    // feed returns whether it wants more, and the loop stops as soon as it does not. The last
    // piece may be shorter, since substr ends with the text.
    for (std::size_t at = 0; more && at < text.size(); at += piece) more = entries.feed(text.substr(at, piece), false);
    // An empty piece marked as the last tells the reader that the text has ended.
    if (more) more = entries.feed({}, true);
    // The reader must be finished either way, stopped by its taker or at the end of the text.
    EXPECT_FALSE(more);
    return got;
  };
  // Takes a span for the second list so that a result can be compared with just the first entries
  // of the whole.
  auto same = [](const std::vector<update::Entry>& a, std::span<const update::Entry> b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (a[i].path != b[i].path || a[i].size != b[i].size || a[i].sha256 != b[i].sha256 || a[i].url != b[i].url ||
          a[i].mode != b[i].mode)
        return false;
    return true;
  };
  // Pieces of one byte split every key, number and string, while the largest size hands over the
  // whole text at once.
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{300}, std::size_t{4096}, bytes.size()})
    EXPECT_TRUE(same(read(bytes, piece), all)) << "pieces of " << piece;
  // Cut inside the twenty-first entry: the twenty before it.
  const std::size_t cut = bytes.find(all[20].sha256);
  EXPECT_TRUE(same(read(std::string_view(bytes).substr(0, cut), 300), std::span(all).first(20)));
  // Stopped by its taker after three.
  EXPECT_TRUE(same(read(bytes, 300, 3), std::span(all).first(3)));
  // Not the writer's own form: nothing.
  const std::string other = R"({"signature":")" + r.signature + R"(","manifest":)" +
                            support::canonical::bytes(r.manifest) + "}";
  EXPECT_TRUE(read(other, 300).empty());
}

TEST(Unhex, Form) {
  // Six digits and 58 more make the 64 that are needed; two digits give one byte, so "00ff10"
  // becomes 0, 255 and 16.
  auto k = update::unhex("00ff10" + std::string(58, 'a'));
  ASSERT_TRUE(k);
  EXPECT_EQ((*k)[0], 0x00);
  EXPECT_EQ((*k)[1], 0xff);
  EXPECT_EQ((*k)[2], 0x10);
  // One digit too few, one too many, an upper-case digit, and a letter that is not hexadecimal.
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
    // Each row has to parse, so that a false answer comes from the rule and not from the parser.
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(update::secure_url(*url), c.secure) << c.url;
  }
  // Text without a scheme and host is already refused by the parser and does not get as far as the
  // rule.
  EXPECT_FALSE(support::url::parse("not a url"));
  EXPECT_FALSE(support::url::parse("/relative/path"));
}

TEST(ProductionSettings, FromTheBuildSettings) {
  // Tests are built with the loopback configuration and the test release key.
  auto s = update::production_settings();
  ASSERT_TRUE(s) << s.error();
  // Slashes at the end are taken off before the path is added, or the expected address would have
  // two in a row.
  std::string base(config::api_base);
  while (base.ends_with('/')) base.pop_back();
  EXPECT_EQ(s->manifest_url.text(), base + "/releases/channels/alpha-macos-aarch64/manifest.json");
  // Also holds the configured base to having no path of its own, since the URL's path starts at
  // "/releases".
  EXPECT_EQ(s->manifest_url.path, "/releases/channels/alpha-macos-aarch64/manifest.json");
  EXPECT_EQ(s->public_key, testing_support::release_public_key());
  EXPECT_TRUE(update::secure_url(s->manifest_url));
}

TEST(ReleaseFactory, WritesTheBackendLayout) {
  testing_support::TempDir dir;
  Release r = sample();
  r.write_to(dir.path());
  // Reads the envelope back from the channel's place under the folder, so the written file must
  // also pass the check.
  auto env = update::read_envelope(testing_support::read_file(dir / std::string(testing_support::kReleaseChannelPath)));
  ASSERT_TRUE(env);
  auto m = update::authenticated(*env, r.settings());
  ASSERT_TRUE(m);
  // Objects are stored under their digest, so the contents of each must hash to the name it was
  // found by.
  for (const auto& e : m->files)
    EXPECT_EQ(support::crypto::sha256_hex(testing_support::read_file(dir / ("releases/objects/" + e.sha256))), e.sha256);
}

}  // namespace
