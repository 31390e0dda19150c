// The embedded page: brotli streams, the request lookup with its fallbacks, content
// types, the served security policy and the application context. A small table built
// here shows the lookup rules; the real table is checked against this build folder's
// own built page on disk.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include <httplib.h>

#include "self_update.hpp"
#include "shell/core/assets.hpp"
#include "shell/core/context.hpp"
#include "shell/core/csp.hpp"
#include "shell/core/page.hpp"
#include "shell/core/script_hashes.hpp"
#include "shell/embedded.hpp"
#include "support/crypto.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace assets = shell::assets;
namespace fs = std::filesystem;

// Brotli-compresses the text in one call. The buffer starts at the encoder's worst-case bound plus
// 16 spare bytes, so the call does not run out of room, and is then cut to the length really
// written.
std::vector<std::uint8_t> brotli(const std::string& bytes) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16);
  // Goes in as the buffer's capacity and comes back as the number of bytes written.
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                                    reinterpret_cast<const std::uint8_t*>(bytes.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// The seed is fixed, so each run gets the same bytes. They barely compress, which keeps the stream
// about as long as its input.
std::string random_bytes(std::size_t n) {
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Builds a policy source with the crypto helper and OpenSSL's encoder instead of calling
// shell::script_hashes. The 32-byte digest becomes 44 base64 characters; with the 8 of "'sha256-"
// and the closing quote that makes 53.
std::string hash_source(const std::string& bytes) {
  support::crypto::Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  auto digest = sha.finish();
  EXPECT_TRUE(digest);
  // EVP_EncodeBlock adds a terminating zero, so 45 of the 64 bytes are used and the buffer can be
  // read as a C string.
  unsigned char text[64] = {};
  EVP_EncodeBlock(text, digest->data(), 32);
  return "'sha256-" + std::string(reinterpret_cast<char*>(text)) + "'";
}

// A table like the generator's, from plain files; `streams` overrides a file's stream.
class Fixture {
 public:
  // The order matters: the files are compressed first, then `streams` replaces or adds entries,
  // and only then are the table's entries made from the result. A key given only in `streams`,
  // such as "/b" in site(), gets an entry but has no plain text.
  explicit Fixture(std::map<std::string, std::string> files,
                   std::map<std::string, std::vector<std::uint8_t>> streams = {})
      : files_(std::move(files)) {
    for (const auto& [key, bytes] : files_) streams_[key] = brotli(bytes);
    for (auto& [key, s] : streams) streams_[key] = std::move(s);
    // A std::map iterates in key order, so the entries come out sorted by key.
    for (const auto& [key, s] : streams_) entries_.push_back({key, s});
    table_.assets = entries_;
    table_.script_hashes = hashes_;
    table_.pages = pages_;
  }
  // The table refers to arrays held in this object, so a copy's table would still point into the
  // original. Declaring this also removes the implicit move; site() can return a Fixture only
  // because the returned temporary is built directly in the caller's variable.
  Fixture(const Fixture&) = delete;
  const assets::Table& table() const { return table_; }
  // Throws std::out_of_range for a key that came only through `streams`.
  const std::string& file(const std::string& key) const { return files_.at(key); }

 private:
  std::map<std::string, std::string> files_;
  std::map<std::string, std::vector<std::uint8_t>> streams_;
  std::vector<assets::Asset> entries_;
  // Shared by the whole table: the policy test finds it both for "/" and for "/a", while own_ is
  // listed under "/a.html" alone.
  const std::string_view hashes_[1] = {"'sha256-GLOBAL'"};
  const std::string_view own_[1] = {"'sha256-OWN'"};
  const assets::PageHashes pages_[1] = {{"/a.html", own_}};
  assets::Table table_;
};

// Each entry serves a lookup rule: "/a.html" is reached by adding ".html", "/x/index.html" as a
// folder's index, "/index.html" as the last resort. "/empty.txt" and the 20000 random bytes are
// for the round trip.
Fixture site() {
  return Fixture({
      {"/index.html", "<!doctype html><title>index</title>"},
      {"/a.html", "<!doctype html><title>a</title>"},
      {"/x/index.html", "<!doctype html><title>x</title>"},
      {"/assets/app-AAAA1111.js", "console.log(1)"},
      {"/assets/big.bin", random_bytes(20000)},
      {"/empty.txt", ""},
      {"/b.html", "<!doctype html><title>b</title>"},
  },
                 {{"/b", {0x1b, 0x00}}});  // a stream that stops short: "/b" falls to "/b.html"
}

// A path can match as written, with ".html" added or as a folder holding an index.html; whatever
// matches nothing gets "/index.html". The key in the answer tells which entry was used, so a
// fallback can be told from a direct hit.
TEST(AssetLookup, FallbacksInOrder) {
  Fixture f = site();
  struct Case {
    std::string path, key;
  };
  // Escapes are decoded before the lookup: "/%61.html" finds "/a.html". Dot segments are not
  // resolved, so "/%2e%2e/a.html" does not reach "/a.html" but ends at the index, as do broken
  // escapes and bytes that are not UTF-8. A script name that is not in the table also gets the
  // index page, not a failure.
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/news", "/index.html"},
      {"/a", "/a.html"},
      {"/a/", "/a.html"},
      {"/x", "/x/index.html"},
      {"/x/", "/x/index.html"},
      {"/assets/app-AAAA1111.js", "/assets/app-AAAA1111.js"},
      {"/assets/app-BBBB2222.js", "/index.html"},
      {"/%61.html", "/a.html"},
      {"/%2e%2e/a.html", "/index.html"},
      {"/%zz", "/index.html"},
      {"/%", "/index.html"},
      {"/%ff%fe", "/index.html"},
      {"/b", "/b.html"},
      {"//", "/index.html"},
  };
  for (const auto& c : cases) {
    auto r = assets::serve(f.table(), c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->key, c.key) << c.path;
  }
}

// The last resort is an ordinary entry of the table. Without it an unmatched path has no answer,
// while "/a" still reaches "/a.html".
TEST(AssetLookup, NothingWithoutAnIndex) {
  Fixture f(std::map<std::string, std::string>{{"/a.html", "<html></html>"}});
  EXPECT_FALSE(assets::serve(f.table(), "/missing"));
  EXPECT_TRUE(assets::serve(f.table(), "/a"));
}

// Unlike serve(), get() takes the exact key and tries nothing else: "/b" has an entry, but its
// stream does not decode, so the result is empty even though "/b.html" exists.
TEST(AssetStreams, RoundTripAndBrokenStreams) {
  Fixture f = site();
  for (std::string key : {"/assets/big.bin", "/empty.txt", "/x/index.html"}) {
    auto bytes = assets::get(f.table(), key);
    // Tells a missing result from an empty file: "/empty.txt" must give a present, zero-length
    // value.
    ASSERT_TRUE(bytes) << key;
    EXPECT_EQ(*bytes, f.file(key)) << key;
  }
  EXPECT_FALSE(assets::get(f.table(), "/nope"));
  EXPECT_FALSE(assets::get(f.table(), "/b"));

  // Each variant breaks the same valid stream in one way: cut in half, one byte left over after
  // the end, or the first byte, where the stream header begins, inverted. Decoding has to consume
  // the whole input and reach the stream's end, so a leftover byte is as bad as a missing one.
  // Zero bytes are no stream either; even an empty file compresses to something.
  auto good = brotli(random_bytes(9000));
  auto truncated = good;
  truncated.resize(good.size() / 2);
  auto trailing = good;
  trailing.push_back(0x00);
  auto corrupt = good;
  corrupt[0] ^= 0xff;
  EXPECT_TRUE(assets::decompress(good));
  EXPECT_FALSE(assets::decompress(truncated));
  EXPECT_FALSE(assets::decompress(trailing));
  EXPECT_FALSE(assets::decompress(corrupt));
  EXPECT_FALSE(assets::decompress({}));
}

TEST(AssetServing, ContentTypesAndPolicyOnHtmlOnly) {
  struct Case {
    std::string key, bytes, type;
  };
  // The named files have no bytes here, so their extension alone must decide. "/blob" has no
  // extension and is judged by its leading bytes, with application/octet-stream when these match
  // nothing known.
  const Case cases[] = {
      {"/index.html", "", "text/html"},
      {"/assets/index-X.js", "", "text/javascript"},
      {"/assets/index-X.css", "", "text/css"},
      {"/f.woff2", "", "font/woff2"},
      {"/f.woff", "", "font/woff"},
      {"/c.jpg", "", "image/jpeg"},
      {"/licenses/press-start-2p.txt", "", "text/plain"},
      {"/blob", "<!DOCTYPE html>", "text/html"},
      {"/blob", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"/blob", "wOF2....", "font/woff2"},
      {"/blob", "wOFF....", "font/woff"},
      {"/blob", "\x01\x02", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(assets::content_type(c.key, c.bytes), c.type) << c.key;

  Fixture f = site();
  auto index = assets::serve(f.table(), "/");
  // Stops the test before the optional policy is dereferenced below.
  ASSERT_TRUE(index && index->policy);
  // The index page has no hashes of its own in this table, so its policy gains the shared source
  // and nothing else.
  EXPECT_EQ(*index->policy, shell::csp::add_sources(shell::csp::kProduction, "script-src",
                                                    std::vector<std::string>{"'sha256-GLOBAL'"}));
  auto a = assets::serve(f.table(), "/a");
  ASSERT_TRUE(a && a->policy);
  // The shared hashes come before the page's own. The closing semicolon in the searched text shows
  // that nothing follows them in the directive.
  EXPECT_NE(a->policy->find("script-src 'self' 'sha256-GLOBAL' 'sha256-OWN';"), std::string::npos);
  auto script = assets::serve(f.table(), "/assets/app-AAAA1111.js");
  ASSERT_TRUE(script);
  EXPECT_FALSE(script->policy);
  EXPECT_EQ(script->content_type, "text/javascript");
}

TEST(Policy, TextsAndAdditions) {
  // Pins the exact length of both policies, so an edit to either text has to be made knowingly.
  // The embedded page test below counts on the same 294.
  EXPECT_EQ(shell::csp::kProduction.size(), 294u);
  EXPECT_EQ(shell::csp::kDevelopment.size(), 306u);

  // New sources go to the end of the named directive, whether or not another directive follows it.
  // A directive that is absent is appended to the policy with just the new sources.
  std::vector<std::string> two{"'a'", "'b'"};
  EXPECT_EQ(shell::csp::add_sources("default-src 'self'; script-src 'self'; img-src data:", "script-src", two),
            "default-src 'self'; script-src 'self' 'a' 'b'; img-src data:");
  EXPECT_EQ(shell::csp::add_sources("default-src 'self'; script-src 'self'", "script-src", two),
            "default-src 'self'; script-src 'self' 'a' 'b'");
  EXPECT_EQ(shell::csp::add_sources("default-src 'self'", "style-src", two), "default-src 'self'; style-src 'a' 'b'");
  // The directive name must match as a whole: "script-src-elem" begins with "script-src" but is
  // left alone.
  EXPECT_EQ(shell::csp::add_sources("script-src-elem x; script-src y", "script-src", two),
            "script-src-elem x; script-src y 'a' 'b'");
  // With nothing to add the policy comes back unchanged.
  EXPECT_EQ(shell::csp::add_sources("script-src y", "script-src", {}), "script-src y");
}

// Both script tags carry the same placeholder text, so replacing all occurrences with one value
// would fail here. The policy must list the script nonces in page order after the given hash, and
// the style nonce under style-src.
TEST(Policy, EachNoncePlaceholderGetsItsOwnNonce) {
  std::string html = "<script nonce=\"{{BRANTOVER_SCRIPT_NONCE}}\"></script>"
                     "<script nonce=\"{{BRANTOVER_SCRIPT_NONCE}}\"></script>"
                     "<style nonce=\"{{BRANTOVER_STYLE_NONCE}}\"></style>";
  auto page = shell::csp::serve_html(shell::csp::kProduction, html, std::vector<std::string>{"'sha256-H'"});
  EXPECT_EQ(page.html.find("{{"), std::string::npos);
  std::vector<std::string> nonces;
  for (auto at = page.html.find("nonce=\""); at != std::string::npos; at = page.html.find("nonce=\"", at + 1)) {
    // Skips the 7 characters of nonce=" so that the substring runs from the value's first
    // character to its closing quote.
    auto start = at + 7;
    nonces.push_back(page.html.substr(start, page.html.find('"', start) - start));
  }
  ASSERT_EQ(nonces.size(), 3u);
  EXPECT_NE(nonces[0], nonces[1]);
  EXPECT_NE(page.policy.find("script-src 'self' 'sha256-H' 'nonce-" + nonces[0] + "' 'nonce-" + nonces[1] + "';"),
            std::string::npos);
  EXPECT_NE(page.policy.find("style-src 'self' 'unsafe-inline' 'nonce-" + nonces[2] + "';"), std::string::npos);
}

// The table compiled into the launcher holds exactly the page built in this build folder,
// with this folder's API base, whatever another build folder built since.
TEST(EmbeddedPage, MatchesThisBuildsPageAndCarriesTheScriptHash) {
  const fs::path page = BRANTOVER_PAGE_DIR;
  const auto& table = shell::embedded::table();
  std::map<std::string, int> kinds;
  std::string script;
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(page)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    // Turns a path on disk into a table key: a file assets/x.js under the page folder becomes
    // "/assets/x.js". generic_string() gives forward slashes on every platform.
    std::string key = "/" + fs::relative(entry.path(), page).generic_string();
    std::string plain = testing_support::read_file(entry.path());
    auto embedded = assets::get(table, key);
    ASSERT_TRUE(embedded) << key;
    EXPECT_EQ(*embedded, plain) << key;
    ++kinds[std::string(assets::content_type(key, plain))];
    // The count of types below allows a single script, so the order in which the folder is walked
    // does not decide which one is kept.
    if (key.ends_with(".js")) script = plain;
  }
  // Ten Manrope faces and two of the pixel font, WOFF2 only.
  EXPECT_EQ(files, 17u);
  // The loop shows that each file on disk is in the table; the equal count shows that the table
  // holds nothing more.
  EXPECT_EQ(table.assets.size(), 17u);
  // The whole map is compared, so a new type or one file more fails: 1 + 1 + 1 + 1 + 12 + 1 makes
  // the 17 above.
  EXPECT_EQ(kinds, (std::map<std::string, int>{{"text/html", 1}, {"text/javascript", 1}, {"text/css", 1},
                                               {"image/jpeg", 1}, {"font/woff2", 12},
                                               {"text/plain", 1}}));
  ASSERT_TRUE(assets::get(table, "/licenses/press-start-2p.txt"));
  // Looks for the base as a complete quoted string, so a longer address that merely begins with it
  // does not pass.
  EXPECT_NE(script.find(std::string("\"") + BRANTOVER_PAGE_API_BASE + "\""), std::string::npos)
      << "the page was built for another API base";

  auto index = assets::serve(table, "/");
  ASSERT_TRUE(index && index->policy);
  std::string hash = hash_source(script);
  EXPECT_EQ(hash.size(), 53u);
  // The digest is computed from the script on disk, so this ties the hash compiled into the table
  // to the bytes the page really loads.
  EXPECT_EQ(assets::hash_sources(table, "/index.html"), std::vector<std::string>{hash});
  EXPECT_EQ(*index->policy, shell::csp::add_sources(shell::csp::kProduction, "script-src",
                                                    std::vector<std::string>{hash}));
  // The production policy's 294 characters plus one space and the 53-character source.
  EXPECT_EQ(index->policy->size(), 294u + 54u);
  EXPECT_EQ(index->body.find("<script>"), std::string::npos);  // no inline script
}

TEST(Context, CompiledInValues) {
  auto c = shell::build_context(shell::embedded::table(), shell::embedded::icon());
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->config.product_name, "BRANTOVER Launcher");
  EXPECT_EQ(c->config.version, self_update::info().version);
  // Together 0.1.17. These three numbers are fixed here and must change with the version, while
  // the line above follows self_update::info().
  EXPECT_EQ(c->package.version.major, 0u);
  EXPECT_EQ(c->package.version.minor, 1u);
  EXPECT_EQ(c->package.version.patch, 17u);
  EXPECT_EQ(c->config.package_name, "tindervalley-launcher");
  EXPECT_EQ(c->config.bundle_icons, (std::vector<std::string>{"icons/icon.icns", "icons/128x128.png"}));
  EXPECT_EQ(c->dev_server.host, "localhost");
  EXPECT_EQ(c->dev_server.port, 1420u);
  ASSERT_EQ(c->config.windows.size(), 1u);
  const auto* w = c->window("main");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->title, "BRANTOVER Launcher");
  EXPECT_EQ(w->page, "index.html");
  EXPECT_EQ(std::tuple(w->width, w->height, w->min_width, w->min_height), std::tuple(1280, 800, 980, 700));
  EXPECT_FALSE(w->decorations);
  EXPECT_TRUE(w->centered && w->resizable && w->visible && w->focused && w->file_drop);
  EXPECT_FALSE(w->devtools);
  ASSERT_TRUE(c->default_icon);
  EXPECT_EQ(c->default_icon->width, 128);
  EXPECT_EQ(c->default_icon->height, 128);
  // 128 x 128 pixels at 4 bytes each.
  EXPECT_EQ(c->default_icon->rgba.size(), 65536u);
}

TEST(Context, VersionAndDevServerParsing) {
  EXPECT_TRUE(shell::parse_version("0.1.17"));
  EXPECT_TRUE(shell::parse_version("1.2.3-beta.1+build"));
  // Exactly three numeric parts are required, none empty, signed or with a leading zero. Only a
  // pre-release or build suffix may follow, as in the accepted "1.2.3-beta.1+build".
  for (std::string bad : {"", "1", "1.2", "1.2.x", "01.2.3", "1..3", "1.2.3.4", "-1.2.3"})
    EXPECT_FALSE(shell::parse_version(bad)) << bad;
  EXPECT_TRUE(shell::parse_dev_server("http://localhost:1420/"));
  // The address must be plain http with a host and an explicit port, and the port must fit 1 to
  // 65535: 0 and 70000 are both refused. A trailing slash is accepted.
  for (std::string bad : {"https://localhost:1420", "http://localhost", "http://:1420", "http://h:0", "http://h:70000"})
    EXPECT_FALSE(shell::parse_dev_server(bad)) << bad;
}


// A stand-in for the development server on an ephemeral loopback port.
class DevServer {
 public:
  // The handlers are in place and the port is bound before the thread starts, so port() is valid
  // as soon as the constructor returns. The thread captures `this`, so the object must stay where
  // it is.
  DevServer() {
    server_.Get("/index.html", [](const httplib::Request&, httplib::Response& res) {
      // The page test expects plain "text/html" for this answer, so the charset parameter must be
      // gone by then.
      res.set_content(std::string(kHtml), "text/html; charset=utf-8");
    });
    server_.Get("/src/main.tsx", [](const httplib::Request& req, httplib::Response& res) {
      // Echoes the query, so the body shows whether the page's request kept it: "?t=5" gives
      // "export const t = 5;".
      res.set_content("export const t = " + req.get_param_value("t") + ";", "text/javascript");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");  // connections wait in the backlog until it serves
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~DevServer() {
    // Stopping makes listen_after_bind() return, which lets the join finish. Destroying a thread
    // that is still joinable would end the program.
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }

  // Must equal the inline script in kHtml byte for byte, since the expected policy holds the hash
  // of this text; one extra space would give another digest.
  static constexpr std::string_view kPreamble = "import '/@react-refresh';";
  static constexpr std::string_view kHtml =
      "<!doctype html><html><head><script type=\"module\">import '/@react-refresh';</script>"
      "<script type=\"module\" src=\"/src/main.tsx\"></script></head><body></body></html>";

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(PageServing, EachBuildKindUnderItsOwnPolicy) {
  DevServer dev;
  auto production = shell::build_context(shell::embedded::table(), shell::embedded::icon());
  ASSERT_TRUE(production) << production.error();
  // A copy of the production context with only the flag and the server address changed, so any
  // difference in what is served comes from those two.
  shell::Context development = *production;
  development.config.development = true;
  development.dev_server = {"127.0.0.1", static_cast<unsigned>(dev.port())};

  auto embedded_index = assets::get(shell::embedded::table(), "/index.html");
  ASSERT_TRUE(embedded_index);
  std::vector<std::string> table_hashes = assets::hash_sources(shell::embedded::table(), "/index.html");
  std::vector<std::string> preamble_hash{shell::script_hashes::hash_source(DevServer::kPreamble)};
  struct Case {
    const shell::Context* context;
    const char* target;
    std::optional<std::string> body;  // none: no answer
    std::string type;
    std::optional<std::string> policy;
  } cases[] = {
      {&*production, "/", *embedded_index, "text/html",
       shell::csp::add_sources(shell::csp::kProduction, "script-src", table_hashes)},
      {&*production, "/index.html?x=1", *embedded_index, "text/html",
       shell::csp::add_sources(shell::csp::kProduction, "script-src", table_hashes)},
      {&development, "/index.html", std::string(DevServer::kHtml), "text/html",
       shell::csp::add_sources(shell::csp::kDevelopment, "script-src", preamble_hash)},
      {&development, "/src/main.tsx?t=5", "export const t = 5;", "text/javascript", std::nullopt},
      {&development, "/missing.js", std::nullopt, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.context->config.development ? "development " : "production ") + c.target);
    auto r = shell::page::serve(*c.context, c.target);
    // Both sides must agree on whether there is an answer, so past the check below `c.body` can be
    // dereferenced as well.
    ASSERT_EQ(r.has_value(), c.body.has_value());
    if (!r) continue;
    EXPECT_EQ(r->body, *c.body);
    EXPECT_EQ(r->content_type, c.type);
    EXPECT_EQ(r->policy, c.policy);
  }
  // With the development server down, a development build serves nothing of the table.
  development.dev_server.port = 1;
  // The table does hold "/index.html", so an empty result here means that the failed connection
  // was not covered up by the embedded page.
  EXPECT_FALSE(shell::page::serve(development, "/index.html"));
}

}  // namespace
