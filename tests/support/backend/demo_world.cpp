/*
 * Puts together a backend that works without scripting: fixed news and server status, a release
 * feed, an account, devices and a skin drawn in code. install_demo_world() registers them as
 * routes on one FakeBackend. The skin is built before the devices, since the hash of its bytes
 * names the texture path that the demo profile then links to.
 */
#include "support/backend/demo_world.hpp"

#include <zlib.h>

#include <cstdint>
#include <stdexcept>

#include "build_settings.hpp"
#include "support/backend/account_world.hpp"
#include "support/backend/device_world.hpp"
#include "support/backend/telemetry_sink.hpp"
#include "support/crypto.hpp"
#include "support/json.hpp"
#include "support/launcher_release.hpp"

namespace testing_support {

namespace json = support::json;

std::string demo_news() {
  json::Value feed = json::Value::array();
  // The version is a JSON value rather than a C string, so that a post without a release can pass
  // nullptr and carry a null releaseVersion.
  auto post = [&](const char* id, const char* title, const char* body, const char* at, const json::Value& version) {
    json::Value p = json::Value::object();
    p["id"] = id;
    p["title"] = title;
    p["body"] = body;
    p["publishedAt"] = at;
    p["hasPhoto"] = false;
    p["releaseVersion"] = version;
    feed.push_back(p);
  };
  post("3b1f8c2e-6d4a-4e3b-9a51-0c7d2e8f4a10", "Альфа 0.1.17", "Исправлены вылеты при загрузке мира и ускорена проверка файлов.",
       "2026-12-01T18:00:00Z", "0.1.17");
  post("8e2d4b61-1f3c-4a7e-b6d9-5a0e3c7f2b84", "Открыт набор в альфа-тест", "Заявки принимаются в Telegram-боте сервера.",
       "2026-11-20T12:30:00Z", nullptr);
  post("c5a9e7d3-2b8f-4c61-8e4a-9d1b3f6a7c25", "Новый завод на спавне", "Загляните на площадь у вокзала: там заработал первый общий завод.",
       "2026-11-12T09:15:00Z", nullptr);
  return json::dump(feed);
}

namespace {

// PNG numbers are big-endian, highest byte first: 64 is written as 00 00 00 40.
void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

// The length counts the data alone, while the CRC covers the type and the data. That is why both
// are joined in body first; an empty IEND still takes 12 bytes.
void chunk(std::string& png, const char* type, const std::string& data) {
  std::string body = std::string(type, 4) + data;
  put32(png, static_cast<std::uint32_t>(data.size()));
  png += body;
  put32(png, static_cast<std::uint32_t>(
                 ::crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

}  // namespace

std::string demo_skin() {
  constexpr int kSize = 64;
  // RGBA rows, each after its filter byte (none); all transparent but the head's front.
  std::string rows;
  // A row is 1 filter byte and 64 pixels of 4 bytes, 257 bytes, so the 64 rows make 16448 bytes.
  for (int y = 0; y < kSize; ++y) {
    rows += '\0';
    for (int x = 0; x < kSize; ++x) {
      std::uint32_t rgba = 0;
      if (x >= 8 && x < 16 && y >= 8 && y < 16) {
        const int fx = x - 8, fy = y - 8;
        // Later tests overwrite earlier colours, so the order matters: at x 9, y 12 the face
        // position is (1, 4), which is first skin and then the white of an eye.
        rgba = fy < 2 ? 0x4a2f1bff : 0xc8946bff;  // hair, then skin
        if (fy == 4 && (fx == 1 || fx == 5)) rgba = 0xffffffff;  // the eyes' whites
        if (fy == 4 && (fx == 2 || fx == 6)) rgba = 0x2b59c3ff;  // and pupils
        if (fy == 6 && fx >= 3 && fx <= 4) rgba = 0x7a3b2eff;  // the mouth
      }
      put32(rows, rgba);
    }
  }
  // compressBound() gives the worst case for the buffer; compress() then stores the real length in
  // packed_size, and the resize below drops the unused tail.
  uLongf packed_size = compressBound(static_cast<uLong>(rows.size()));
  std::string packed(packed_size, '\0');
  if (compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(rows.data()),
               static_cast<uLong>(rows.size())) != Z_OK)
    throw std::runtime_error("cannot compress the demo skin");
  packed.resize(packed_size);

  std::string header;
  put32(header, kSize);
  put32(header, kSize);
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter, no interlace
  std::string png("\x89PNG\r\n\x1a\n", 8);
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", packed);
  chunk(png, "IEND", "");
  return png;
}

void install_demo_world(FakeBackend& fake, const std::string& origin, const std::string& texture_host) {
  fake.reply("GET", "/api/launcher/news", Reply::json(200, demo_news()));
  fake.reply("GET", "/api/launcher/server-status",
             Reply::json(200, R"({"state":"ONLINE","playersOnline":3,"playersMax":20})"));
  // The feed names the running version: the launcher is current and downloads nothing.
  serve_launcher_release(fake, make_launcher_release(origin, std::string(config::version), 1, "demo installer"));
  const std::string skin = demo_skin();
  // The key is the hash of the image itself, so a changed drawing gets a new URL.
  const std::string key = support::crypto::sha256_hex(skin);
  serve_texture(fake, key, skin);
  install_demo_devices(fake, "https://" + texture_host + "/texture/" + key);
  AccountWorld(fake, "demo_player", "demo");  // its routes keep the model alive
  TelemetrySink{fake};                         // takes every batch
}

}  // namespace testing_support
