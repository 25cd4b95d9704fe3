#include "platform/webview/single_instance.h"

#include <gtk/gtk.h>

namespace brenvik::webview {

namespace {

void on_activate(GApplication *, gpointer data) { (*static_cast<std::function<void()> *>(data))(); }

}  // namespace

Instance claim_instance(std::string_view id, std::function<void()> activate, std::string *why) {
  const std::string name(id);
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
  if (!g_application_get_is_remote(G_APPLICATION(app))) return Instance::own;
  // The request goes out before the process ends; the holder answers nothing.
  g_application_activate(G_APPLICATION(app));
  if (GDBusConnection *bus = g_application_get_dbus_connection(G_APPLICATION(app)))
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  return Instance::elsewhere;
}

}  // namespace brenvik::webview
