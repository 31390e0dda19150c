// The real window under a private Xvfb display with openbox: the embedded page in
// WebKit, commands through the real bridge and dispatcher, the security policy as the
// web view enforces it, the window's size rules and operations, close handling, and
// the launcher process with its single-instance guard.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

#include "dispatcher.hpp"
#include "shell/core/bridge.hpp"
#include "game.hpp"
#include "self_update.hpp"
#include "shell/core/assets.hpp"
#include "shell/core/csp.hpp"
#include "shell/core/script_hashes.hpp"
#include "shell/embedded.hpp"
#include "shell/gtk_shell.hpp"
#include "support/json.hpp"
#include "support/temp_dir.hpp"
#include "support/web_window.hpp"
#include "support/x_session.hpp"
#include "windows.hpp"

// Last: X11's headers define macros (None, Bool, Status) that clash with the above.
#include <gdk/gdkx.h>
#undef None
#undef Bool
#undef Status

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"  // GtkStatusIcon

namespace {
namespace json = support::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::TempDir;

// One display, home and runtime folder for the whole program.
struct Desktop {
  testing_support::XSession x;
  TempDir home;
  TempDir runtime;
  std::map<std::string, std::string> env() const {
    return {{"DISPLAY", x.display()},
            {"HOME", home.path().string()},
            {"XDG_RUNTIME_DIR", runtime.path().string()},
            {"NO_AT_BRIDGE", "1"}};
  }
};
Desktop* desktop = nullptr;

// Stops the display's servers when the program ends.
class DesktopEnvironment : public testing::Environment {
 public:
  void TearDown() override {
    delete desktop;
    desktop = nullptr;
  }
};
const auto* const kEnvironment = testing::AddGlobalTestEnvironment(new DesktopEnvironment);

using testing_support::pump_for;
using testing_support::pump_until;

class RealWindow : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (desktop) return;
    desktop = new Desktop();
    for (const auto& [k, v] : desktop->env()) ::setenv(k.c_str(), v.c_str(), 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display " << desktop->x.display();
    GdkScreen* screen = gdk_screen_get_default();
    ASSERT_TRUE(pump_until([&] { return std::string(gdk_x11_screen_get_window_manager_name(screen)) != "unknown"; }))
        << "openbox did not start";
  }

  void SetUp() override {
    lib::manage_runtime_objects(state_);
    auto built = shell::build_context(shell::embedded::table(), shell::embedded::icon());
    ASSERT_TRUE(built) << built.error();
    context_ = std::make_unique<shell::Context>(std::move(*built));
    prepare(*context_);
    shell::Hooks hooks;
    hooks.dispatch = [this](shell::AppHandle& app, shell::Invocation inv) { return dispatch(app, std::move(inv)); };
    hooks.setup = windows::setup;
    hooks.window_event = [this](shell::AppHandle& app, std::string_view label, shell::WindowEvent& event) {
      if (event.kind == shell::WindowEventKind::Destroyed) destroyed_ = true;
      windows::on_window_event(app, label, event);
    };
    shell_ = std::make_unique<shell::GtkShell>(state_, *context_, hooks);
    auto opened = shell_->open();
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(shell_->window())); }));
    ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(shell_->view()); }));
    ASSERT_TRUE(pump_until([&] { return js("return !!document.querySelector('header.titlebar');") == "true"; }))
        << "page did not render";
  }

  void TearDown() override {
    shell_.reset();
    pump_for(100ms);
  }

  // Changes the context before the window opens.
  virtual void prepare(shell::Context&) {}

  virtual bool dispatch(shell::AppHandle& app, shell::Invocation invocation) {
    return lib::dispatch(app, std::move(invocation));
  }

  // Runs `body` as an async function in the page; its result comes back as JSON text.
  std::string js(const std::string& body, std::chrono::milliseconds timeout = 20s) {
    return testing_support::run_js(shell_->view(), body, timeout);
  }

  json::Value js_json(const std::string& body) {
    auto parsed = json::parse(js(body), json::Duplicates::LastWins);
    EXPECT_TRUE(parsed) << body;
    return parsed ? *parsed : json::Value();
  }

  // Runs `body` in the bridge's own script world of the top frame, where the relay is;
  // a string result comes back as the string.
  std::string in_relay(const std::string& body) {
    const std::string text = testing_support::run_js(shell_->view(), body, 60s, shell::bridge::kWorld);
    auto parsed = json::parse(text, json::Duplicates::LastWins);
    return parsed && parsed->is_string() ? parsed->get<std::string>() : (parsed ? json::dump(*parsed) : text);
  }

  void set_state(game::Phase phase) {
    auto& runtime = state_.get<game::GameRuntime>();
    std::lock_guard lock(runtime.status->mu);
    runtime.status->value.state = phase;
  }

  std::pair<int, int> size() const {
    int w = 0, h = 0;
    gtk_window_get_size(shell_->window(), &w, &h);
    return {w, h};
  }

  unsigned long xid() const { return GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(shell_->window()))); }

  shell::State state_;
  std::unique_ptr<shell::Context> context_;
  std::unique_ptr<shell::GtkShell> shell_;
  bool destroyed_ = false;
};

TEST_F(RealWindow, CommandsGoThroughTheRealBridge) {
  // The page's own start-up calls came back through the bridge: the server card left its
  // "checking" label.
  EXPECT_TRUE(pump_until([&] {
    return js("return document.querySelector('.server-label').textContent;") != "\"Проверяем сервер…\"";
  }));
  EXPECT_EQ(js("return [document.title, window.__BRANTOVER_SHELL__];"), "[\"BRANTOVER Launcher\",true]");
  EXPECT_EQ(js_json("return await window.__BRANTOVER_IPC__.invoke('launcher_build_info');"),
            self_update::to_json(self_update::info()));
  EXPECT_EQ(js_json("try { await window.__BRANTOVER_IPC__.invoke('nope_nope_nope'); } catch (e) { return e; }"),
            shell::bridge::unknown_command("nope_nope_nope"));
  // A task command settles from the runtime's thread, through the main loop.
  auto prepare = js("try { await window.__BRANTOVER_IPC__.invoke('game_prepare'); return 'resolved'; }"
                    " catch (e) { return typeof e; }");
  EXPECT_TRUE(prepare == "\"resolved\"" || prepare == "\"string\"") << prepare;
  auto status = js_json("return await window.__BRANTOVER_IPC__.invoke('game_status');");
  EXPECT_EQ(status["state"], "STOPPED");
  // A batch: one request, each command's reply in order.
  auto both = js_json("return await window.__BRANTOVER_IPC__.invokeAll([{ cmd: 'game_status' }, { cmd: 'nope_nope_nope' }]);");
  ASSERT_TRUE(both.is_array() && both.size() == 2) << both;
  EXPECT_EQ(both[0], (json::Value{{"ok", true}, {"value", status}}));
  EXPECT_EQ(both[1], (json::Value{{"ok", false}, {"error", shell::bridge::unknown_command("nope_nope_nope")}}));

  ASSERT_TRUE(shell_->tray());
  gchar* tooltip = gtk_status_icon_get_tooltip_text(shell_->tray());
  EXPECT_STREQ(tooltip, "BRANTOVER Launcher");
  g_free(tooltip);
}

// Messages go to the native handler in our own script world; the bridge path takes none.
// A link, an image or a fetch of the path runs nothing, and a POST there, whatever its
// body, is answered as no message without the body being asked for.
TEST_F(RealWindow, TheBridgePathRunsNoMessage) {
  EXPECT_EQ(js("try { await fetch('/__ipc'); return 'answered'; } catch (e) { return 'refused'; }"), "\"refused\"");
  auto posted = [&](const std::string& init) {
    return js_json("return await (await fetch('/__ipc', " + init + ")).text();");
  };
  EXPECT_EQ(posted("{ method: 'POST', body: '{' }"), shell::bridge::bad_message());
  EXPECT_EQ(posted("{ method: 'POST' }"), shell::bridge::bad_message());
  EXPECT_EQ(posted("{ method: 'POST', body: '{\"kind\":\"invoke\",\"cmd\":\"launcher_build_info\"}' }"),
            shell::bridge::bad_message());
}

// Only text reaches the bridge's parser, and only up to the cap (counted as UTF-8);
// anything else the relay could be handed is answered as no message.
TEST_F(RealWindow, TheNativeHandlerAnswersOnlyTextWithinTheCap) {
  const std::string bad = shell::bridge::bad_message();
  const std::string build_info = shell::bridge::encode(self_update::to_json(self_update::info()));
  const std::string message = "'{\"kind\":\"invoke\",\"cmd\":\"launcher_build_info\"}'";
  // The same command padded to `fill` characters of `pad` beyond its frame's 54 bytes.
  auto padded = [&](const std::string& pad, std::size_t fill) {
    return "'{\"kind\":\"invoke\",\"cmd\":\"launcher_build_info\",\"pad\":\"' + '" + pad + "'.repeat(" +
           std::to_string(fill) + ") + '\"}'";
  };
  const std::size_t cap = shell::bridge::kMaxMessageBytes, frame = 54;
  struct Case {
    std::string value;  // script for what is posted
    std::string answer;
  };
  const Case cases[] = {
      {message, build_info},
      {"'{'", bad},
      {"''", bad},
      {"({ kind: 'invoke', cmd: 'launcher_build_info' })", bad},
      {"[" + message + "]", bad},
      {"new Blob([" + message + "])", bad},
      {"new TextEncoder().encode(" + message + ")", bad},
      {"42", bad},
      {"null", bad},
      {"undefined", bad},
      {padded("x", cap - frame), build_info},
      {padded("x", cap - frame + 1), bad},
      {padded("\\u00e9", (cap - frame) / 2 + 1), bad},  // fewer characters than the cap, more bytes
  };
  for (const auto& c : cases)
    EXPECT_EQ(in_relay("return await window.webkit.messageHandlers." + std::string(shell::bridge::kHandler) +
                       ".postMessage(" + c.value + ");"),
              c.answer)
        << c.value.substr(0, 120);
}

// The handler is in none of the page's own worlds, in the top frame or in a child frame
// the page makes, and the relay's end is handed over once, before the page's script runs:
// a frame that asks for it later gets nothing. The page's calls still go through.
TEST_F(RealWindow, OnlyTheTopFramesRelayReachesTheNativeHandler) {
  const std::string handler = "messageHandlers." + std::string(shell::bridge::kHandler);
  const std::string ask = "new w.Event('" + std::string(shell::bridge::kAskEvent) + "')";
  const std::string offer = "'" + std::string(shell::bridge::kOfferEvent) + "'";
  EXPECT_EQ(js("return typeof window.webkit?." + handler + ";"), "\"undefined\"");
  EXPECT_EQ(js("const f = document.createElement('iframe'); document.body.appendChild(f); const w = f.contentWindow;"
               "const seen = [typeof w.webkit?." + handler + "];"
               "let offered = 0; const count = () => { offered++; };"
               "w.parent.addEventListener(" + offer + ", count); w.addEventListener(" + offer + ", count);"
               "w.parent.dispatchEvent(" + ask + "); w.dispatchEvent(" + ask + ");"
               "seen.push(offered); f.remove(); return seen;"),
            "[\"undefined\",0]");
  EXPECT_EQ(in_relay("return typeof window.webkit." + handler + ".postMessage;"), "function");
  EXPECT_EQ(js_json("return await window.__BRANTOVER_IPC__.invoke('launcher_build_info');"),
            self_update::to_json(self_update::info()));
}

// Whatever body the page gives a request to the bridge path, fetch or XMLHttpRequest, it
// is answered as no message and never read: a Blob, a File or a FormData (with a Blob in
// it) once ended the launcher inside WebKit when the body was asked for.
TEST_F(RealWindow, EveryKindOfBodyToTheBridgePathIsAnsweredUnread) {
  const std::string bad = shell::bridge::bad_message();
  struct Case {
    const char* body;  // script for the body; `message` is a command's message text
    std::string answer;
  };
  const Case cases[] = {
      {"new Blob([message])", bad},
      {"new Blob([message], { type: 'application/json' })", bad},
      {"new File([message], 'message.json')", bad},
      {"new Blob([])", bad},
      {"(() => { const f = new FormData(); f.append('m', new Blob([message])); return f; })()", bad},
      {"(() => { const f = new FormData(); f.append('m', new File([message], 'm.json')); return f; })()", bad},
      {"(() => { const f = new FormData(); f.append('m', message); return f; })()", bad},
      {"new TextEncoder().encode(message).buffer", bad},
      {"new TextEncoder().encode(message)", bad},
      {"new URLSearchParams({ m: message })", bad},
      {"message", bad},
  };
  const std::string message = "const message = JSON.stringify({ kind: 'invoke', cmd: 'launcher_build_info' });";
  const std::map<std::string, std::string> senders = {
      {"fetch", "return await (await fetch('/__ipc', { method: 'POST', body })).text();"},
      {"fetch of a Request", "return await (await fetch(new Request('/__ipc', { method: 'POST', body }))).text();"},
      {"XMLHttpRequest", "return await new Promise((resolve) => { const r = new XMLHttpRequest();"
                         " r.open('POST', '/__ipc'); r.onload = () => resolve(r.responseText);"
                         " r.onerror = () => resolve('failed'); r.send(body); });"},
  };
  for (const auto& [sender, send] : senders)
    for (const auto& c : cases)
      EXPECT_EQ(js_json(message + "const body = " + c.body + ";" + send), c.answer) << sender << ": " << c.body;
}

// Commands that stay unanswered for a while, as a device sign-in or a game start does.
class HeldCommands : public RealWindow {
 protected:
  bool dispatch(shell::AppHandle& app, shell::Invocation invocation) override {
    if (invocation.name != "test_hold") return RealWindow::dispatch(app, std::move(invocation));
    std::lock_guard lock(mu_);
    held_.push_back(std::move(invocation));
    return true;
  }
  std::size_t held() {
    std::lock_guard lock(mu_);
    return held_.size();
  }

  std::mutex mu_;
  std::vector<shell::Invocation> held_;
};

TEST_F(HeldCommands, UnansweredCallsHoldNoOtherBack) {
  constexpr int kHeld = 12;
  js("window.__held = Array.from({ length: " + std::to_string(kHeld) +
     " }, (_, i) => window.__BRANTOVER_IPC__.invoke('test_hold', { i })); return 0;");
  ASSERT_TRUE(pump_until([&] { return held() == kHeld; }));
  EXPECT_EQ(js_json("return await window.__BRANTOVER_IPC__.invoke('launcher_build_info');"),
            self_update::to_json(self_update::info()));

  // Answered from another thread, in reverse order; each call gets its own answer.
  std::thread answering([&] {
    std::lock_guard lock(mu_);
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
      const auto& args = std::get<json::Value>(it->args);
      it->respond(args["i"].get<int>() % 2 ? shell::Answer(std::unexpected(std::string("odd")))
                                           : shell::Answer(args["i"]));
    }
  });
  answering.join();
  EXPECT_EQ(js_json("return await Promise.all(window.__held.map(p => p.catch(e => e)));"),
            json::parse("[0,\"odd\",2,\"odd\",4,\"odd\",6,\"odd\",8,\"odd\",10,\"odd\"]", json::Duplicates::Refuse).value());
}

TEST_F(RealWindow, ServedPageCarriesThePolicyAndExactBytes) {
  auto index = shell::assets::serve(shell::embedded::table(), "/");
  ASSERT_TRUE(index && index->policy);
  EXPECT_EQ(js_json("return (await fetch('/index.html')).headers.get('content-security-policy');"), *index->policy);
  EXPECT_EQ(js_json("return await (await fetch('/news')).text();"), index->body);

  const fs::path page = BRANTOVER_PAGE_DIR;
  std::string script_key;
  for (const auto& e : fs::directory_iterator(page / "assets"))
    if (e.path().extension() == ".js") script_key = "/assets/" + e.path().filename().string();
  ASSERT_FALSE(script_key.empty());
  std::string plain = testing_support::read_file(page / script_key.substr(1));
  auto served = js_json("const r = await fetch('" + script_key + "');"
                        "const b = new Uint8Array(await r.arrayBuffer()); let s = '';"
                        "for (let i = 0; i < b.length; i++) s += String.fromCharCode(b[i]);"
                        "return [r.headers.get('content-type'), b.length, btoa(s)];");
  EXPECT_EQ(served[0], "text/javascript");
  EXPECT_EQ(served[1], plain.size());
  std::string expected_b64(((plain.size() + 2) / 3) * 4 + 1, '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected_b64.data()),
                  reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  expected_b64.pop_back();
  EXPECT_TRUE(served[2] == expected_b64) << "script bytes differ from the built page";
}

TEST_F(RealWindow, PolicyIsEnforced) {
  // A local server that counts the connections it gets.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  ::listen(listener, 8);
  int port = ntohs(addr.sin_port);

  EXPECT_EQ(js("const s = document.createElement('script'); s.textContent = 'window.__inline = 1;';"
               "document.body.appendChild(s); await new Promise(r => setTimeout(r, 200));"
               "return window.__inline === undefined;"),
            "true");
  EXPECT_EQ(js("try { eval('1'); return 'ran'; } catch (e) { return 'blocked'; }"), "\"blocked\"");
  EXPECT_EQ(js("const d = document.createElement('div'); d.setAttribute('style', 'width:40px');"
               "document.body.appendChild(d); return d.getBoundingClientRect().width;"),
            "40");
  EXPECT_EQ(js("try { await fetch('http://127.0.0.1:" + std::to_string(port) +
               "/'); return 'fetched'; } catch (e) { return 'blocked'; }"),
            "\"blocked\"");
  int client = ::accept(listener, nullptr, nullptr);
  EXPECT_LT(client, 0) << "the page reached a local server";
  if (client >= 0) ::close(client);
  ::close(listener);
}

// A development build: the page's files come from a development server, here one on a
// loopback port that serves the built page with an inline script added to it.
class DevelopmentWindow : public RealWindow {
 protected:
  static constexpr std::string_view kInline = "window.__inline_ran = 1;";

  void prepare(shell::Context& context) override {
    fs::copy(BRANTOVER_PAGE_DIR, served_.path(), fs::copy_options::recursive);
    std::string html = testing_support::read_file(served_ / "index.html");
    html.insert(html.find("</head>"), "<script>" + std::string(kInline) + "</script>");
    testing_support::write_file(served_ / "index.html", html);
    server_.set_mount_point("/", served_.path().string());
    int port = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    context.config.development = true;
    context.dev_server = {"127.0.0.1", static_cast<unsigned>(port)};
  }
  void TearDown() override {
    RealWindow::TearDown();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  TempDir served_;
  httplib::Server server_;
  std::thread thread_;
};

TEST_F(DevelopmentWindow, PageFromTheDevServerRunsUnderTheDevelopmentPolicy) {
  // SetUp saw the page render through the real bridge.
  std::vector<std::string> inline_hash{shell::script_hashes::hash_source(kInline)};
  EXPECT_EQ(js_json("return (await fetch('/index.html')).headers.get('content-security-policy');"),
            shell::csp::add_sources(shell::csp::kDevelopment, "script-src", inline_hash));
  EXPECT_STREQ(webkit_web_view_get_uri(shell_->view()), "brantover://localhost/index.html");
  EXPECT_EQ(js("return window.__inline_ran === 1;"), "true");  // the page's own inline script, by its hash
  EXPECT_EQ(js("const s = document.createElement('script'); s.textContent = 'window.__added = 1;';"
               "document.body.appendChild(s); await new Promise(r => setTimeout(r, 200));"
               "return window.__added === undefined;"),
            "true");
  // Only the development server's own origins are reachable besides the page's.
  EXPECT_EQ(js("try { await fetch('http://127.0.0.1:" + std::to_string(context_->dev_server.port) +
               "/index.html'); return 'fetched'; } catch (e) { return 'blocked'; }"),
            "\"blocked\"");
}

// A page of our own whose script goes after the bridge path with every body that once
// ended the launcher inside WebKit's read of it: from a blank child frame (where no user
// script runs) by its fetch, its Request and its XMLHttpRequest, with built-ins swapped
// or replaced. The launcher keeps running, each request is answered, and none runs the
// command its body names.
class HostilePage : public DevelopmentWindow {
 protected:
  bool dispatch(shell::AppHandle& app, shell::Invocation invocation) override {
    if (invocation.name != "test_probe") return DevelopmentWindow::dispatch(app, std::move(invocation));
    ++probes_;
    invocation.respond(json::Value("probe ran"));
    return true;
  }

  // Script that every case can lean on: the bridge path's address, a message that runs
  // the probe, a blank child frame, and sending by XMLHttpRequest.
  static constexpr const char* kTools =
      "const url = new URL('/__ipc', location.href).href;"
      "const message = JSON.stringify({ kind: 'invoke', cmd: 'test_probe' });"
      "const frame = () => { const f = document.createElement('iframe'); document.body.appendChild(f);"
      "  return f.contentWindow; };"
      "const xhr = (r, body) => new Promise((resolve) => { r.open('POST', url);"
      "  r.onload = () => resolve(r.responseText); r.onerror = () => resolve('failed');"
      "  r.onabort = () => resolve('aborted'); r.send(body); });"
      "const text = async (response) => (await response).text();"
      "const swapped = (value) => (Object.setPrototypeOf(value, Object.prototype), value);"
      "const replacing = async (proto, name, send) => { const kept = proto[name];"
      "  proto[name] = function () { return Promise.resolve(new Blob([message])); };"
      "  try { return await send(); } finally { proto[name] = kept; } };";

  std::atomic<int> probes_{0};
};

TEST_F(HostilePage, NoBodyOfThePageEndsTheLauncher) {
  const std::string bad = shell::bridge::bad_message();
  struct Case {
    const char* what;
    const char* send;  // script whose value is the request's answer
  };
  const Case cases[] = {
      {"a blank child frame's fetch", "text(frame().fetch(url, { method: 'POST', body: new Blob([message]) }))"},
      {"a blank child frame's Request",
       "(() => { const w = frame(); return text(w.fetch(new w.Request(url, { method: 'POST', body: new Blob([message]) }))); })()"},
      {"a blank child frame's XMLHttpRequest", "xhr(new (frame().XMLHttpRequest)(), new Blob([message]))"},
      {"a blank child frame's FormData with a Blob",
       "(() => { const w = frame(); const f = new w.FormData(); f.append('m', new w.Blob([message]));"
       " return xhr(new w.XMLHttpRequest(), f); })()"},
      {"a FormData whose Blob has another prototype, by XMLHttpRequest",
       "(() => { const f = new FormData(); f.append('m', swapped(new Blob([message]))); return xhr(new XMLHttpRequest(), f); })()"},
      {"a FormData with another prototype, by XMLHttpRequest",
       "(() => { const f = new FormData(); f.append('m', new Blob([message])); return xhr(new XMLHttpRequest(), swapped(f)); })()"},
      {"a Blob with another prototype, by fetch", "text(fetch(url, { method: 'POST', body: swapped(new Blob([message])) }))"},
      {"a Blob with another prototype, by XMLHttpRequest", "xhr(new XMLHttpRequest(), swapped(new Blob([message])))"},
      {"Request.prototype.arrayBuffer replaced, by fetch",
       "replacing(Request.prototype, 'arrayBuffer', () => text(fetch(url, { method: 'POST', body: new Blob([message]) })))"},
      {"Blob.prototype.arrayBuffer replaced, by fetch",
       "replacing(Blob.prototype, 'arrayBuffer', () => text(fetch(url, { method: 'POST', body: new Blob([message]) })))"},
      {"Blob.prototype.arrayBuffer replaced, by XMLHttpRequest",
       "replacing(Blob.prototype, 'arrayBuffer', () => xhr(new XMLHttpRequest(), new Blob([message])))"},
      {"Response.prototype.arrayBuffer replaced, by XMLHttpRequest",
       "replacing(Response.prototype, 'arrayBuffer', () => xhr(new XMLHttpRequest(), new Blob([message])))"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(js_json(std::string(kTools) + "return await " + c.send + ";"), bad) << c.what;
  EXPECT_EQ(probes_, 0);
  // The page's own commands still go through.
  EXPECT_EQ(js_json("return await window.__BRANTOVER_IPC__.invoke('launcher_build_info');"),
            self_update::to_json(self_update::info()));
}

// A request aborted while its body was still being read is not sent later.
TEST_F(HostilePage, AnAbortedRequestRunsNothing) {
  EXPECT_EQ(js_json(std::string(kTools) +
                    "const r = new XMLHttpRequest(); const answer = xhr(r, new Blob([message])); r.abort();"
                    " return await answer;"),
            "aborted");
  // A request sent after it, with a body of the same kind, has been answered: the first
  // would have gone out before it.
  EXPECT_EQ(js_json(std::string(kTools) + "return await xhr(new XMLHttpRequest(), new Blob(['{']));"),
            shell::bridge::bad_message());
  EXPECT_EQ(js_json("return await window.__BRANTOVER_IPC__.invoke('launcher_build_info');"),
            self_update::to_json(self_update::info()));
  EXPECT_EQ(probes_, 0);
}

TEST_F(RealWindow, NavigationStaysOnTheApp) {
  js("location.href = 'https://example.invalid/'; return 1;");
  pump_for(500ms);
  EXPECT_STREQ(webkit_web_view_get_uri(shell_->view()), "brantover://localhost/index.html");
  EXPECT_EQ(js("return window.open('brantover://localhost/index.html') === null;"), "true");
  EXPECT_EQ(js("return !!window.__BRANTOVER_IPC__;"), "true");
}

TEST_F(RealWindow, SizeLimitsAndWindowOperations) {
  EXPECT_EQ(size(), std::pair(1280, 800));
  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(shell_->window())), &x, &y);
  EXPECT_EQ(std::pair(x, y), std::pair(320, 140));
  EXPECT_FALSE(gtk_window_get_decorated(shell_->window()));

  // Another client shrinking the window is held at the minimum size; growing works.
  testing_support::capture("xdotool", {"windowsize", std::to_string(xid()), "500", "400"}, desktop->env());
  pump_for(500ms);
  auto [w, h] = size();
  EXPECT_GE(w, 980);
  EXPECT_GE(h, 700);
  testing_support::capture("xdotool", {"windowsize", std::to_string(xid()), "1500", "900"}, desktop->env());
  EXPECT_TRUE(pump_until([&] { return size() == std::pair(1500, 900); }, 5s));

  auto op = [&](const std::string& name) {
    return js("try { return await window.__BRANTOVER_IPC__.window('" + name + "'); } catch (e) { return e; }");
  };
  EXPECT_EQ(op("window.set_size"), "\"operation window.set_size is not allowed for window main\"");
  EXPECT_EQ(op("window.toggle_maximize"), "null");
  EXPECT_TRUE(pump_until([&] { return gtk_window_is_maximized(shell_->window()); }));
  EXPECT_EQ(op("window.is_maximized"), "true");
  op("window.internal_toggle_maximize");
  EXPECT_TRUE(pump_until([&] { return !gtk_window_is_maximized(shell_->window()); }));

  op("window.minimize");
  EXPECT_TRUE(pump_until([&] { return shell_->minimized(); }));
  ASSERT_TRUE(windows::show_main(*shell_));
  EXPECT_TRUE(pump_until([&] { return !shell_->minimized(); }));

  op("window.hide");
  EXPECT_TRUE(pump_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(shell_->window())); }));
  windows::menu_action(*shell_, "open-launcher");
  EXPECT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(shell_->window())); }));
}

// Writes what the web view shows to screenshots/NAME.png in the build folder.
void snapshot(WebKitWebView* view, const std::string& name) {
  testing_support::snapshot(view, fs::path(BRANTOVER_BUILD_DIR) / "screenshots", name);
}

TEST_F(RealWindow, TitleBarButtonsDriveTheWindow) {
  auto click = [&](const std::string& label) {
    return js("const b = document.querySelector('header.titlebar button[aria-label=\"" + label +
              "\"]'); if (!b || b.disabled) return 'missing'; b.click(); return 'clicked';");
  };
  auto enabled = [&] { return js("return !document.querySelector('header.titlebar button:disabled');") == "true"; };
  ASSERT_TRUE(pump_until(enabled));
  // The picture is taken once the start-up answers are in and nothing moves.
  ASSERT_TRUE(pump_until([&] {
    return js("return document.getAnimations().length === 0 &&"
              " document.querySelector('.server-label').textContent !== 'Проверяем сервер…';") == "true";
  }));
  snapshot(shell_->view(), "window-frame");

  // Maximize: the window grows, and the button turns into "restore" once the page hears
  // of the new size.
  EXPECT_EQ(click("Развернуть"), "\"clicked\"");
  EXPECT_TRUE(pump_until([&] { return gtk_window_is_maximized(shell_->window()); }));
  EXPECT_TRUE(pump_until([&] {
    return js("return document.querySelector('header.titlebar button[aria-pressed=\"true\"]')?.ariaLabel;") ==
           "\"Восстановить\"";
  }));
  ASSERT_TRUE(pump_until(enabled));
  EXPECT_EQ(click("Восстановить"), "\"clicked\"");
  EXPECT_TRUE(pump_until([&] { return !gtk_window_is_maximized(shell_->window()); }));

  ASSERT_TRUE(pump_until(enabled));
  EXPECT_EQ(click("Свернуть"), "\"clicked\"");
  EXPECT_TRUE(pump_until([&] { return shell_->minimized(); }));
  ASSERT_TRUE(windows::show_main(*shell_));
  EXPECT_TRUE(pump_until([&] { return !shell_->minimized(); }));

  ASSERT_TRUE(pump_until(enabled));
  EXPECT_EQ(click("Скрыть в трей"), "\"clicked\"");
  EXPECT_TRUE(pump_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(shell_->window())); }));
  EXPECT_FALSE(destroyed_);
  windows::menu_action(*shell_, "open-launcher");
  EXPECT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(shell_->window())); }));
}

// A task still running when the launcher closes keeps its runtime until it ends: it may
// hand more work to the blocking pool, as the status probe does.
TEST_F(RealWindow, ATaskRunningAtCloseStillReachesTheRuntime) {
  std::atomic<bool> started = false, closing = false, posted = false;
  shell::GtkShell* shell = shell_.get();
  ASSERT_TRUE(shell->runtime().tasks.post([&] {
    started = true;
    while (!closing) std::this_thread::yield();
    // Lets the close get under way before the task reaches the runtime again.
    std::this_thread::sleep_for(200ms);
    posted = shell->runtime().blocking.post([] {});
  }));
  while (!started) std::this_thread::yield();
  closing = true;
  shell_.reset();
  EXPECT_TRUE(posted);
}

TEST_F(RealWindow, CloseWhileStartingOnlyHides) {
  set_state(game::Phase::STARTING);
  js("window.__BRANTOVER_IPC__.window('window.close'); return 1;");
  EXPECT_TRUE(pump_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(shell_->window())); }));
  pump_for(200ms);
  EXPECT_FALSE(destroyed_);
  ASSERT_TRUE(shell_->window());

  windows::menu_action(*shell_, "exit-launcher");  // while STARTING: shows instead
  EXPECT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(shell_->window())); }));
  EXPECT_FALSE(destroyed_);

  set_state(game::Phase::STOPPED);
  js("window.__BRANTOVER_IPC__.window('window.close'); return 1;");
  EXPECT_TRUE(pump_until([&] { return destroyed_; }));
  EXPECT_EQ(shell_->window(), nullptr);
  EXPECT_EQ(shell_->run(), 0);  // quit was requested: the loop does not start
}

TEST_F(RealWindow, GameJobReachesListenersAsData) {
  js("window.__got = []; window.__stop = await window.__BRANTOVER_IPC__.listen('game-job',"
     " (e) => window.__got.push(e.payload)); return 1;");
  game::GameStatus status;
  status.state = game::Phase::FAILED;
  status.message = "\"); window.__spliced = 1; (\"</script>";
  std::thread([&] { shell_->emit("game-job", game::to_json(status)); }).join();
  shell_->emit("not-listened", json::Value(1));
  EXPECT_TRUE(pump_until([&] { return js("return window.__got.length;") == "1"; }));
  EXPECT_EQ(js_json("return window.__got[0];"), game::to_json(status));
  EXPECT_EQ(js("return window.__spliced === undefined;"), "true");

  js("await window.__stop(); return 1;");
  shell_->emit("game-job", game::to_json(status));
  pump_for(300ms);
  EXPECT_EQ(js("return window.__got.length;"), "1");
}

TEST_F(RealWindow, SelfUpdateWidgetShowsTheBuildAndTheCheckAnswer) {
  // The page asked for the build and checked once at start; this build's feed is out of
  // reach, so the widget ends expanded with the check's own rejection.
  const std::string widget = "document.querySelector('section[aria-label=\\'Обновление Launcher\\']')";
  ASSERT_TRUE(pump_until([&] {
    return js("return " + widget + "?.querySelector('.self-update-summary-text')?.textContent ?? null;") ==
           "\"Нет связи\"";
  })) << js("return " + widget + "?.textContent ?? null;");
  auto rejection = js_json("try { await window.__BRANTOVER_IPC__.invoke('launcher_update_check'); return null; }"
                           " catch (e) { return e; }");
  ASSERT_TRUE(rejection.is_string());
  auto shown = js_json("const w = " + widget + "; return [w.querySelector('.self-update-version').textContent,"
                       " w.querySelector('.self-update-build').textContent,"
                       " w.querySelector('.self-update-message').textContent];");
  const auto build = self_update::info();
  EXPECT_EQ(shown, json::Value::array({"Launcher " + build.version, "Сборка " + build.buildId, rejection}));
}

// The launcher itself, as a player starts it.
class LauncherProcess : public RealWindow {
 protected:
  void SetUp() override {}
  void TearDown() override {
    for (pid_t pid : started_) {
      ::kill(pid, SIGKILL);
      testing_support::wait_exit(pid, 5s);
    }
  }

  // Waits for a launcher this test started; once reaped, its pid may belong to any new
  // process on the machine, so the tear-down no longer kills it.
  std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
    auto code = testing_support::wait_exit(pid, timeout);
    if (code) std::erase(started_, pid);
    return code;
  }

  std::map<std::string, std::string> env() const {
    auto e = desktop->env();
    e["XDG_RUNTIME_DIR"] = runtime_.path().string();
    return e;
  }
  pid_t start() {
    pid_t pid = testing_support::spawn(BRANTOVER_LAUNCHER, {}, env());
    started_.push_back(pid);
    return pid;
  }
  fs::path socket() const { return runtime_ / "net.brantover.launcher.instance"; }

  // The launcher's visible window, or "" while it has none. A search walks every window of
  // the display and dies on an X error when one of them goes away under it: that search
  // tells nothing, so it is made again.
  std::string visible_window() {
    for (int attempt = 0; attempt < 20; ++attempt) {
      auto got = testing_support::run_captured("xdotool", {"search", "--onlyvisible", "--name", "^BRANTOVER Launcher$"},
                                               env());
      if (got.err.find("X Error") == std::string::npos) return got.out.substr(0, got.out.find('\n'));
    }
    return "";
  }
  // A search can miss a window that changes under it, so "none" must be seen twice.
  bool wait_window(bool visible, std::chrono::seconds timeout = 30s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int seen = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      seen = visible_window().empty() != visible ? seen + 1 : 0;
      if (seen >= (visible ? 1 : 2)) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // A window that has just been mapped may not be managed yet; ask until it is minimized.
  bool minimize() {
    for (int attempt = 0; attempt < 10; ++attempt) {
      testing_support::capture("xdotool", {"windowminimize", visible_window()}, env());
      if (wait_window(false, 2s)) return true;
    }
    return false;
  }

  // What the window's close button does: ask the window manager, which then asks the
  // launcher. A synthetic Alt+F4 through the window manager's key binding was now and then
  // lost under load, with the window active and focused.
  bool ask_window_manager_to_close(unsigned long window) {
    Display* display = XOpenDisplay(desktop->x.display().c_str());
    if (!display) return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "_NET_CLOSE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = CurrentTime;
    event.xclient.data.l[1] = 2;  // sent by a tool on the player's behalf
    const bool sent = XSendEvent(display, DefaultRootWindow(display), False,
                                 SubstructureRedirectMask | SubstructureNotifyMask, &event) != 0;
    XCloseDisplay(display);
    return sent;
  }

  TempDir runtime_;
  std::vector<pid_t> started_;
};

TEST_F(LauncherProcess, SecondStartHandsOverAndKilledLauncherIsReplaced) {
  pid_t first = start();
  ASSERT_TRUE(wait_window(true)) << "the launcher opened no window";
  EXPECT_TRUE(fs::is_socket(socket()));

  // Minimized, then started again: the second start ends at once and the window is back.
  ASSERT_TRUE(minimize());
  pid_t second = start();
  EXPECT_EQ(wait_exit(second, 20s), 0);
  EXPECT_TRUE(wait_window(true, 10s));
  EXPECT_EQ(::kill(first, 0), 0) << "the first launcher ended";

  // A killed launcher leaves its socket behind; the next start takes it over.
  ::kill(first, SIGKILL);
  wait_exit(first, 10s);
  ASSERT_TRUE(wait_window(false, 10s));
  ASSERT_TRUE(fs::exists(socket()));
  pid_t third = start();
  ASSERT_TRUE(wait_window(true)) << "no window after a killed launcher";
  pid_t fourth = start();
  EXPECT_EQ(wait_exit(fourth, 20s), 0);
  EXPECT_EQ(::kill(third, 0), 0);

  // Closing while idle ends the launcher with code 0.
  const std::string window = visible_window();
  ASSERT_FALSE(window.empty());
  ASSERT_TRUE(ask_window_manager_to_close(std::stoul(window)));
  auto code = wait_exit(third, 20s);
  if (!code) ::kill(third, SIGKILL), wait_exit(third, 5s);
  EXPECT_EQ(code, 0);
}

}  // namespace
