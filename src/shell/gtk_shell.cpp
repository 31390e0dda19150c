/*
 * Runs one GTK window with a WebKit view, serves its page over a private URI scheme and carries
 * messages between the page and the application's hooks. open() builds the web context, the view
 * and the window, then calls the setup hook; run() turns the main loop until quit(). GTK and
 * WebKit signals arrive in static handlers that get the shell as user data and update its fields
 * or call a hook. Work from other threads goes through on_main(), which queues it on the loop and
 * drops it once the shell's life token is gone. Such callers read atomics in place of the window
 * pointer.
 */
#include "shell/gtk_shell.hpp"

#include <gdk/gdkx.h>
#include <libnotify/notify.h>

#include <cstdio>

#include "shell/core/assets.hpp"
#include "shell/core/page.hpp"
#include "shell/core/permissions.hpp"
#include "support/opener.hpp"

// GtkStatusIcon is the tray icon that works without a StatusNotifier host; GTK 3 marks
// it deprecated but keeps it.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace shell {
namespace json = support::json;

namespace {

constexpr const char* kScheme = "brantover";
constexpr const char* kOrigin = "brantover://localhost/";
constexpr double kMemoryPollSeconds = 300;
constexpr const char* kResizedEvent = "window-resized";
constexpr const char* kNoWindow = "window not found";

std::string unsupported(std::string_view op) {
  return "operation " + std::string(op) + " is not supported on this platform";
}

void finish_not_found(WebKitURISchemeRequest* request) {
  // The request does not take over the error, so it is freed here once it has been handed on.
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void finish(WebKitURISchemeRequest* request, std::optional<assets::Response> response) {
  if (!response) return finish_not_found(request);
  // The body moves to the heap and belongs to the GBytes, whose free function deletes it. WebKit
  // can thus read the stream after this function has returned, without a second copy of the bytes.
  auto* body = new std::string(std::move(response->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(r, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(r, response->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", response->content_type.c_str());
  if (response->policy) soup_message_headers_append(headers, "Content-Security-Policy", response->policy->c_str());
  webkit_uri_scheme_response_set_http_headers(r, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, r);
  // The response holds the stream and the stream holds the bytes, so dropping our references here
  // leaves the body alive until WebKit has finished with it.
  g_object_unref(r);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

// GTK and WebKit signal handlers; they forward to the shell.
struct GtkShell::Signals {
  static void scheme(WebKitURISchemeRequest* request, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    if (!uri.starts_with(kOrigin)) return finish_not_found(request);
    std::string target = "/" + std::string(uri.substr(std::string_view(kOrigin).size()));
    target = target.substr(0, target.find('#'));
    if (target == bridge::kEndpoint) return GtkShell::bridge_path(request);
    if (!shell->context_.config.development) return finish(request, page::serve(shell->context_, target));
    // The development server is asked off the main thread; the answer comes back to it.
    g_object_ref(request);
    // The extra reference keeps the request alive across both thread changes and is given back
    // after the answer. The task may use the raw shell pointer because the destructor drains the
    // runtime first.
    shell->runtime_->blocking.post([shell, request, target] {
      auto response = page::serve(shell->context_, target);
      shell->on_main([request, response = std::move(response)]() mutable {
        finish(request, std::move(response));
        g_object_unref(request);
      });
    });
  }

  static gboolean message(WebKitUserContentManager* from, JSCValue* value, WebKitScriptMessageReply* reply,
                          gpointer self) {
    static_cast<GtkShell*>(self)->bridge_message(from, value, reply);
    // TRUE claims the message, which allows the reply to be sent after this handler has returned.
    return TRUE;
  }

  // TRUE means the decision was made here; FALSE leaves it to WebKit's default, which is how
  // navigations within the origin and response decisions go ahead.
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    // Refused whatever the address, so a link with target="_blank" opens nothing, even for our own
    // page.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (!shell->navigation_allowed(uri)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }

  // A null widget tells WebKit that no new view is made, so window.open() yields no window.
  static GtkWidget* create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  // Requests such as camera or location access are denied without asking the user; TRUE marks them
  // as dealt with.
  static gboolean permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
  }

  // The result decides the close: TRUE keeps the window, FALSE lets GTK destroy it, which then
  // brings on destroy() below. The hook must therefore decide before it returns.
  static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer self) {
    bool prevent = false;
    static_cast<GtkShell*>(self)->window_event(WindowEventKind::CloseRequested, &prevent);
    return prevent;
  }

  // The pointers are cleared before the hook runs, so calls it makes back into the shell find no
  // window instead of a dying one. The shared flag tells other threads the same. When the
  // destructor causes this, the runtime has already been released.
  static void destroy(GtkWidget*, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    shell->window_ = nullptr;
    shell->view_ = nullptr;
    *shell->window_alive_ = false;
    shell->focused_ = false;
    shell->window_event(WindowEventKind::Destroyed, nullptr);
  }

  static gboolean state_event(GtkWidget*, GdkEventWindowState* event, gpointer self) {
    // Kept from the window manager's reports, because show_main_now() and the window.is_minimized
    // operation need the state later.
    static_cast<GtkShell*>(self)->minimized_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    return FALSE;
  }

  static void active(GObject* object, GParamSpec*, gpointer self) {
    // Stored in an atomic so that main_focused() can answer on other threads without calling GTK.
    static_cast<GtkShell*>(self)->focused_ = gtk_window_is_active(GTK_WINDOW(object));
  }

  // GTK sends this event for moves as well as resizes, so the last size is compared. From the
  // initial 0 by 0, a first report of 800 by 600 is emitted, and dragging the window afterwards
  // emits nothing. FALSE lets GTK's own handler go on to lay out the window.
  static gboolean configure(GtkWidget*, GdkEventConfigure* event, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    if (event->width != shell->last_width_ || event->height != shell->last_height_) {
      shell->last_width_ = event->width;
      shell->last_height_ = event->height;
      shell->emit(kResizedEvent, json::Value{{"width", event->width}, {"height", event->height}});
    }
    return FALSE;
  }

  static void menu_item(GtkMenuItem* item, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    // The id is the string that add_tray() attached to the item under this same key.
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "brantover-item"));
    if (id && shell->tray_spec_.on_menu) shell->tray_spec_.on_menu(id);
  }

  static gboolean tray_release(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    TrayEvent e;
    e.kind = TrayEventKind::Click;
    e.released = event->type == GDK_BUTTON_RELEASE;
    // GDK numbers the buttons 1 for left, 2 for middle and 3 for right; a side button such as 8
    // becomes Other.
    e.button = event->button == 1   ? MouseButton::Left
               : event->button == 3 ? MouseButton::Right
               : event->button == 2 ? MouseButton::Middle
                                    : MouseButton::Other;
    if (shell->tray_spec_.on_icon) shell->tray_spec_.on_icon(e);
    return FALSE;
  }

  static void tray_popup(GtkStatusIcon*, guint, guint, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    // With a null event GTK uses the one being handled to place the menu and to take the pointer
    // grab.
    if (shell->tray_menu_) gtk_menu_popup_at_pointer(GTK_MENU(shell->tray_menu_), nullptr);
  }
};

GtkShell::GtkShell(State& state, const Context& context, Hooks hooks)
    : state_(state),
      context_(context),
      hooks_(std::move(hooks)),
      runtime_(std::make_unique<support::Runtime>()),
      main_thread_(std::this_thread::get_id()),
      loop_(g_main_loop_new(nullptr, FALSE)) {
  if (context_.default_icon) {
    const Icon& icon = *context_.default_icon;
    // The pixbuf reads the context's RGBA bytes in place, so the context must outlive the shell
    // and its icon must not change. A row takes four bytes a pixel: 32 pixels give a stride of
    // 128.
    icon_ = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                     icon.width * 4, nullptr, nullptr);
  }
}

GtkShell::~GtkShell() {
  // Running tasks may answer the window and still reach the runtime: they end while both
  // stand (reset would hand them a null runtime while it waits).
  runtime_->drain();
  runtime_.reset();
  // Jobs still queued on the loop now find the token gone and do nothing. They hold a raw pointer
  // to the shell, so running them later would reach a dead object.
  alive_.reset();
  // Destroying the window calls Signals::destroy, which needs the hooks and fields, so this cannot
  // wait for the members' own destruction. The pointer is already null if the window was closed
  // earlier.
  if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
  if (tray_) g_object_unref(tray_);
  if (tray_menu_) g_object_unref(tray_menu_);
  if (icon_) g_object_unref(icon_);
  g_main_loop_unref(loop_);
}

std::string GtkShell::page_origin() { return kOrigin; }

// Both build kinds show the page from our own scheme: a development build passes the
// development server's files through it.
bool GtkShell::navigation_allowed(const char* uri) const {
  // A view that has loaded nothing reports a null address, which counts as empty and so is not
  // allowed.
  std::string_view u = uri ? uri : "";
  return u.starts_with(kOrigin);
}

// Works from the inside out: context, bridge, view, window. The handlers are connected before the
// page loads, so its first navigation and message already pass through them. An error before the
// view is made leaves no window behind, while an error from the setup hook comes back with the
// window already built.
std::expected<void, std::string> GtkShell::open() {
  const WindowConfig* w = context_.window(permissions::kMainWindow);
  if (!w) return std::unexpected(std::string(kNoWindow));

  // The web process measures its own memory by reading all of /proc/self/smaps, by
  // default every 30 s; for one small page that is most of what an idle window costs.
  // The limits stay WebKit's own.
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(memory, kMemoryPollSeconds);
  // The memory settings can only be given while the context is being constructed, hence
  // g_object_new instead of the plain constructor.
  WebKitWebContext* web =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  webkit_web_context_register_uri_scheme(web, kScheme, Signals::scheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  // A custom scheme has neither property by default. The first makes WebKit treat the page like
  // one loaded over HTTPS; the second lets the scheme take part in cross-origin requests.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Connected before the handler is registered, so that no message can arrive with nobody
  // listening. The part after the double colon limits the signal to this handler's name.
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + bridge::kHandler).c_str(),
                   G_CALLBACK(Signals::message), this);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, bridge::kHandler,
                                                                              bridge::kWorld)) {
    g_object_unref(content);
    g_object_unref(web);
    return std::unexpected(std::string("the page bridge could not be registered"));
  }
  // Both in the top frame only: the page script in the page's world, the relay in ours.
  std::string page_script(bridge::kPageScript), relay_script(bridge::kRelayScript);
  // Document start comes before the page's own scripts, so the bridge is in place when they first
  // need it. The content manager keeps its own reference to each script, so ours is dropped in the
  // loop.
  for (WebKitUserScript* user_script :
       {webkit_user_script_new(page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr),
        webkit_user_script_new_for_world(relay_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridge::kWorld, nullptr,
                                         nullptr)}) {
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
  }

  // Both objects must be given at construction, and the view then holds its own references. The
  // new view is a floating object that gtk_container_add() hands to the window, so destroying the
  // window releases it too.
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content, nullptr));
  g_object_unref(web);
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, w->devtools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(Signals::decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(Signals::create), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(Signals::permission), this);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, w->title.c_str());
  gtk_window_set_default_size(window_, w->width, w->height);
  // The mask names only the minimum size, so GTK ignores the geometry fields left at zero.
  GdkGeometry hints{};
  hints.min_width = w->min_width;
  hints.min_height = w->min_height;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (w->centered) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(window_, w->decorations);
  gtk_window_set_resizable(window_, w->resizable);
  if (icon_) gtk_window_set_icon(window_, icon_);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(Signals::delete_event), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(Signals::destroy), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(Signals::state_event), this);
  g_signal_connect(window_, "notify::is-active", G_CALLBACK(Signals::active), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(Signals::configure), this);
  *window_alive_ = true;

  std::string page = kOrigin + w->page;
  webkit_web_view_load_uri(view_, page.c_str());
  if (w->visible) {
    gtk_widget_show_all(GTK_WIDGET(window_));
    if (w->focused) gtk_window_present(window_);
  }

  // Setup comes last because it receives the shell as both application handle and desktop, and may
  // use the window or add the tray.
  if (hooks_.setup) return hooks_.setup(*this, *this);
  return {};
}

int GtkShell::run() {
  // Setup may already have called quit(). Stopping a loop that is not yet running has no lasting
  // effect, so without this flag the loop would start and stay running.
  if (!quit_requested_) g_main_loop_run(loop_);
  return exit_code_;
}

void GtkShell::on_main(std::function<void()> job) {
  // A job given on the main thread has finished when this returns, and so may overtake jobs that
  // other threads queued earlier.
  if (on_main_thread()) {
    job();
    return;
  }
  // A job queued while the shell goes away is dropped.
  auto guarded = [alive = std::weak_ptr<void>(alive_), job = std::move(job)] {
    // Jobs run on the main thread, so a shell that is also destroyed there cannot disappear
    // between this check and the job.
    if (alive.lock()) job();
  };
  // Default priority keeps jobs from waiting behind redraws, as GLib's usual idle priority would.
  // The source runs once, and its destroy function deletes the heap copy when the source is
  // removed.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(guarded)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// The hook runs synchronously, so its answer can be read straight afterwards. Callers pass a null
// pointer for events that cannot be prevented; with no hook set, a requested close goes ahead.
void GtkShell::window_event(WindowEventKind kind, bool* prevent) {
  WindowEvent event{kind, false};
  if (hooks_.window_event) hooks_.window_event(*this, permissions::kMainWindow, event);
  if (prevent) *prevent = event.prevent_close;
}

namespace {

// The message as text, or nothing when it is no string or larger than the cap.
std::optional<std::string> message_text(JSCValue* value) {
  if (!jsc_value_is_string(value)) return std::nullopt;
  // Taken as bytes so that embedded nulls survive and the length is known. The cap therefore
  // counts UTF-8 bytes, not characters: "é" counts as two. A message of exactly the cap passes,
  // and an empty one gives an empty string even if its data pointer is null.
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::optional<std::string> text;
  if (size <= bridge::kMaxMessageBytes) text.emplace(data ? data : "", size);
  g_bytes_unref(bytes);
  return text;
}

// Answers a message with the encoded reply; the page reads it as text.
void answer(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& encoded) {
  // The GBytes borrows the reply's memory, so the text must stay in place until the JavaScript
  // string has been built from it, which happens before this returns.
  GBytes* bytes = g_bytes_new_static(encoded.data(), encoded.size());
  JSCValue* value = jsc_value_new_string_from_bytes(context, bytes);
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
  g_bytes_unref(bytes);
}

}  // namespace

// The old bridge path: a POST is answered as no message and anything else is refused,
// neither ever asking for the request's body.
void GtkShell::bridge_path(WebKitURISchemeRequest* request) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (!method || std::string_view(method) != "POST") return finish_not_found(request);
  // The refusal travels as a successful JSON response, so a caller can parse it like other
  // replies.
  finish(request, assets::Response{std::string(bridge::kEndpoint), bridge::bad_message(), "application/json", std::nullopt});
}

// One bridge message: from the relay in our script world, in our view, while it shows our
// page. Anything else is refused, which the page reads as "bridge unavailable".
void GtkShell::bridge_message(WebKitUserContentManager* from, JSCValue* value, WebKitScriptMessageReply* reply) {
  // The view is tested first because it is null once the window is destroyed, and the two tests
  // after it call into the view.
  if (!view_ || from != webkit_web_view_get_user_content_manager(view_) ||
      !navigation_allowed(webkit_web_view_get_uri(view_)))
    return webkit_script_message_reply_return_error_message(reply, "refused");
  JSCContext* context = jsc_value_get_context(value);
  auto text = message_text(value);
  if (!text) return answer(reply, context, bridge::bad_message());
  // Both held until answered, on the main thread.
  webkit_script_message_reply_ref(reply);
  g_object_ref(context);
  // Without a dispatch hook the result is false, the same as when the hook does not take the
  // invocation.
  auto dispatch = [this](Invocation invocation) { return hooks_.dispatch && hooks_.dispatch(*this, std::move(invocation)); };
  // The window label is fixed here and not read from the message, so the page cannot speak for
  // another window. The callback must run just once, since it gives back the references taken
  // above; it goes through on_main() because the JavaScript context belongs to that thread.
  bridge::handle(permissions::kMainWindow, *text, dispatch, *this, subscriptions_,
                 [this, reply, context](std::string encoded) {
                   on_main([reply, context, encoded = std::move(encoded)] {
                     answer(reply, context, encoded);
                     webkit_script_message_reply_unref(reply);
                     g_object_unref(context);
                   });
                 });
}

std::expected<void, std::string> GtkShell::show_main_now() {
  if (!window_) return std::unexpected(std::string(kNoWindow));
  gtk_widget_show(GTK_WIDGET(window_));
  // Showing a window does not undo iconification, so that takes a separate request.
  if (minimized_) gtk_window_deiconify(window_);
  // Fetched after the show call, which realises the window; before that there may be no GDK
  // window. The server's time can be asked only under X11, so elsewhere the current-time constant
  // is used.
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  // A request from another process carries no user event time; the server's time
  // keeps the window manager's focus-stealing guard from ignoring it.
  guint32 time = gdk && GDK_IS_X11_WINDOW(gdk) ? gdk_x11_get_server_time(gdk) : GDK_CURRENT_TIME;
  gtk_window_present_with_time(window_, time);
  return {};
}

std::expected<void, std::string> GtkShell::show_main() {
  if (on_main_thread()) return show_main_now();
  // Off the main thread, success means only that the request was queued. The window may still be
  // destroyed before the job runs, and the job's own error is then discarded.
  if (!*window_alive_) return std::unexpected(std::string(kNoWindow));
  on_main([this] { (void)show_main_now(); });
  return {};
}

std::expected<void, std::string> GtkShell::hide_main() {
  if (!on_main_thread()) {
    if (!*window_alive_) return std::unexpected(std::string(kNoWindow));
    // The job calls this method again, now on the main thread, where it takes the direct path
    // below.
    on_main([this] { (void)hide_main(); });
    return {};
  }
  if (!window_) return std::unexpected(std::string(kNoWindow));
  gtk_widget_hide(GTK_WIDGET(window_));
  return {};
}

void GtkShell::quit(int code) {
  // The code and the flag are set before the loop is stopped, so run() finds them whether or not
  // it has started. A later call replaces the exit code.
  exit_code_ = code;
  quit_requested_ = true;
  g_main_loop_quit(loop_);
}

void GtkShell::emit(const std::string& event, const json::Value& payload) {
  // The payload becomes text on the caller's thread, so the job owns its data and the caller's
  // value need not outlive the call. The view and the subscription are checked when the job runs,
  // not when the event is raised.
  on_main([this, event, text = json::dump(payload)] {
    if (!view_ || !subscriptions_.wanted(event)) return;
    // The entries become the named arguments of the script function, with the payload as JSON
    // text. The function runs in the page's own script world, and with no callback given its
    // result is ignored.
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(text.c_str()));
    // The payload travels as an argument, never as script text.
    webkit_web_view_call_async_javascript_function(view_, bridge::kDispatchEvent.data(),
                                                   static_cast<gssize>(bridge::kDispatchEvent.size()),
                                                   g_variant_builder_end(&args), nullptr, nullptr, nullptr,
                                                   nullptr, nullptr);
  });
}

std::expected<void, std::string> GtkShell::register_notices() {
  // libnotify is initialised once per process, so a library that is already initialised counts as
  // success. The flag set below is not atomic and notify() reads it on the main thread, so this
  // should be called there.
  if (!notify_is_initted() && !notify_init(context_.config.product_name.c_str()))
    return std::unexpected(std::string("desktop notices could not be registered"));
  notices_ = true;
  return {};
}

void GtkShell::notify(const std::string& title, const std::string& body) {
  // The job copies both strings, as it may run after the caller has returned. Notices sent before
  // register_notices() has succeeded are dropped without an error.
  on_main([this, title, body] {
    if (!notices_) return;
    NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    GError* error = nullptr;
    if (!notify_notification_show(n, &error)) g_clear_error(&error);  // a notice that cannot be posted is dropped
    g_object_unref(n);
  });
}

std::expected<void, std::string> GtkShell::open_url(const std::string& url) {
  return support::opener::open(url);
}

std::expected<void, std::string> GtkShell::add_tray(TraySpec spec) {
  if (tray_) return std::unexpected(std::string("tray icon already exists"));
  // Stored before the pixbuf is made, because the pixbuf reads the icon's bytes in place and the
  // signal handlers call the functions kept here. Replacing the specification while the tray
  // exists would leave the pixbuf with freed memory.
  tray_spec_ = std::move(spec);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(tray_spec_.icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               tray_spec_.icon.width, tray_spec_.icon.height,
                                               tray_spec_.icon.width * 4, nullptr, nullptr);
  // The tray pointer is still null here, so a failed call can be repeated with another icon.
  if (!pixbuf) return std::unexpected(std::string("tray icon image could not be made"));
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : tray_spec_.menu) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
    gtk_widget_set_sensitive(entry, item.enabled);
    // The item gets its own copy of the id, which g_free releases along with the item.
    g_object_set_data_full(G_OBJECT(entry), "brantover-item", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(entry, "activate", G_CALLBACK(Signals::menu_item), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);
  // A new menu is a floating object with no parent to own it; sinking it makes the reference ours,
  // to be released in the destructor.
  tray_menu_ = GTK_WIDGET(g_object_ref_sink(menu));
  tray_ = gtk_status_icon_new_from_pixbuf(pixbuf);
  // The status icon holds its own reference to the pixbuf.
  g_object_unref(pixbuf);
  gtk_status_icon_set_name(tray_, tray_spec_.id.c_str());
  gtk_status_icon_set_tooltip_text(tray_, tray_spec_.tooltip.c_str());
  g_signal_connect(tray_, "button-release-event", G_CALLBACK(Signals::tray_release), this);
  g_signal_connect(tray_, "popup-menu", G_CALLBACK(Signals::tray_popup), this);
  gtk_status_icon_set_visible(tray_, TRUE);
  return {};
}

// Queries return their value at once, while actions fall through to the null answer at the end.
// Minimising and maximising only ask the window manager, so a query made straight afterwards may
// still give the old state. Closing goes through the delete event, so the window-event hook can
// still prevent it.
Answer GtkShell::run(std::string_view op, const json::Value&) {
  if (!window_) return std::unexpected(std::string(kNoWindow));
  GtkWidget* widget = GTK_WIDGET(window_);
  if (op == "window.minimize") gtk_window_iconify(window_);
  else if (op == "window.toggle_maximize" || op == "window.internal_toggle_maximize") {
    if (gtk_window_is_maximized(window_)) gtk_window_unmaximize(window_);
    else gtk_window_maximize(window_);
  } else if (op == "window.hide") gtk_widget_hide(widget);
  else if (op == "window.close") gtk_window_close(window_);
  else if (op == "window.is_maximized") return json::Value(static_cast<bool>(gtk_window_is_maximized(window_)));
  else if (op == "window.is_minimized") return json::Value(minimized_);
  else if (op == "window.is_visible") return json::Value(static_cast<bool>(gtk_widget_get_visible(widget)));
  else if (op == "window.is_focused") return json::Value(static_cast<bool>(gtk_window_is_active(window_)));
  else if (op == "window.is_decorated") return json::Value(static_cast<bool>(gtk_window_get_decorated(window_)));
  else if (op == "window.is_resizable") return json::Value(static_cast<bool>(gtk_window_get_resizable(window_)));
  else if (op == "window.is_maximizable" || op == "window.is_minimizable" || op == "window.is_closable")
    return json::Value(true);
  else if (op == "window.title") return json::Value(std::string(gtk_window_get_title(window_)));
  else if (op == "window.inner_size") {
    int width = 0, height = 0;
    gtk_window_get_size(window_, &width, &height);
    // GTK reports logical pixels and the answer is in device pixels: 800 by 600 at a scale of 2 is
    // answered as 1600 by 1200.
    int scale = gtk_widget_get_scale_factor(widget);
    return json::Value{{"width", width * scale}, {"height", height * scale}};
  } else if (op == "window.start_dragging") {
    GdkDisplay* display = gtk_widget_get_display(widget);
    // The request comes from script and carries no pointer event, so the position is read from the
    // device, in the root coordinates the drag needs. The 1 passed below is the left button, which
    // is taken to be the one held down.
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(window_, 1, x, y, GDK_CURRENT_TIME);
  } else
    return std::unexpected(unsupported(op));
  return json::Value(nullptr);
}

}  // namespace shell
