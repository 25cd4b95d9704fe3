#include "platform/keep_awake/keep_awake.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

namespace brenvik {
namespace {

// A missing logind answers with an error at once; a hung one must not stall the start
// of a meeting for long.
constexpr int kCallTimeoutMs = 3000;

class IdleInhibitor : public KeepAwake {
 public:
  explicit IdleInhibitor(int fd) : fd_(fd) {}
  ~IdleInhibitor() override { ::close(fd_); }

 private:
  int fd_;
};

Error take_gerror(GError *error, const char *what) {
  Error out(what, {error ? error->message : "unknown failure"});
  if (error) g_error_free(error);
  return out;
}

}  // namespace

Result<std::unique_ptr<KeepAwake>> inhibit_idle_sleep(const std::string &why) {
  GError *error = nullptr;
  // A private connection: nothing of it outlives the call but the descriptor.
  gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!address) return fail(take_gerror(error, "no system bus"));
  GDBusConnection *bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!bus) return fail(take_gerror(error, "couldn't reach the system bus"));

  GUnixFDList *fds = nullptr;
  GVariant *reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
      "Inhibit", g_variant_new("(ssss)", "idle", "Brenvik Translator", why.c_str(), "block"),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fds, nullptr,
      &error);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return fail(take_gerror(error, "logind refused the idle inhibitor"));

  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  int fd = -1;
  if (fds) {
    fd = g_unix_fd_list_get(fds, index, &error);  // a duplicate we own
    g_object_unref(fds);
  }
  if (fd < 0) return fail(take_gerror(error, "logind sent no inhibitor descriptor"));
  return std::make_unique<IdleInhibitor>(fd);
}

}  // namespace brenvik
