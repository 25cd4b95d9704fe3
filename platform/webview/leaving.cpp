#include "platform/webview/leaving.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>

namespace brenvik::webview {

namespace {

Host *quitting_host = nullptr;
bool display_lost = false;

// Xlib calls this for every connection that breaks; the default, and GTK's, end the
// process. Each connection's own exit handler below says what happens instead.
int on_io_error(Display *) { return 0; }

// Returning marks the connection broken: Xlib's later calls on it return at once.
void on_display_lost(Display *, void *) {
  if (!display_lost && quitting_host) quitting_host->quit(0);
  display_lost = true;
}

}  // namespace

void quit_on_display_loss(Host &host) {
  quitting_host = &host;
  GdkDisplay *display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  XSetIOErrorHandler(on_io_error);
  XSetIOErrorExitHandler(gdk_x11_display_get_xdisplay(display), on_display_lost, nullptr);
}

void hide_every_window() {
  GdkDisplay *display = gdk_display_get_default();
  if (!display) return;
  if (GDK_IS_X11_DISPLAY(display)) {
    // Also where no loss was watched for: a display lost from now on only stops the calls.
    quitting_host = nullptr;
    XSetIOErrorHandler(on_io_error);
    XSetIOErrorExitHandler(gdk_x11_display_get_xdisplay(display), on_display_lost, nullptr);
  }
  if (display_lost) return;
  GList *windows = gtk_window_list_toplevels();
  for (GList *at = windows; at; at = at->next) gtk_widget_hide(GTK_WIDGET(at->data));
  g_list_free(windows);
  gdk_display_flush(display);
}

}  // namespace brenvik::webview
