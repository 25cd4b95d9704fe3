#include "platform/webview/webview.h"

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

namespace brenvik::webview {

namespace {

constexpr const char *HANDLER = "brenvik";
// The host that serves a view's app:// requests, set on the view.
constexpr const char *HOST_KEY = "brenvik-host";

// Posted closures run at default priority, in the order posted.
gboolean run_posted(gpointer data) {
  auto *fn = static_cast<std::move_only_function<void()> *>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}
void delete_posted(gpointer data) { delete static_cast<std::move_only_function<void()> *>(data); }

std::string json_text(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A text that is valid UTF-8, as GVariant strings must be.
std::string valid_utf8(std::string s) {
  if (g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) return s;
  gchar *fixed = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
  std::string out(fixed);
  g_free(fixed);
  return out;
}

// A glob that matches an extension in any letter case: "wav" -> "*.[wW][aA][vV]".
std::string any_case_glob(std::string_view extension) {
  std::string out = "*.";
  for (char c : extension) {
    if (g_ascii_isalpha(c)) {
      out += '[';
      out += g_ascii_tolower(c);
      out += g_ascii_toupper(c);
      out += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      out += '?';
    } else {
      out += c;
    }
  }
  return out;
}

// Whether the brackets of a JSON text nest at most `limit` deep. The reader itself does
// not recurse, but writing a value back out does, so a message nested a hundred thousand
// deep is refused before it is read.
bool nesting_within(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

struct Window {
  std::string label;
  GtkWidget *window = nullptr;
  WebKitWebView *view = nullptr;
  // Tells this window from a later one of the same label.
  uint64_t serial = 0;
  bool transparent = false;
  // The script that gives each page load the class of the window's compositing.
  WebKitUserScript *compositing = nullptr;
  // Latest-state events kept while the window is hidden, in the order last sent.
  std::vector<std::pair<std::string, std::string>> held;
};

// Marks the page's root element "opaque" while the window cannot be see-through.
std::string compositing_script(bool see_through) {
  return std::string("document.documentElement.classList.toggle(\"opaque\", ") +
         (see_through ? "false" : "true") + ");";
}

class GtkHost;

struct HandlerData {
  std::weak_ptr<GtkHost> host;
  std::string label;
  uint64_t serial;
};

// A command as the page's bridge sends it: {"id": call id, "cmd": name, "args": {...}},
// or "bytes": true in place of arguments.
struct Call {
  std::string id;
  std::string command;
  nlohmann::json args;
  bool bytes = false;
};

std::expected<Call, std::string> read_call(JSCValue *value) {
  if (!jsc_value_is_string(value)) return std::unexpected("the bridge takes a JSON text");
  gchar *raw = jsc_value_to_string(value);
  std::string text = raw ? raw : "";
  g_free(raw);
  if (!nesting_within(text, 512)) return std::unexpected("the command's arguments nest too deep");
  auto message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string() ||
      !message.contains("id") || !message["id"].is_string())
    return std::unexpected("the bridge takes {\"cmd\": name, \"args\": {...}}");
  Call call{message["id"].get<std::string>(), message["cmd"].get<std::string>(),
            message.contains("args") ? message["args"] : nlohmann::json::object()};
  call.bytes = message.contains("bytes") && message["bytes"] == true;
  return call;
}

class GtkHost final : public Host, public std::enable_shared_from_this<GtkHost> {
 public:
  explicit GtkHost(HostConfig config) : config_(std::move(config)) {}
  // The windows go with their host, so that no page is left to reach a host that is gone.
  ~GtkHost() override {
    if (composited_changed_) g_signal_handler_disconnect(screen_, composited_changed_);
    auto windows = std::exchange(windows_, {});
    for (auto &[label, w] : windows) {
      if (w.compositing) webkit_user_script_unref(w.compositing);
      g_object_set_data(G_OBJECT(w.view), HOST_KEY, nullptr);
      g_signal_handlers_disconnect_by_data(w.window, this);
      gtk_widget_destroy(w.window);
    }
  }

  void install() {
    // WebKit keeps the first handler registered for a scheme, for the whole process: the
    // one handler finds the host of the view that asks.
    static const bool registered = [] {
      WebKitWebContext *context = webkit_web_context_get_default();
      webkit_web_context_register_uri_scheme(context, "app", &GtkHost::serve_app, nullptr, nullptr);
      WebKitSecurityManager *security = webkit_web_context_get_security_manager(context);
      webkit_security_manager_register_uri_scheme_as_secure(security, "app");
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
      return true;
    }();
    (void)registered;
    if (!config_.icon_rgba.empty() && config_.icon_size > 0 &&
        config_.icon_rgba.size() == size_t(config_.icon_size) * config_.icon_size * 4) {
      GBytes *bytes = g_bytes_new(config_.icon_rgba.data(), config_.icon_rgba.size());
      GdkPixbuf *icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, config_.icon_size,
                                                  config_.icon_size, config_.icon_size * 4);
      gtk_window_set_default_icon(icon);
      g_object_unref(icon);
      g_bytes_unref(bytes);
    }
    // A compositor may start or stop while the program runs.
    if ((screen_ = gdk_screen_get_default()))
      composited_changed_ =
          g_signal_connect_swapped(screen_, "composited-changed", G_CALLBACK(+[](GtkHost *host) {
                                     for (auto &[label, w] : host->windows_)
                                       if (w.transparent) apply_compositing(w);
                                   }),
                                   this);
  }

  bool create_window(const WindowSpec &wanted, std::string *error) override {
    if (windows_.count(wanted.label)) {
      if (error) *error = "a window labelled '" + wanted.label + "' already exists";
      return false;
    }
    WebKitUserContentManager *content = webkit_user_content_manager_new();
    std::string script(bridge_script());
    WebKitUserScript *bridge = webkit_user_script_new(
        script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        nullptr, nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);
    const uint64_t serial = ++serials_;
    auto *data = new HandlerData{weak_from_this(), wanted.label, serial};
    g_signal_connect_data(content, "script-message-with-reply-received::brenvik",
                          G_CALLBACK(&GtkHost::on_message), data,
                          [](gpointer d, GClosure *) { delete static_cast<HandlerData *>(d); },
                          GConnectFlags(0));
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, HANDLER,
                                                                               nullptr)) {
      if (error) *error = "the command bridge could not be registered";
      g_object_unref(content);
      return false;
    }

    WebKitSettings *settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, config_.console_to_stdout);
    // Without a GPU driver (a virtual machine, a remote desktop, Xvfb, many older laptops)
    // the accelerated compositor draws on the processor, and the pages' endless pulses and
    // meter then take most of one from the speech work. The pages' few small animated parts
    // cost next to nothing when drawn the ordinary way, GPU or not.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    auto *view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content,
                                              "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkHost::on_policy), nullptr);
    g_signal_connect(view, "context-menu", G_CALLBACK(&GtkHost::on_context_menu), nullptr);

    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), wanted.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), wanted.width, wanted.height);
    if (!wanted.resizable) {
      gtk_widget_set_size_request(GTK_WIDGET(view), wanted.width, wanted.height);
      gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    }
    if (wanted.min_width > 0 || wanted.min_height > 0) {
      GdkGeometry geometry{};
      geometry.min_width = wanted.min_width;
      geometry.min_height = wanted.min_height;
      gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_decorated(GTK_WINDOW(window), wanted.decorated);
    if (!wanted.focusable) {
      gtk_window_set_accept_focus(GTK_WINDOW(window), FALSE);
      gtk_window_set_focus_on_map(GTK_WINDOW(window), FALSE);
      gtk_widget_set_can_focus(GTK_WIDGET(view), FALSE);
    }
    gtk_window_set_keep_above(GTK_WINDOW(window), wanted.keep_above);
    if (wanted.all_workspaces) gtk_window_stick(GTK_WINDOW(window));
    if (wanted.transparent) {
      // The visual with alpha whenever there is one, so that a compositor that starts
      // later can show through; until one runs, the page paints every pixel.
      GdkScreen *screen = gtk_widget_get_screen(window);
      if (GdkVisual *rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, rgba);
      gtk_widget_set_app_paintable(window, TRUE);
    }
    // Closing a window hides it: the application's windows live as long as the process,
    // and code finds them by label.
    if (wanted.label != "main") {
      g_signal_connect(window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
    } else {
      g_signal_connect(window, "destroy", G_CALLBACK(&GtkHost::on_main_destroyed), this);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_object_set_data(G_OBJECT(view), HOST_KEY, this);
    Window &made = windows_[wanted.label] = Window{.label = wanted.label,
                                                   .window = window,
                                                   .view = view,
                                                   .serial = serial,
                                                   .transparent = wanted.transparent,
                                                   .held = {}};
    if (made.transparent) apply_compositing(made);

    std::string uri = std::string(ORIGIN) + wanted.path;
    webkit_web_view_load_uri(view, uri.c_str());
    gtk_widget_show(GTK_WIDGET(view));
    gtk_widget_realize(window);
    if (wanted.visible) gtk_widget_show(window);
    return true;
  }

  bool has_window(std::string_view label) const override {
    return windows_.count(std::string(label)) != 0;
  }

  void set_command_sink(CommandSink sink) override {
    sink_ = std::move(sink);
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (auto &call : waiting) sink_(call.label, std::move(call.command), std::move(call.args), std::move(call.reply));
  }

  void emit(std::string_view event, std::string payload_json) override {
    run_on_main([self = weak_from_this(), event = valid_utf8(std::string(event)),
                 payload = valid_utf8(std::move(payload_json))] {
      auto host = self.lock();
      if (!host) return;
      for (auto &[label, w] : host->windows_) host->send(w, event, payload);
    });
  }

  void emit_to(std::string_view label, std::string_view event, std::string payload_json) override {
    run_on_main([self = weak_from_this(), label = std::string(label), event = valid_utf8(std::string(event)),
                 payload = valid_utf8(std::move(payload_json))] {
      auto host = self.lock();
      if (!host) return;
      if (auto it = host->windows_.find(label); it != host->windows_.end()) host->send(it->second, event, payload);
    });
  }

  void show(std::string_view label) override {
    run_on_main([self = weak_from_this(), label = std::string(label)] {
      auto host = self.lock();
      if (!host) return;
      if (auto it = host->windows_.find(label); it != host->windows_.end()) {
        gtk_widget_show(it->second.window);
        release_held(it->second);
      }
    });
  }

  void hide(std::string_view label) override {
    run_on_main([self = weak_from_this(), label = std::string(label)] {
      auto host = self.lock();
      if (!host) return;
      if (auto it = host->windows_.find(label); it != host->windows_.end()) gtk_widget_hide(it->second.window);
    });
  }

  void present(std::string_view label) override {
    run_on_main([self = weak_from_this(), label = std::string(label)] {
      auto host = self.lock();
      if (!host) return;
      if (auto it = host->windows_.find(label); it != host->windows_.end()) {
        gtk_window_present(GTK_WINDOW(it->second.window));
        release_held(it->second);
      }
    });
  }

  std::optional<Monitor> current_monitor(std::string_view label) override {
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return std::nullopt;
    GdkWindow *gdk = gtk_widget_get_window(it->second.window);
    GdkDisplay *display = gtk_widget_get_display(it->second.window);
    GdkMonitor *monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk)
                              : gdk_display_get_primary_monitor(display);
    if (!monitor) return std::nullopt;
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    return Monitor{area.x, area.y, area.width, area.height, gdk_monitor_get_scale_factor(monitor)};
  }

  bool move(std::string_view label, int x, int y) override {
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return false;
    gtk_window_move(GTK_WINDOW(it->second.window), x, y);
    return true;
  }

  unsigned long x11_window(std::string_view label) const override {
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return 0;
    GdkWindow *gdk = gtk_widget_get_window(it->second.window);
    if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return 0;
    return GDK_WINDOW_XID(gdk);
  }

  void evaluate(std::string_view label, std::string script,
                std::move_only_function<void(bool, std::string)> done) override {
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) {
      done(false, "no such window");
      return;
    }
    auto *callback = new std::move_only_function<void(bool, std::string)>(std::move(done));
    webkit_web_view_evaluate_javascript(
        it->second.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
        nullptr,
        [](GObject *source, GAsyncResult *result, gpointer data) {
          std::unique_ptr<std::move_only_function<void(bool, std::string)>> cb(
              static_cast<std::move_only_function<void(bool, std::string)> *>(data));
          GError *error = nullptr;
          JSCValue *value =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (!value) {
            std::string message = error ? error->message : "script failed";
            if (error) g_error_free(error);
            (*cb)(false, message);
            return;
          }
          gchar *text = jsc_value_to_json(value, 0);
          std::string out = text ? text : "null";
          g_free(text);
          g_object_unref(value);
          (*cb)(true, out);
        },
        callback);
  }

  int run() override {
    gtk_main();
    return status_;
  }

  void quit(int status) override {
    status_ = status;
    run_on_main([] { gtk_main_quit(); });
  }

 private:
  struct Waiting {
    std::string label;
    std::string command;
    std::optional<std::string> args;
    BridgeReply reply;
  };

  // A see-through window needs both a compositor and the visual with alpha: without a
  // compositor the X server shows what lies under the page's transparent pixels as black.
  static void apply_compositing(Window &w) {
    GdkScreen *screen = gtk_widget_get_screen(w.window);
    const bool see_through = gdk_screen_is_composited(screen) &&
                             gtk_widget_get_visual(w.window) == gdk_screen_get_rgba_visual(screen);
    const GdkRGBA background{0, 0, 0, see_through ? 0.0 : 1.0};
    webkit_web_view_set_background_color(w.view, &background);
    WebKitUserContentManager *content = webkit_web_view_get_user_content_manager(w.view);
    if (w.compositing) {
      webkit_user_content_manager_remove_script(content, w.compositing);
      webkit_user_script_unref(w.compositing);
    }
    const std::string script = compositing_script(see_through);
    w.compositing =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, w.compositing);
    // The page already shown learns of it now; a page still loading gets the script.
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  void send(Window &w, const std::string &event, const std::string &payload) {
    if (!gtk_widget_get_visible(w.window) && std::ranges::find(config_.latest_state_events, event) !=
                                                 config_.latest_state_events.end()) {
      std::erase_if(w.held, [&](const auto &kept) { return kept.first == event; });
      w.held.emplace_back(event, payload);
      return;
    }
    release_held(w);
    deliver(w, event, payload);
  }

  static void release_held(Window &w) {
    auto held = std::exchange(w.held, {});
    for (const auto &[event, payload] : held) deliver(w, event, payload);
  }

  static void deliver(Window &w, const std::string &event, const std::string &payload) {
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert_value(&dict, "event", g_variant_new_string(event.c_str()));
    g_variant_dict_insert_value(&dict, "payload", g_variant_new_string(payload.c_str()));
    GVariant *args = g_variant_dict_end(&dict);
    static const char body[] =
        "if (typeof window.__brenvik_deliver === 'function') window.__brenvik_deliver(event, payload);";
    webkit_web_view_call_async_javascript_function(w.view, body, -1, args, nullptr, nullptr, nullptr,
                                                   nullptr, nullptr);
  }

  static void serve_app(WebKitURISchemeRequest *request, gpointer) {
    WebKitWebView *view = webkit_uri_scheme_request_get_web_view(request);
    auto *host =
        view ? static_cast<GtkHost *>(g_object_get_data(G_OBJECT(view), HOST_KEY)) : nullptr;
    if (!host) {
      GError *error =
          g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no window host serves this page");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    host->serve(request);
  }

  void serve(WebKitURISchemeRequest *request) {
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    std::string path = webkit_uri_scheme_request_get_path(request);
    std::optional<Asset> asset;
    // Only the one origin is served; app://elsewhere/ gets nothing.
    if (uri.rfind(std::string(ORIGIN) + "/", 0) == 0) {
      if (path == "/") path = "/index.html";
      if (path == "/bridge.js")
        asset = Asset{std::string(bridge_script()), mime_type_for(path)};
      else if (config_.assets)
        asset = config_.assets(path);
    }
    int status = asset ? 200 : 404;
    std::string body = asset ? std::move(asset->bytes) : std::string("not found");
    std::string type = asset ? asset->mime_type : std::string("text/plain; charset=utf-8");
    gsize size = body.size();
    GBytes *bytes = g_bytes_new(body.data(), size);
    GInputStream *stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse *response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, status, status == 200 ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders *headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy",
                                config_.content_security_policy.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  // Reads the message while WebKit holds its script context, and keeps nothing of it: the
  // answer goes to the page as data for its bridge (see `answer_call`), however late. A
  // script value kept past this handler outlives WebKit's own use of its context; WebKit
  // lets an idle context go and makes a new one, and a reply made in the old one once the
  // new one reads it leaves a freed string behind in the old engine, which brings the
  // process down when that engine goes. A message with no call to answer is refused at
  // once, as an error message, with no script value at all.
  static gboolean on_message(WebKitUserContentManager *, JSCValue *value, WebKitScriptMessageReply *reply,
                             gpointer data) {
    auto *handler = static_cast<HandlerData *>(data);
    auto host = handler->host.lock();
    if (!host) return TRUE;
    auto call = read_call(value);
    if (!call) {
      webkit_script_message_reply_return_error_message(reply, call.error().c_str());
      return TRUE;
    }
    // The answer goes back on the main thread, once, whoever gives it.
    BridgeReply answer = [host = handler->host, label = handler->label, serial = handler->serial,
                          id = call->id](bool ok, std::string text) mutable {
      std::string message = ok ? "{\"ok\":true,\"value\":" + text + "}"
                               : "{\"ok\":false,\"error\":" + json_text(text) + "}";
      run_on_main([host = std::move(host), label = std::move(label), serial, id = std::move(id),
                   message = valid_utf8(std::move(message))] {
        if (auto alive = host.lock()) alive->answer_call(label, serial, id, message);
      });
    };
    if (call->command.rfind("plugin:", 0) == 0) {
      host->framework_command(handler->label, call->command, call->args, std::move(answer));
      return TRUE;
    }
    std::optional<std::string> args;
    if (!call->bytes) args = call->args.dump();
    if (host->sink_)
      host->sink_(handler->label, std::move(call->command), std::move(args), std::move(answer));
    else
      host->waiting_.push_back(
          Waiting{handler->label, std::move(call->command), std::move(args), std::move(answer)});
    return TRUE;
  }

  // A window closed meanwhile (or made again under its label) drops the answer: its page
  // has gone, and a new page has calls of its own.
  void answer_call(const std::string &label, uint64_t serial, const std::string &id,
                   const std::string &message) {
    auto it = windows_.find(label);
    if (it == windows_.end() || it->second.serial != serial) return;
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert_value(&dict, "id", g_variant_new_string(valid_utf8(id).c_str()));
    g_variant_dict_insert_value(&dict, "reply", g_variant_new_string(message.c_str()));
    GVariant *args = g_variant_dict_end(&dict);
    static const char body[] =
        "if (typeof window.__brenvik_answer === 'function') window.__brenvik_answer(id, reply);";
    webkit_web_view_call_async_javascript_function(it->second.view, body, -1, args, nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
  }

  // The framework's own commands a page may call: the file-open dialog and writing
  // clipboard text. Everything else, reading the clipboard included, is refused.
  void framework_command(const std::string &label, const std::string &command,
                         const nlohmann::json &args, BridgeReply answer) {
    const auto &allowed = config_.framework_commands;
    if (std::find(allowed.begin(), allowed.end(), command) == allowed.end()) {
      answer(false, command + " not allowed");
      return;
    }
    if (command == "plugin:clipboard-manager|write_text") {
      auto text = args.is_object() ? args.find("text") : args.end();
      if (!args.is_object() || text == args.end() || !text->is_string()) {
        answer(false, "invalid args `text` for command `write_text`: expected a string");
        return;
      }
      std::string value = text->get<std::string>();
      gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), value.c_str(),
                             static_cast<gint>(value.size()));
      answer(true, "null");
      return;
    }
    if (command == "plugin:dialog|open") {
      open_dialog(label, args, std::move(answer));
      return;
    }
    answer(false, command + " not allowed");
  }

  void open_dialog(const std::string &label, const nlohmann::json &args, BridgeReply answer) {
    auto it = windows_.find(label);
    GtkWindow *parent = it != windows_.end() ? GTK_WINDOW(it->second.window) : nullptr;
    std::string title = "Open";
    if (args.is_object() && args.contains("title") && args["title"].is_string())
      title = args["title"].get<std::string>();
    GtkFileChooserNative *dialog = gtk_file_chooser_native_new(
        title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    if (args.is_object() && args.contains("filters") && args["filters"].is_array()) {
      for (const auto &f : args["filters"]) {
        if (!f.is_object()) continue;
        GtkFileFilter *filter = gtk_file_filter_new();
        if (f.contains("name") && f["name"].is_string())
          gtk_file_filter_set_name(filter, f["name"].get<std::string>().c_str());
        if (f.contains("extensions") && f["extensions"].is_array())
          for (const auto &e : f["extensions"])
            if (e.is_string()) gtk_file_filter_add_pattern(filter, any_case_glob(e.get<std::string>()).c_str());
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
      }
    }
    auto *pending = new BridgeReply(std::move(answer));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog *d, gint response, gpointer data) {
                       std::unique_ptr<BridgeReply> reply(static_cast<BridgeReply *>(data));
                       std::string result = "null";
                       if (response == GTK_RESPONSE_ACCEPT) {
                         gchar *file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
                         if (file) result = json_text(file);
                         g_free(file);
                       }
                       (*reply)(true, result);
                       g_object_unref(d);
                     }),
                     pending);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    guard_chooser_keys();
  }

  // GTK's own chooser, shown where no desktop portal answers, gives the keyboard focus to
  // the location entry that Ctrl+L or a typed "/" opens before that entry is realized; the
  // releases of those keys then reach a widget that cannot take them, which GTK logs as a
  // critical each (and drops). Such an event is dropped here before it gets that far.
  static void guard_chooser_keys() {
    GList *toplevels = gtk_window_list_toplevels();
    for (GList *l = toplevels; l; l = l->next) {
      GObject *chooser = G_OBJECT(l->data);
      if (!GTK_IS_FILE_CHOOSER_DIALOG(chooser) || g_object_get_data(chooser, "brenvik-keys"))
        continue;
      g_object_set_data(chooser, "brenvik-keys", GINT_TO_POINTER(1));
      for (const char *signal : {"key-press-event", "key-release-event"})
        g_signal_connect(chooser, signal,
                         G_CALLBACK(+[](GtkWidget *window, GdkEvent *, gpointer) -> gboolean {
                           GtkWidget *focus = gtk_window_get_focus(GTK_WINDOW(window));
                           return focus && !gtk_widget_get_realized(focus);
                         }),
                         nullptr);
    }
    g_list_free(toplevels);
  }

  static gboolean on_policy(WebKitWebView *, WebKitPolicyDecision *decision, WebKitPolicyDecisionType type,
                            gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction *action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char *uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      std::string_view target = uri ? uri : "";
      std::string own = std::string(ORIGIN) + "/";
      if (target.rfind(own, 0) == 0 || target == ORIGIN || target == "about:blank") {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    return FALSE;
  }

  // No reload, inspector or "open link in new window" from a right click.
  static gboolean on_context_menu(WebKitWebView *, WebKitContextMenu *, GdkEvent *, WebKitHitTestResult *hit,
                                  gpointer) {
    return !webkit_hit_test_result_context_is_editable(hit) &&
           !webkit_hit_test_result_context_is_selection(hit);
  }

  static void on_main_destroyed(GtkWidget *, gpointer data) {
    auto *host = static_cast<GtkHost *>(data);
    host->windows_.erase("main");
    gtk_main_quit();
  }

  HostConfig config_;
  GdkScreen *screen_ = nullptr;
  gulong composited_changed_ = 0;
  std::map<std::string, Window, std::less<>> windows_;
  CommandSink sink_;
  std::vector<Waiting> waiting_;
  uint64_t serials_ = 0;
  int status_ = 0;
};

}  // namespace

std::string mime_type_for(std::string_view path) {
  auto dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? "" : path.substr(dot + 1);
  if (ext == "html" || ext == "htm") return "text/html; charset=utf-8";
  if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "json" || ext == "map") return "application/json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "ico") return "image/x-icon";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "webp") return "image/webp";
  if (ext == "woff2") return "font/woff2";
  if (ext == "woff") return "font/woff";
  if (ext == "ttf") return "font/ttf";
  if (ext == "wasm") return "application/wasm";
  if (ext == "txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

bool init_gtk(std::string *why, std::string_view program_class) {
  const std::string name(program_class);
  if (!name.empty()) g_set_prgname(name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    if (why) *why = "cannot open the display";
    return false;
  }
  // After the start, which sets the class from the program name, capitalised.
  if (!name.empty()) gdk_set_program_class(name.c_str());
  return true;
}

void run_on_main(std::move_only_function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::move_only_function<void()>(std::move(fn)),
                  delete_posted);
}

void quit_on_termination_signals(Host &host) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(
        signal,
        [](gpointer data) -> gboolean {
          static_cast<Host *>(data)->quit(0);
          return G_SOURCE_CONTINUE;
        },
        &host);
}

std::shared_ptr<Host> Host::create(HostConfig config) {
  auto host = std::make_shared<GtkHost>(std::move(config));
  host->install();
  return host;
}

}  // namespace brenvik::webview
