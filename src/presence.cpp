#include "presence.hpp"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>

#include "build_settings.hpp"
#include "platform.hpp"
#include "presence/ipc.hpp"
#include "shell/state.hpp"
#include "support/files.hpp"
#include "support/uuid.hpp"

namespace presence {
namespace json = support::json;

namespace {

constexpr std::array<json::Field, 1> kFields{{{"enabled", true}}};
constexpr json::RecordSpec kSpec{"Preference", kFields, 1, json::Unknown::Refuse};
// Linux keeps 15 bytes of a thread's name.
constexpr std::size_t kThreadNameBytes = 15;

// Sleeps until woken or the time is up; a wake that comes while awake makes the next
// sleep return at once.
class Parker {
 public:
  void park_for(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, d, [this] { return token_; });
    token_ = false;
  }
  void unpark() {
    {
      std::lock_guard lock(mu_);
      token_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool token_ = false;
};

// The running thread's wake-up, filled by the thread itself.
struct WorkerSlot {
  std::mutex mu;
  std::shared_ptr<Parker> parker;
} WORKER;

void wake_worker() {
  std::lock_guard lock(WORKER.mu);
  if (WORKER.parker) WORKER.parker->unpark();
}

std::int64_t wall_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() < 0 ? 0 : s.count();
}

std::string button_url() { return std::string(config::api_base) + std::string(kInstallerPath); }

bool updating(std::string_view phase) {
  return phase == "CHECKING" || phase == "DOWNLOADING" || phase == "VERIFYING" || phase == "APPLYING";
}

class Loop {
 public:
  Loop(Sources sources, Options options)
      : sources_(std::move(sources)), options_(std::move(options)), parker_(std::make_shared<Parker>()) {
    view_.status = sources_.status;
    view_.progress = sources_.progress;
    if (options_.folders.empty()) options_.folders = ipc::default_folders();
    if (!options_.now) options_.now = wall_seconds;
  }

  void run() {
    claim_worker();
    start_ = options_.now();
    for (bool more = true; more && window_open();) {
      try {
        more = pass();
      } catch (...) {
        // Whatever escapes a pass (a reply no step expected, memory) counts as a
        // chat-client error: the connection is dropped and, after the pause, made again.
        more = recover();
      }
    }
    try {
      disconnect();
    } catch (...) {
      client_.reset();
    }
    release_worker();
  }

 private:
  // One pass of the loop; false once no window is left.
  bool pass() {
    if (!preference_on()) {
      if (!wait_until_enabled()) return false;
      last_.reset();  // a fresh start time once shown again
    }
    int index = choose_index();
    keep_start_time(index);
    connect();
    if (!preference_on()) return true;  // at once to the off path, which clears and closes
    if (client_) publish(index);
    sleep(options_.enabled_interval);
    return true;
  }

  bool recover() {
    try {
      forget_client();
      sleep(options_.enabled_interval);
    } catch (...) {
      client_.reset();
    }
    return true;
  }

  void claim_worker() {
    std::lock_guard lock(WORKER.mu);
    if (!WORKER.parker) WORKER.parker = parker_;
  }

  // The slot is freed for a later thread (only tests start more than one).
  void release_worker() {
    std::lock_guard lock(WORKER.mu);
    if (WORKER.parker == parker_) WORKER.parker.reset();
  }

  void sleep(std::chrono::milliseconds d) {
    if (options_.before_sleep) options_.before_sleep();
    parker_->park_for(d);
  }

  bool window_open() const { return sources_.window && sources_.window->load(); }

  // An unreadable preference counts as off.
  static bool preference_on() {
    auto on = enabled();
    return on && *on;
  }

  // Off: drop the connection and poll the preference; false once no window is left.
  bool wait_until_enabled() {
    do {
      disconnect();
      sleep(options_.disabled_interval);
      if (!window_open()) return false;
    } while (!preference_on());
    return true;
  }

  int choose_index() {
    return state_index(game::game_status(view_).state, game::update_status(view_).phase);
  }

  // The start time follows the state, not the connection.
  void keep_start_time(int index) {
    if (last_ == index) return;
    start_ = options_.now();
    last_ = index;
  }

  void connect() {
    if (client_) return;
    auto client = ipc::Client::connect(config::discord_client_id, options_.folders, options_.reply_timeout);
    if (client) client_.emplace(std::move(*client));
  }

  void publish(int index) {
    bool accepted = false;
    if (client_->set_activity(activity(index, start_))) {
      auto reply = client_->receive();
      const std::string* evt = reply ? json::string_member(reply->body, "evt") : nullptr;
      accepted = reply && reply->opcode == ipc::kFrame && !(evt && *evt == "ERROR");
    }
    if (!accepted) forget_client();
  }

  void forget_client() {
    if (!client_) return;
    client_->close();
    client_.reset();
  }

  void disconnect() {
    if (!client_) return;
    (void)client_->clear_activity();
    forget_client();
  }

  Sources sources_;
  Options options_;
  std::shared_ptr<Parker> parker_;
  game::GameRuntime view_;  // shares the status cells of the application's runtime
  std::optional<ipc::Client> client_;
  std::optional<int> last_;
  std::int64_t start_ = 0;
};

}  // namespace

std::expected<bool, std::string> enabled() {
  auto root = platform::data_root();
  if (!root) return std::unexpected(root.error());
  auto bytes = support::files::read(*root / kFileName);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return true;
    return std::unexpected(kCannotRead);
  }
  auto value = json::parse(*bytes, json::Duplicates::Refuse);
  if (!value) return std::unexpected(kCannotRead);
  auto f = json::fields(*value, kSpec);
  if (!f) return std::unexpected(kCannotRead);
  auto on = json::as_bool(*(*f)[0]);
  if (!on) return std::unexpected(kCannotRead);
  return *on;
}

std::expected<void, std::string> save_discord_presence(bool on) {
  auto root = platform::data_root();
  if (!root) return std::unexpected(root.error());
  std::error_code ec;
  std::filesystem::create_directories(*root, ec);
  if (ec || !std::filesystem::is_directory(*root, ec)) return std::unexpected(kCannotSave);
  auto temp = *root / ("discord-presence-" + support::uuid::v4() + ".next");
  // A failed write or rename removes the temporary file itself.
  if (!support::files::replace(temp, *root / kFileName, on ? R"({"enabled":true})" : R"({"enabled":false})"))
    return std::unexpected(kCannotSave);
  wake_worker();
  return {};
}

int state_index(game::Phase state, std::string_view update_phase) {
  switch (state) {
    case game::Phase::RUNNING: return 3;
    case game::Phase::FAILED: return 0;
    case game::Phase::STARTING: return updating(update_phase) ? 1 : 2;
    case game::Phase::STOPPED: return updating(update_phase) ? 1 : 0;
  }
  return 0;
}

json::Value activity(int index, std::int64_t start) {
  json::Value a = json::Value::object();
  a["details"] = std::string(kDetails[index]);
  a["state"] = std::string(kState);
  a["timestamps"] = json::Value{{"start", start}};
  a["buttons"] = json::Value::array({json::Value{{"label", std::string(kButtonLabel)}, {"url", button_url()}}});
  return a;
}

Sources sources(shell::AppHandle& app) {
  auto& runtime = app.state().get<game::GameRuntime>();
  return Sources{app.window_watch(), runtime.status, runtime.progress};
}

std::thread spawn(Sources sources, Options options) {
  return std::thread([loop = std::make_shared<Loop>(std::move(sources), std::move(options))] {
    pthread_setname_np(pthread_self(), std::string(kThreadName).substr(0, kThreadNameBytes).c_str());
    loop->run();
  });
}

void start(shell::AppHandle& app) {
  try {
    spawn(sources(app), Options{}).detach();
  } catch (...) {
    // A thread that cannot be started leaves the launcher without presence.
  }
}

}  // namespace presence
