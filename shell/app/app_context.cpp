/*
 * Builds the start-up configuration and the widget's window description from constants. Each call
 * returns a fresh value, so a caller may change its copy without touching another's.
 */
#include "shell/app/app_context.h"

#include "shell/icon/window_icon.h"

namespace brenvik {

std::string SemanticVersion::text() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

WindowIcon default_window_icon() {
  // The compiled-in pixels are copied into a vector that the icon owns.
  return {WINDOW_ICON_SIZE, WINDOW_ICON_SIZE, {WINDOW_ICON_RGBA.begin(), WINDOW_ICON_RGBA.end()}};
}

AppContext build_app_context() {
  AppContext c;
  c.product_name = std::string(PRODUCT_NAME);
  c.version = {0, 5, 1};
  c.identifier = std::string(APP_IDENTIFIER);
  c.package_name = "brenvik-translator";
  c.description = "Offline speech-to-text and translation for Linux";
  c.authors = "Qartex";
  c.main_window.label = "main";
  c.main_window.title = std::string(PRODUCT_NAME);
  c.main_window.path = "/index.html";
  c.main_window.width = 620;
  c.main_window.height = 680;
  c.main_window.min_width = 480;
  c.main_window.min_height = 560;
  c.content_security_policy = std::string(CONTENT_SECURITY_POLICY);
  c.icon = default_window_icon();
  c.window_permissions = {"plugin:dialog|open", "plugin:clipboard-manager|write_text"};
  c.latest_state_events = {"level"};
  return c;
}

webview::WindowSpec widget_window_spec() {
  webview::WindowSpec w;
  w.label = "widget";
  w.title = "Dictation";
  w.path = "/widget.html";
  w.width = 440;
  w.height = 84;
  w.resizable = false;
  // Created hidden: setup_app() places the window after creating it, so it is not seen at a
  // provisional position.
  w.visible = false;
  w.transparent = true;
  w.decorated = false;
  w.keep_above = true;
  // The paste keystroke goes to the window with the input focus, so the widget must not take it
  // from the application being dictated into.
  w.focusable = false;
  w.all_workspaces = true;
  return w;
}

}  // namespace brenvik
