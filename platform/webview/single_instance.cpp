#include "platform/webview/single_instance.h"

#include <gtk/gtk.h>

#include <optional>

namespace brenvik::webview {

namespace {

constexpr int ANSWER_MS = static_cast<int>(
    std::chrono::duration_cast<std::chrono::milliseconds>(INSTANCE_ANSWER_TIME).count());
// Giving the name back is the bus's own business: it answers at once unless it is gone.
constexpr int RELEASE_MS = 2000;

GtkApplication *claimed = nullptr;
std::string claimed_name;

void on_activate(GApplication *, gpointer data) { (*static_cast<std::function<void()> *>(data))(); }

// Where the holder's application object is, by the GTK application's own rule.
std::string object_path_of(const std::string &name) {
  std::string path = "/" + name;
  for (char &c : path) {
    if (c == '.') c = '/';
    if (c == '-') c = '_';
  }
  return path;
}

// Whether someone holds `name`; nothing when the bus did not say.
std::optional<bool> has_owner(GDBusConnection *bus, const std::string &name) {
  GVariant *reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, ANSWER_MS,
      nullptr, nullptr);
  if (!reply) return std::nullopt;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

enum class Asked { answered, silent, nobody };

// Asks the holder of `name`, if there is one, to come forward, waiting ANSWER_MS at most
// (the application object asks first for the holder's actions, with the bus's 25 s).
Asked ask_holder(GDBusConnection *bus, const std::string &name) {
  GVariantBuilder platform_data;
  g_variant_builder_init(&platform_data, G_VARIANT_TYPE_VARDICT);
  GError *error = nullptr;
  GVariant *reply = g_dbus_connection_call_sync(
      bus, name.c_str(), object_path_of(name).c_str(), "org.gtk.Application", "Activate",
      g_variant_new("(a{sv})", &platform_data), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, ANSWER_MS,
      nullptr, &error);
  if (reply) {
    g_variant_unref(reply);
    return Asked::answered;
  }
  const bool timed_out = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
  g_error_free(error);
  // A holder that quit meanwhile, or nobody at all: the name is free to claim.
  const auto owned = has_owner(bus, name);
  if (owned && !*owned) return Asked::nobody;
  return timed_out ? Asked::silent : Asked::nobody;
}

}  // namespace

Instance claim_instance(std::string_view id, std::function<void()> activate, std::string *why) {
  const std::string name(id);
  // A running copy is asked first, with a bound on its answer; the application object's
  // own way would wait the bus's 25 s for a copy whose main loop is busy.
  if (GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    const Asked asked = ask_holder(bus, name);
    g_object_unref(bus);
    if (asked == Asked::answered) return Instance::elsewhere;
    if (asked == Asked::silent) return Instance::unanswered;
  }
  // The windows and the main loop stay the program's own: the application object only
  // holds the name and carries activations, so it is never run and lives as long as the
  // process.
  GtkApplication *app = gtk_application_new(name.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect_data(
      app, "activate", G_CALLBACK(on_activate), new std::function<void()>(std::move(activate)),
      [](gpointer data, GClosure *) { delete static_cast<std::function<void()> *>(data); },
      GConnectFlags(0));
  GError *error = nullptr;
  if (!g_application_register(G_APPLICATION(app), nullptr, &error)) {
    if (why) *why = error ? error->message : "the application could not be registered";
    if (error) g_error_free(error);
    g_object_unref(app);
    return Instance::own;
  }
  if (!g_application_get_is_remote(G_APPLICATION(app))) {
    claimed = app;
    claimed_name = name;
    return Instance::own;
  }
  // Another start took the name between the question and the claim, and answered the
  // application object: it is asked as usual. The request goes out before the process
  // ends; the holder answers nothing.
  g_application_activate(G_APPLICATION(app));
  if (GDBusConnection *bus = g_application_get_dbus_connection(G_APPLICATION(app)))
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  return Instance::elsewhere;
}

void release_instance() {
  if (!claimed) return;
  GDBusConnection *bus = g_application_get_dbus_connection(G_APPLICATION(claimed));
  if (bus && !g_dbus_connection_is_closed(bus)) {
    GVariant *reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", claimed_name.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        RELEASE_MS, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
  }
  // The application object stays: it is never freed, and activations no longer reach it.
  claimed = nullptr;
}

}  // namespace brenvik::webview
