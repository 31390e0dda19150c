/*
 * Receives a named call from the page, finds its command in a fixed table, runs the matching body
 * and hands back one answer, either JSON or an error text. Bodies are thin: they read and check
 * arguments through Call, pass them to the owning module and turn its result into an Answer. The
 * table also decides whether a body runs inside dispatch itself or on the task pool; both routes
 * go through guarded and settle, so exceptions become error answers. State shared between calls
 * lives in the runtime objects registered by manage_runtime_objects, which has to run before
 * commands that look them up.
 */
#include "dispatcher.hpp"

#include <array>
#include <fmt/format.h>
#include <optional>

#include "account.hpp"
#include "device.hpp"
#include "game.hpp"
#include "news.hpp"
#include "presence.hpp"
#include "profile.hpp"
#include "self_update.hpp"
#include "self_update/check.hpp"
#include "self_update/install.hpp"
#include "self_update/ready.hpp"
#include "server_status.hpp"
#include "support/process.hpp"
#include "settings.hpp"
#include "social_links.hpp"
#include "telemetry.hpp"

namespace lib {
namespace json = support::json;
using shell::Answer;

namespace {

// One call in progress: the handle, the command's name and the page's arguments.
struct Call {
  shell::AppHandle& app;
  std::string_view command;
  // A reference, not a copy: the invocation that owns the arguments has to outlive the Call. On
  // the task route the shared pointer captured by the closure sees to that.
  const shell::Arguments& args;

  std::string arg_error(std::string_view key, std::string_view reason) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
  }

  // The member `key`, or null when it is missing (or the arguments are no object).
  std::expected<const json::Value*, std::string> member(std::string_view key) const {
    // Has to come before std::get below, which throws when the variant holds raw bytes.
    if (std::holds_alternative<shell::RawBytes>(args))
      return std::unexpected(arg_error(key, "expected a JSON object, got raw bytes"));
    return json::member(std::get<json::Value>(args), key);
  }

  // Separates two failures: a key that is absent, and a value the reader rejects. An explicit null
  // counts as present and goes to the reader. Without "link", open_telegram answers "invalid args
  // `link` for command `open_telegram`: command open_telegram missing required key link".
  template <typename Read>
  auto required(std::string_view key, Read read) const
      -> std::expected<typename std::invoke_result_t<Read, const json::Value&>::value_type,
                       std::string> {
    auto m = member(key);
    if (!m) return std::unexpected(m.error());
    // The outer test covers arguments of the wrong kind; this one tests the pointer inside the
    // result, where null means the key was not found.
    if (!*m) return std::unexpected(arg_error(key, fmt::format("command {} missing required key {}", command, key)));
    auto v = read(**m);
    if (!v) return std::unexpected(arg_error(key, v.error()));
    return *v;
  }

  // A missing key and an explicit null both give an empty optional, which is a success. A value
  // that is present but of the wrong type is still an error, so a bad argument is not mistaken for
  // an omitted one.
  template <typename Read>
  auto optional(std::string_view key, Read read) const
      -> std::expected<std::optional<typename std::invoke_result_t<Read, const json::Value&>::value_type>,
                       std::string> {
    auto m = member(key);
    if (!m) return std::unexpected(m.error());
    if (!*m || (*m)->is_null()) return std::nullopt;
    auto v = read(**m);
    if (!v) return std::unexpected(arg_error(key, v.error()));
    return *v;
  }

  // Looks the object up by its type, so T has to be one of the types registered in
  // manage_runtime_objects.
  template <typename T>
  T& get() const {
    return app.state().get<T>();
  }
};

// The success answer of commands that have nothing to report.
Answer ok_null() { return json::Value(nullptr); }

// Keeps only success or failure: a value inside the result is dropped and the page gets null. T
// may be void, since the value is not touched.
template <typename T>
Answer from_void(const std::expected<T, std::string>& r) {
  if (!r) return std::unexpected(r.error());
  return ok_null();
}

// Readers of the page's argument types.
std::expected<std::string, std::string> read_string(const json::Value& v) { return json::as_string(v); }
std::expected<bool, std::string> read_bool(const json::Value& v) { return json::as_bool(v); }

// Turns the page's text into the enum. An unknown name is refused with the accepted ones listed,
// as in "expected one of `begin`, `poll`, `restore`, `logout`, `cancel`"; the list is built from
// kOperationNames, so it follows changes there.
std::expected<device::DeviceOperation, std::string> read_device_operation(const json::Value& v) {
  auto s = json::as_string(v);
  if (!s) return std::unexpected(s.error());
  if (auto op = device::operation(*s)) return *op;
  std::string names;
  for (auto name : device::kOperationNames) names += fmt::format("{}`{}`", names.empty() ? "" : ", ", name);
  return std::unexpected(fmt::format("unknown variant `{}`, expected one of {}", json::clip(*s), names));
}

// ---- command bodies (or their hand-over to the owning module) ----

Answer game_start(Call& c) {
  auto status = game::game_start(c.app);
  if (!status) return std::unexpected(status.error());
  return game::to_json(*status);
}

Answer game_status(Call& c) { return game::to_json(game::game_status(c.get<game::GameRuntime>())); }

Answer game_logout(Call& c) {
  game::game_logout(c.get<game::GameRuntime>());
  return ok_null();
}

Answer game_prepare(Call& c) {
  auto progress = game::game_prepare(c.app);
  if (!progress) return std::unexpected(progress.error());
  return update::to_json(*progress);
}

Answer update_status(Call& c) { return update::to_json(game::update_status(c.get<game::GameRuntime>())); }

Answer server_status(Call& c) { return server_status::to_json(server_status::server_status(c.app.runtime())); }

Answer launcher_news(Call&) {
  auto feed = news::launcher_news();
  if (!feed) return std::unexpected(feed.error());
  return std::move(*feed);
}

Answer open_telegram(Call& c) {
  auto link = c.required("link", read_string);
  if (!link) return std::unexpected(link.error());
  return from_void(account::open_telegram(c.app, *link));
}

Answer open_community(Call& c) {
  auto kind = c.required("kind", read_string);
  if (!kind) return std::unexpected(kind.error());
  return from_void(social_links::open_community(c.app, *kind));
}

// All three arguments are read before the device module is called, so a malformed one fails
// without starting an operation. Username and password may be absent here for every operation; an
// omitted one is passed on as an empty optional.
Answer device_request(Call& c) {
  auto operation = c.required("operation", read_device_operation);
  if (!operation) return std::unexpected(operation.error());
  auto username = c.optional("username", read_string);
  if (!username) return std::unexpected(username.error());
  auto password = c.optional("password", read_string);
  if (!password) return std::unexpected(password.error());
  return device::device_request(c.get<device::DeviceRuntime>(), c.get<game::GameRuntime>(),
                                *operation, *username, *password);
}

// The reply has the same status-and-body shape as a device reply, hence the device module's
// converter.
Answer account_request(Call& c) {
  auto request = c.required("request", account::read_request);
  if (!request) return std::unexpected(request.error());
  auto reply = account::account_request(c.get<game::GameRuntime>(), *request);
  if (!reply) return std::unexpected(reply.error());
  return device::to_json(*reply);
}

Answer launcher_profile(Call& c) {
  return profile::launcher_profile(c.get<game::GameRuntime>(), c.get<device::DeviceRuntime>());
}

Answer launcher_memory(Call&) {
  auto m = settings::launcher_memory();
  if (!m) return std::unexpected(m.error());
  return settings::to_json(*m);
}

Answer launcher_settings(Call&) {
  auto s = settings::load();
  if (!s) return std::unexpected(s.error());
  return settings::to_json(*s);
}

Answer save_launcher_settings(Call& c) {
  auto s = c.required("settings", settings::from_json);
  if (!s) return std::unexpected(s.error());
  return from_void(settings::save_launcher_settings(*s));
}

Answer open_game_folder(Call&) { return from_void(settings::open_game_folder()); }

Answer discord_presence_enabled(Call&) {
  auto enabled = presence::enabled();
  if (!enabled) return std::unexpected(enabled.error());
  return json::Value(*enabled);
}

Answer save_discord_presence(Call& c) {
  auto enabled = c.required("enabled", read_bool);
  if (!enabled) return std::unexpected(enabled.error());
  return from_void(presence::save_discord_presence(*enabled));
}

// Tells the page only whether a ticket exists; the ticket itself is not put in the answer.
Answer telemetry_survey(Call&) {
  json::Value v = json::Value::object();
  v["available"] = telemetry::current_ticket().has_value();
  return v;
}

Answer telemetry_feedback(Call& c) {
  auto reason = c.required("reason", read_string);
  if (!reason) return std::unexpected(reason.error());
  auto interest = c.required("interest", read_string);
  if (!interest) return std::unexpected(interest.error());
  return from_void(telemetry::telemetry_feedback(*reason, *interest));
}

Answer launcher_build_info(Call&) { return self_update::to_json(self_update::info()); }

Answer launcher_update_check(Call& c) {
  auto status = self_update::launcher_update_check(c.app.runtime(), c.get<self_update::Runtime>());
  if (!status) return std::unexpected(status.error());
  return self_update::to_json(*status);
}

Answer launcher_update_download(Call& c) {
  auto text = self_update::launcher_update_download(c.app.runtime(), c.get<self_update::Runtime>());
  if (!text) return std::unexpected(text.error());
  return json::Value(*text);
}

// Works from this process's own command line; nothing is read from the page's arguments.
Answer launcher_update_ready(Call&) {
  return from_void(self_update::launcher_update_ready(support::process::command_line()));
}

Answer launcher_update_install(Call& c) {
  return from_void(self_update::launcher_update_install(c.app, c.get<self_update::Runtime>()));
}

// Main runs the body on the thread that called dispatch, which waits for it to finish. Task hands
// it to the pool, so such bodies may overlap with others that use the same runtime objects.
enum class Runs { Main, Task };

struct Command {
  std::string_view name;
  Runs runs;
  Answer (*body)(Call&);
};

// The names are what the page sends, so renaming one breaks its callers. A new command needs the
// array size raised and a name that fits the length bounds in find.
constexpr std::array<Command, 25> kCommands{{
    {"game_start", Runs::Main, game_start},
    {"game_status", Runs::Main, game_status},
    {"game_logout", Runs::Main, game_logout},
    {"game_prepare", Runs::Task, game_prepare},
    {"update_status", Runs::Main, update_status},
    {"server_status", Runs::Task, server_status},
    {"launcher_news", Runs::Task, launcher_news},
    // Off the main thread: the opener waits up to 3 s for the desktop's handler.
    {"open_telegram", Runs::Task, open_telegram},
    {"open_community", Runs::Task, open_community},
    {"device_request", Runs::Task, device_request},
    {"account_request", Runs::Task, account_request},
    {"launcher_profile", Runs::Task, launcher_profile},
    {"launcher_memory", Runs::Main, launcher_memory},
    {"launcher_settings", Runs::Main, launcher_settings},
    {"save_launcher_settings", Runs::Main, save_launcher_settings},
    {"open_game_folder", Runs::Task, open_game_folder},
    {"discord_presence_enabled", Runs::Main, discord_presence_enabled},
    {"save_discord_presence", Runs::Main, save_discord_presence},
    {"telemetry_survey", Runs::Main, telemetry_survey},
    {"telemetry_feedback", Runs::Main, telemetry_feedback},
    {"launcher_build_info", Runs::Main, launcher_build_info},
    {"launcher_update_check", Runs::Task, launcher_update_check},
    {"launcher_update_download", Runs::Task, launcher_update_download},
    {"launcher_update_ready", Runs::Main, launcher_update_ready},
    {"launcher_update_install", Runs::Main, launcher_update_install},
}};

// Exact, case-sensitive match; null when there is none. The pointer leads into the constant table,
// so it stays valid for queued tasks.
const Command* find(std::string_view name) {
  // The bounds are the shortest and longest names in the table: "game_start" has 10 characters,
  // "launcher_update_download" has 24. A command outside them would not be found until they are
  // widened.
  if (name.size() < 10 || name.size() > 24) return nullptr;
  for (const auto& c : kCommands)
    if (c.name.size() == name.size() && c.name == name) return &c;
  return nullptr;
}

std::string failed(const Command& command, std::string_view reason) {
  if (reason.empty()) return fmt::format("command {} failed", command.name);
  return fmt::format("command {} failed: {}", command.name, reason);
}

// Runs a body so that nothing thrown escapes: a failure still answers.
Answer guarded(const Command& command, Call& call) {
  try {
    return command.body(call);
  } catch (const std::exception& e) {
    return std::unexpected(failed(command, e.what()));
  } catch (...) {
    return std::unexpected(failed(command, ""));
  }
}

// Hands the answer over; a responder that throws gets the failure text in its place,
// so the page's promise still settles.
void settle(const Command& command, shell::Invocation& invocation, Answer answer) {
  // Filled in the handlers and used after them, so the second attempt to respond runs outside the
  // first try block.
  std::string failure;
  try {
    invocation.respond(std::move(answer));
    return;
  } catch (const std::exception& e) {
    failure = failed(command, e.what());
  } catch (...) {
    failure = failed(command, "");
  }
  // The last attempt: if this throws too, the exception is swallowed, so that it does not leave a
  // pool task or reach the caller of dispatch.
  try {
    invocation.respond(std::unexpected(std::move(failure)));
  } catch (...) {
  }
}

}  // namespace

// Each object is registered once and shared by later calls. The default-built DeviceRuntime works
// on the system credential store.
void manage_runtime_objects(shell::State& state) {
  state.manage(std::make_shared<game::GameRuntime>());
  state.manage(std::make_shared<device::DeviceRuntime>());
  state.manage(std::make_shared<self_update::Runtime>());
}

// Returns false, without answering, only for a name that is not in the table. True means the
// command was recognised, not that it succeeded: failures travel in the answer, which for a task
// may come after this returns.
bool dispatch(shell::AppHandle& app, shell::Invocation invocation) {
  const Command* command = find(invocation.name);
  if (!command) return false;
  if (command->runs == Runs::Main) {
    Call call{app, command->name, invocation.args};
    settle(*command, invocation, guarded(*command, call));
    return true;
  }
  // Shared because both the queued closure and the fallback below need the invocation. From here
  // on the moved-from parameter must not be used.
  auto shared = std::make_shared<shell::Invocation>(std::move(invocation));
  // The handle is captured by reference, so it has to outlive the queued task.
  bool queued = app.runtime().tasks.post([&app, command, shared] {
    Call call{app, command->name, shared->args};
    settle(*command, *shared, guarded(*command, call));
  });
  // A refused post means the closure will not answer, so the error is sent from here.
  if (!queued) settle(*command, *shared, std::unexpected(failed(*command, "no worker to run it")));
  return true;
}

}  // namespace lib
