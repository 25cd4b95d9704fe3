// The compiled-in configuration the program starts from: identity, the main window, the
// content security policy, the embedded front end, the window icon and the framework
// commands the pages may call. Nothing in it is read from disk or changes while the
// program runs.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/webview/webview.h"

namespace brenvik {

struct SemanticVersion {
  uint32_t major = 0, minor = 0, patch = 0;
  std::string text() const;
};

struct WindowIcon {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

struct AppContext {
  std::string product_name;
  SemanticVersion version;
  std::string identifier;
  std::string package_name;
  std::string description;
  std::string authors;
  webview::WindowSpec main_window;
  std::string content_security_policy;
  WindowIcon icon;
  // The only framework commands a page of "main" or "widget" may call.
  std::vector<std::string> window_permissions;
  // The events of which a hidden window is sent only the last (webview::HostConfig).
  std::vector<std::string> latest_state_events;
};

inline constexpr std::string_view PRODUCT_NAME = "Brenvik Translator";
inline constexpr std::string_view APP_IDENTIFIER = "com.qartex.brenviktranslator";
inline constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";

AppContext build_app_context();

// The 32 x 32 default window icon, compiled in from the application icon.
WindowIcon default_window_icon();

// The widget window as set-up creates it.
webview::WindowSpec widget_window_spec();

}  // namespace brenvik
