/*
 * Lets one test thread drive real GTK windows, the clipboard and the input focus of an X display.
 * use_gtk_desktop() has to succeed before any GTK call here. Waiting goes through pump_until(),
 * which turns the default main context, so window events, clipboard requests and tasks from
 * GtkWindows::run_on_main() are served while a test waits. The shell helpers build on that loop.
 * Who owns the clipboard and who has the focus is asked of the X server over a separate,
 * short-lived connection.
 */
#include "tests/platform/x11/desktop_fixture.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "platform/clipboard/clipboard.h"
#include "platform/x11/synthetic_keys.h"
#include "tests/pipeline/support/desktop_rig.h"

namespace brenvik::testing {

std::optional<std::string> use_gtk_desktop() {
  if (auto why = use_desktop_rig(Rig::display)) return why;
  // Static, so GTK is initialised once per process; a failure is remembered, and later calls give
  // the same reason.
  static const bool ready = gtk_init_check(nullptr, nullptr);
  if (!ready) return "GTK could not open the rig's display";
  return std::nullopt;
}

bool pump_until(const std::function<bool()> &done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so one that already holds succeeds even with a limit
  // of zero, and one that came true during the last sleep still counts.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void pump_for(std::chrono::milliseconds time) {
  const auto end = std::chrono::steady_clock::now() + time;
  // The doubled limit is only a backstop: for 100 ms the condition turns true just after 100 ms,
  // well before the limit of 200 ms.
  pump_until([&] { return std::chrono::steady_clock::now() > end; }, time * 2);
}

std::string run_pumping(const std::string &command) {
  auto output = std::async(std::launch::async, [command] {
    std::string out;
    FILE *pipe = ::popen(command.c_str(), "r");
    // A pipe that can't be opened gives an empty string, the same as a command that prints
    // nothing.
    if (!pipe) return out;
    char buffer[512];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    return out;
  });
  // Waiting zero seconds only asks for the state, so the main loop keeps turning between the
  // questions.
  pump_until([&] { return output.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  return output.get();
}

bool run_taking_clipboard(const std::string &command) {
  Display *display = XOpenDisplay(nullptr);
  if (!display) return false;
  const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  // Read before the command runs: afterwards the new owner might already be in place and would
  // pass for the old one.
  const Window before = XGetSelectionOwner(display, clipboard);
  bool taken = false;
  if (std::system(command.c_str()) == 0) {
    taken = pump_until([&] {
      const Window owner = XGetSelectionOwner(display, clipboard);
      // 0 means that nobody owns the selection, as when the old owner has gone but the new one has
      // not come yet.
      return owner != 0 && owner != before;
    });
  }
  XCloseDisplay(display);
  return taken;
}

namespace {
using Task = std::function<void()>;
gboolean run_task(gpointer data) {
  (*static_cast<Task *>(data))();
  // Makes the task run once; G_SOURCE_CONTINUE would have GLib call it again.
  return G_SOURCE_REMOVE;
}
void drop_task(gpointer data) { delete static_cast<Task *>(data); }
}  // namespace

void GtkWindows::run_on_main(std::function<void()> task) {
  // On the thread that owns the main context the task runs at once; from another thread it is
  // queued and this returns without waiting. The copy on the heap outlives the call, and GLib
  // frees it through drop_task.
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_task, new Task(std::move(task)),
                             drop_task);
}
bool GtkWindows::has_window(std::string_view label) { return get(label) != nullptr; }
GtkWidget *GtkWindows::get(std::string_view label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}
void GtkWindows::show(std::string_view label) {
  // An unknown label is ignored here and in hide(), while current_monitor() and move_to() report
  // it as a failure.
  if (auto *w = get(label)) gtk_widget_show_all(w);
}
void GtkWindows::hide(std::string_view label) {
  if (auto *w = get(label)) gtk_widget_hide(w);
}
Result<std::optional<MonitorArea>> GtkWindows::current_monitor(std::string_view label) {
  auto *w = get(label);
  if (!w) return fail("no such window");
  GdkDisplay *display = gtk_widget_get_display(w);
  // A widget has no GdkWindow until it is realized, so a window not yet shown is answered with the
  // primary monitor.
  GdkWindow *gdk_window = gtk_widget_get_window(w);
  GdkMonitor *monitor = gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window)
                                   : gdk_display_get_primary_monitor(display);
  // Having no monitor is a success with an empty value, distinct from the failure for an unknown
  // label.
  if (!monitor) return std::optional<MonitorArea>();
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  // GDK measures in scaled units; multiplying gives device pixels, so 1920x1080 at scale 2 becomes
  // 3840x2160.
  return std::optional<MonitorArea>(MonitorArea{area.x * scale, area.y * scale,
                                                static_cast<uint32_t>(area.width * scale),
                                                static_cast<uint32_t>(area.height * scale),
                                                static_cast<double>(scale)});
}
Result<void> GtkWindows::move_to(std::string_view label, double x, double y) {
  auto *w = get(label);
  if (!w) return fail("no such window");
  // The casts drop the fraction: 10.9 becomes 10.
  gtk_window_move(GTK_WINDOW(w), static_cast<int>(x), static_cast<int>(y));
  return {};
}

bool X11DesktopInput::is_trusted() { return x11::display_has_xtest(); }
Result<std::string> X11DesktopInput::read_clipboard_text() { return clipboard::read_text(); }
Result<void> X11DesktopInput::write_clipboard_text(const std::string &text) {
  return clipboard::write_text(text);
}
Result<void> X11DesktopInput::paste_keystroke() { return x11::send_paste_keystroke(); }

EntryWindow::EntryWindow() {
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "entry");
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 60);
  entry = gtk_entry_new();
  gtk_container_add(GTK_CONTAINER(window), entry);
  gtk_widget_show_all(window);
  pump_until([&] { return gtk_widget_get_mapped(window); });
  // No window manager runs: give the focus ourselves.
  GdkWindow *gdk_window = gtk_widget_get_window(window);
  // X refuses the focus to a window that is not viewable, hence the wait for mapping first.
  XSetInputFocus(GDK_WINDOW_XDISPLAY(gdk_window), GDK_WINDOW_XID(gdk_window), RevertToParent,
                 CurrentTime);
  gtk_widget_grab_focus(entry);
  // The focus arrives as an event, so the loop must run before GTK knows of it. A timeout is not
  // reported; a test that depends on the focus checks it itself.
  pump_until([&] { return gtk_widget_has_focus(entry) && gtk_window_has_toplevel_focus(GTK_WINDOW(window)); },
             std::chrono::seconds(5));
}
EntryWindow::~EntryWindow() {
  gtk_widget_destroy(window);
  pump_for(std::chrono::milliseconds(20));
}
std::string EntryWindow::text() const { return gtk_entry_get_text(GTK_ENTRY(entry)); }
unsigned long EntryWindow::xid() const { return GDK_WINDOW_XID(gtk_widget_get_window(window)); }

GtkWidget *make_widget_window() {
  GtkWidget *w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w), "widget");
  gtk_window_set_default_size(GTK_WINDOW(w), 440, 84);
  gtk_window_set_decorated(GTK_WINDOW(w), FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(w), TRUE);
  // This and the next call keep the window from asking for the focus. It is returned hidden, and
  // the caller shows and destroys it.
  gtk_window_set_accept_focus(GTK_WINDOW(w), FALSE);
  gtk_window_set_focus_on_map(GTK_WINDOW(w), FALSE);
  gtk_window_set_type_hint(GTK_WINDOW(w), GDK_WINDOW_TYPE_HINT_UTILITY);
  gtk_container_add(GTK_CONTAINER(w), gtk_label_new("listening"));
  return w;
}

unsigned long focused_window() {
  Display *display = XOpenDisplay(nullptr);
  // 0 is also what X reports when no window has the focus.
  if (!display) return 0;
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  XCloseDisplay(display);
  return focus;
}

}  // namespace brenvik::testing
