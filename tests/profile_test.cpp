// launcher_profile against the fake backend (plain http on loopback) and a fake texture
// host (https with the test authority, its name pinned to loopback), with the device
// record in an in-memory store and the skin cache in a temporary data root.
#include <gtest/gtest.h>

#include <sodium.h>

#include <future>

#include "account.hpp"
#include "credential_store.hpp"
#include "credential_store/memory.hpp"
#include "device.hpp"
#include "game.hpp"
#include "profile.hpp"
#include "support/backend/account_world.hpp"
#include "support/backend/device_world.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace cs = credential_store;
namespace fs = std::filesystem;
namespace json = support::json;
using namespace testing_support;

// Built on the first call and shared by every test in this program, so the server certificate and
// the trusted root come from the same authority.
const TestPki& pki() {
  static const TestPki instance;
  return instance;
}

const std::string kTextures = "https://textures.brantover.test/texture/";

// Failures come back as plain text instead of stopping the test, so a comparison with the expected
// PNG fails and prints the reason.
std::string decoded(const std::string& data_url) {
  const std::string prefix = "data:image/png;base64,";
  if (!data_url.starts_with(prefix)) return "not a data URL: " + data_url;
  // Base64 decodes to fewer bytes than it has characters, so the URL's length is room enough; len
  // then gives the true size. With no ignore list and no end pointer, a stray character or
  // trailing text makes the decoding fail.
  std::string out(data_url.size(), '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), data_url.data() + prefix.size(),
                        data_url.size() - prefix.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return "not base64";
  out.resize(len);
  return out;
}

// The default of 64 digits is the usual key length here; tests pass another count, or an
// upper-case letter, to leave the accepted form.
std::string hex_key(char c, std::size_t n = 64) { return std::string(n, c); }

// Each test starts with a signed-in account and a confirmed device, reached through the real begin
// and poll steps against the fake backend.
class Profile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The port is known only once the server listens, so the base URL is built from the result.
    base = account::base_url("http://127.0.0.1:" + std::to_string(fake.listen_http("backend")) + "/").value();
    int port = textures.listen_https("textures", pki().server());
    source.data_root = root;
    // Requests keep the public host name and port 443, which the URL check and the certificate
    // need, while the connection goes to the loopback port.
    source.pins = {{"textures.brantover.test", 443, "127.0.0.1:" + std::to_string(port)}};
    source.roots_pem = pki().ca_pem();
    devices.store = &store;
    // Begin must come first and answers 201; the poll answers 200 only because trust_all confirms
    // the device in between.
    ASSERT_EQ(device::transition(devices, game, base, device::DeviceOperation::begin, "alice", "pw")->status, 201);
    world.trust_all();
    ASSERT_EQ(device::transition(devices, game, base, device::DeviceOperation::poll, {}, {})->status, 200);
    // Drops the sign-in requests, so tests count only what they cause themselves.
    fake.clear_log();
  }

  std::expected<json::Value, std::string> run() { return profile::launcher_profile(game, devices, base.text(), source); }
  // The skin of a profile whose skinUrl is `url`; "null" when there is none.
  std::string skin_for(const std::string& url) {
    // Scripting sets the backend's next profile reply; the texture host has to be set up
    // separately.
    world.script({.skin_url = url});
    auto r = run();
    if (!r) return "error: " + r.error();
    const json::Value& skin = (*r)["skinData"];
    return skin.is_null() ? "null" : decoded(skin.get<std::string>());
  }
  fs::path cache(const std::string& key, const char* ext = ".png") { return root / ".brantover/avatars" / (key + ext); }
  std::size_t texture_requests() { return textures.log().size(); }
  std::string account() { return cs::target(base.text()); }

  // Declaration order matters: world is built on fake, root on home, and devices keeps a pointer
  // to store, which therefore has to outlive it.
  FakeBackend fake;
  FakeBackend textures;
  DeviceWorld world{fake};
  cs::MemoryStore store;
  device::DeviceRuntime devices;
  game::GameRuntime game;
  support::url::Url base;
  TempDir home;
  fs::path root = home / "Library/Application Support/Brantover";
  profile::SkinSource source;
};

TEST_F(Profile, SkinIsDownloadedOnceThenServedFromTheCache) {
  const std::string key = hex_key('a');
  const std::string png = skin_png(64, 64, 4096);
  // The third argument of skin_png is the file's total size in bytes.
  serve_texture(textures, key, png);
  world.script({.skin_url = kTextures + key});

  auto first = run();
  ASSERT_TRUE(first) << first.error();
  const WorldDevice d = world.devices().back();
  // Comparing the dumped text checks the order of the keys too. The uuid is taken from the reply
  // itself, as the test does not know it beforehand.
  EXPECT_EQ(json::dump((*first)["profile"]), json::dump(json::Value{
                                                 {"username", "alice"},
                                                 {"uuid", (*first)["profile"]["uuid"]},
                                                 {"skinUrl", kTextures + key},
                                             }));
  EXPECT_EQ((*first).begin().key(), "profile");
  EXPECT_EQ(decoded((*first)["skinData"].get<std::string>()), png);
  EXPECT_EQ(read_file(cache(key)), png);
  // The temporary file beside the picture must be gone once the store is complete.
  EXPECT_FALSE(fs::exists(cache(key, ".tmp")));
  ASSERT_EQ(fake.log().size(), 1u);
  EXPECT_EQ(fake.log()[0].path, "/api/auth/devices/" + d.id + "/profile");
  EXPECT_EQ(fake.log()[0].header("Authorization"), "Bearer " + d.credential);
  EXPECT_EQ(fake.log()[0].header("Cache-Control"), "no-store");
  ASSERT_EQ(texture_requests(), 1u);
  // The device's credential belongs to the backend alone and must not reach the texture host.
  EXPECT_EQ(textures.log()[0].header("Authorization"), "");

  auto second = run();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*second)["skinData"], (*first)["skinData"]);
  // The count stays at one, so the second picture came from the cache file.
  EXPECT_EQ(texture_requests(), 1u);
}

TEST_F(Profile, SkinProblemsOnlyLeaveThePictureOut) {
  struct Case {
    const char* name;
    std::string url;
    std::optional<std::string> served;  // at the url's key
    bool shown;
    // The URL must be https on the texture host and port 443, named or implied, with a lower-case
    // key and no query. Keys of 32 and 64 digits pass, while 31 and 65 do not.
    bool requested;  // the URL passes, so the texture host is asked
  };
  // A PNG's signature, chunk length, IHDR type, width and height take 8 + 4 + 4 + 4 + 4 = 24
  // bytes, so 23 bytes cannot give the size, and offset 12 is where the type stands. The size
  // limit is inclusive: 131072 bytes pass, 131073 do not.
  const Case cases[] = {
      {"32-digit key, 64x32", kTextures + hex_key('b', 32), skin_png(64, 32), true, true},
      {"default port named", "https://textures.brantover.test:443/texture/" + hex_key('c'), skin_png(64, 64), true, true},
      {"31-digit key", kTextures + hex_key('d', 31), skin_png(64, 64), false, false},
      {"65-digit key", kTextures + hex_key('d', 65), skin_png(64, 64), false, false},
      {"upper-case digits", kTextures + hex_key('D'), skin_png(64, 64), false, false},
      {"other host", "https://api.brantover.test/texture/" + hex_key('e'), skin_png(64, 64), false, false},
      {"other port", "https://textures.brantover.test:8443/texture/" + hex_key('e'), skin_png(64, 64), false, false},
      {"query", kTextures + hex_key('e') + "?v=1", skin_png(64, 64), false, false},
      {"plain http", "http://textures.brantover.test/texture/" + hex_key('e'), skin_png(64, 64), false, false},
      {"128x128", kTextures + hex_key('1'), skin_png(128, 128), false, true},
      {"64x48", kTextures + hex_key('2'), skin_png(64, 48), false, true},
      {"23 bytes", kTextures + hex_key('3'), skin_png(64, 64).substr(0, 23), false, true},
      {"no IHDR", kTextures + hex_key('4'), std::string(skin_png(64, 64)).replace(12, 4, "IDAT"), false, true},
      {"131072 bytes", kTextures + hex_key('5'), skin_png(64, 64, 131072), true, true},
      {"131073 bytes", kTextures + hex_key('6'), skin_png(64, 64, 131073), false, true},
      {"not served", kTextures + hex_key('7'), std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases that reach the texture host each have a key of their own, so a picture cached by an
    // earlier one cannot answer for a later one.
    auto key = profile::skin_url(c.url);
    if (key && c.served) serve_texture(textures, key->key, *c.served);
    textures.clear_log();
    EXPECT_EQ(skin_for(c.url), c.shown ? *c.served : "null");
    EXPECT_EQ(texture_requests(), c.requested ? 1u : 0u);
    // The URL check and the actual request must agree: a refused URL causes no traffic at all.
    EXPECT_EQ(key.has_value(), c.requested);
    if (key) {
      // A download that fails the picture checks must not be stored, or it would be found there on
      // the next run.
      EXPECT_EQ(fs::exists(cache(key->key)), c.shown);
    }
  }

  // A skinUrl that is no string, and a profile without one.
  world.script({.profile_reply = Reply::json(200, R"({"username":"alice","skinUrl":5})")});
  // The profile is passed on as received, even with a skinUrl of the wrong type; only skinData
  // turns null.
  EXPECT_EQ(json::dump(run().value()), R"({"profile":{"username":"alice","skinUrl":5},"skinData":null})");
  world.script({});
  EXPECT_TRUE(run().value()["skinData"].is_null());
}

TEST_F(Profile, CacheFilesAreReadCarefullyAndWrittenBesideNothingElse) {
  const std::string key = hex_key('f');
  const std::string png = skin_png(64, 64);
  serve_texture(textures, key, png);
  // The folder is made by hand because files are planted in it before any download could create
  // it.
  fs::create_directories(cache(key).parent_path());

  // Not a skin, or too long to be one: downloaded again and replaced.
  for (const std::string& stale : {std::string("garbage"), skin_png(64, 64, 131073)}) {
    write_file(cache(key), stale);
    textures.clear_log();
    EXPECT_EQ(skin_for(kTextures + key), png);
    // One request shows that the planted file was rejected; the long one is a well-formed skin
    // just one byte over the limit.
    EXPECT_EQ(texture_requests(), 1u);
    EXPECT_EQ(read_file(cache(key)), png);
  }

  // Another store under way (or broken off): the download is shown, not stored.
  write_file(cache(key), "garbage");
  write_file(cache(key, ".tmp"), "");
  // An existing .tmp file counts as another writer's claim. The picture is still delivered, but
  // both files must stay as they were.
  EXPECT_EQ(skin_for(kTextures + key), png);
  EXPECT_EQ(read_file(cache(key)), "garbage");
  EXPECT_EQ(read_file(cache(key, ".tmp")), "");

  // A cache file that is a link is neither followed nor replaced.
  TempDir elsewhere;
  // The link's target is a valid skin, so a null result can only come from refusing the link, not
  // from bad content.
  write_file(elsewhere / "skin.png", png);
  fs::remove(cache(key));
  fs::remove(cache(key, ".tmp"));
  fs::create_symlink(elsewhere / "skin.png", cache(key));
  textures.clear_log();
  EXPECT_EQ(skin_for(kTextures + key), "null");
  // A link is not treated as a missing file, which would have led to a download.
  EXPECT_EQ(texture_requests(), 0u);
  EXPECT_TRUE(fs::is_symlink(cache(key)));

  // A link on the way to the cache: no skin, and nothing written through it.
  fs::remove_all(root / ".brantover");
  fs::create_symlink(elsewhere.path(), root / ".brantover");
  textures.clear_log();
  EXPECT_EQ(skin_for(kTextures + key), "null");
  EXPECT_EQ(texture_requests(), 0u);
  std::vector<std::string> inside;
  for (const auto& e : fs::directory_iterator(elsewhere.path())) inside.push_back(e.path().filename());
  // Anything created through the linked folder, such as an avatars directory, would appear in this
  // list.
  EXPECT_EQ(inside, std::vector<std::string>{"skin.png"});
}

TEST_F(Profile, OnlyATrustedRecordOfThisBackendMayAsk) {
  // The real device's values are the starting point, so each record below is wrong in one respect
  // only.
  const WorldDevice d = world.devices().back();
  // Writes straight into the store under the service and account that sign-in used, bypassing the
  // checks of the device code.
  auto plant = [&](cs::StoredDevice r) { store.put(cs::service(), account(), cs::serialize(r).value()); };
  struct Case {
    const char* name;
    std::optional<cs::StoredDevice> record;
    const char* error;
  };
  const Case cases[] = {
      {"no record", std::nullopt, "Устройство не подтверждено"},
      {"given up", cs::StoredDevice{d.id, d.credential, base.text(), true}, "Устройство не подтверждено"},
      {"id not a UUID", cs::StoredDevice{"device-1", d.credential, base.text(), false}, "Устройство не подтверждено"},
      {"other endpoint", cs::StoredDevice{d.id, d.credential, "http://localhost:1/", false}, "Устройство не подтверждено"},
      {"secret with a line break", cs::StoredDevice{d.id, d.credential + "\r\nX-Injected: 1", base.text(), false},
       "Устройство не подтверждено"},
      {"secret too short", cs::StoredDevice{d.id, d.credential.substr(1), base.text(), false},
       "Устройство не подтверждено"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the record left by SetUp or the case before. Removing one that is already absent must
    // succeed too, as happens right after the "no record" case.
    ASSERT_TRUE(cs::keychain::remove(store, account()));
    if (c.record) plant(*c.record);
    EXPECT_EQ(run().error(), c.error);
  }
  // All these records are turned down locally, before the credential is sent anywhere.
  EXPECT_TRUE(fake.log().empty());

  // The trusted record again; a backend that refuses leaves it alone.
  plant(cs::StoredDevice{d.id, d.credential, base.text(), false});
  const auto kept = store.value(cs::service(), account());
  world.script({.profile_reply = Reply::json(401, R"({"code":"UNAUTHORIZED"})")});
  EXPECT_EQ(run().error(), "Не удалось обновить игровой профиль");
  // Even a 401 must not erase or alter the record; the next run succeeds with the same one.
  EXPECT_EQ(store.value(cs::service(), account()), kept);
  world.script({});
  EXPECT_TRUE(run());

  game::game_logout(game);
  EXPECT_EQ(run().error(), "Сначала войдите в аккаунт");
  // The two requests are the refused one and the successful one; after signing out, the run fails
  // without asking the backend.
  EXPECT_EQ(fake.log().size(), 2u);
}

TEST_F(Profile, SigningOutWhileTheProfileIsOnItsWayFailsIt) {
  // Shared between this test and the backend's script, which parks the reply on it until release.
  auto hold = std::make_shared<Hold>();
  world.script({.profile_hold = hold});
  // run() blocks while the reply is held, so it needs a thread of its own.
  auto pending = std::async(std::launch::async, [&] { return run(); });
  // Signing out has to wait until the request has arrived. Any earlier, and run() could fail with
  // the error for a signed-out account instead of noticing the change afterwards.
  ASSERT_TRUE(hold->wait_held());
  game::game_logout(game);
  hold->release();
  EXPECT_EQ(pending.get().error(), "Аккаунт изменился");
}

}  // namespace
