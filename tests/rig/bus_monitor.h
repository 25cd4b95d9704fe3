// A watcher of a test's own session bus (session_bus.h), as `dbus-monitor` watches one: a
// connection of its own that the bus makes a monitor for one match rule, counting the
// method calls that rule lets through. A test waits on it for a sign that a program has
// sent a call, whether or not anyone answers it.
//
//   testing::BusMonitor activations(bus.address(),
//                                   "type='method_call',interface='org.gtk.Application'");
//   ASSERT_TRUE(activations.up()) << activations.why();
//   ASSERT_TRUE(testing::wait_until([&] { return activations.calls() > 0; }));
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <string>

namespace brenvik::testing {

class BusMonitor {
 public:
  BusMonitor(const std::string &address, const std::string &rule) {
    GError *error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection_) {
      fail(error);
      return;
    }
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
    filter_ = g_dbus_connection_add_filter(connection_, on_message, &calls_, nullptr);
    const char *rules[] = {rule.c_str(), nullptr};
    // Once the bus has answered, every matching call from then on reaches the filter.
    GVariant *reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus.Monitoring", "BecomeMonitor", g_variant_new("(^asu)", rules, 0u),
        G_VARIANT_TYPE("()"), G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &error);
    if (!reply) {
      fail(error);
      return;
    }
    g_variant_unref(reply);
    up_ = true;
  }
  ~BusMonitor() {
    if (!connection_) return;
    // The filter runs on GDBus's own thread, which also closes the connection: once the
    // close is done, no filter call is under way and none comes, and `calls_` may go.
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_dbus_connection_remove_filter(connection_, filter_);
    g_object_unref(connection_);
  }
  BusMonitor(const BusMonitor &) = delete;
  BusMonitor &operator=(const BusMonitor &) = delete;

  bool up() const { return up_; }
  const std::string &why() const { return why_; }
  // How many calls matching the rule have gone over the bus since `up()`.
  int calls() const { return calls_.load(); }

 private:
  static GDBusMessage *on_message(GDBusConnection *, GDBusMessage *message, gboolean incoming,
                                  gpointer data) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
      return message;
    // Every call a monitor gets is a copy of someone else's. Dropped here, or GDBus would
    // answer it for want of an object that serves it, and a monitor that sends anything is
    // thrown off the bus.
    ++*static_cast<std::atomic<int> *>(data);
    g_object_unref(message);
    return nullptr;
  }
  void fail(GError *error) {
    why_ = error ? error->message : "the bus refused";
    if (error) g_error_free(error);
  }

  GDBusConnection *connection_ = nullptr;
  guint filter_ = 0;
  std::atomic<int> calls_{0};
  bool up_ = false;
  std::string why_;
};

}  // namespace brenvik::testing
