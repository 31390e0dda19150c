#include "support/backend/demo_world.hpp"

#include "support/backend/account_world.hpp"
#include "support/backend/device_world.hpp"
#include "support/backend/telemetry_sink.hpp"

#include "support/json.hpp"

namespace testing_support {

namespace json = support::json;

std::string demo_news() {
  json::Value feed = json::Value::array();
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

void install_demo_world(FakeBackend& fake) {
  fake.reply("GET", "/api/launcher/news", Reply::json(200, demo_news()));
  fake.reply("GET", "/api/launcher/server-status",
             Reply::json(200, R"({"state":"ONLINE","playersOnline":3,"playersMax":20})"));
  install_demo_devices(fake);
  AccountWorld(fake, "demo_player", "demo");  // its routes keep the model alive
  TelemetrySink{fake};                         // takes every batch
}

}  // namespace testing_support
