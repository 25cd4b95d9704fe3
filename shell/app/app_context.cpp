#include "shell/app/app_context.h"

#include <algorithm>
#include <cmath>

namespace brenvik {

std::string SemanticVersion::text() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

WindowIcon default_window_icon() {
  // A blue disc with a white ring and a centre dot: a microphone seen head-on, legible at
  // 32 pixels. Edges are antialiased by coverage.
  constexpr int N = 32;
  WindowIcon icon{N, N, std::vector<uint8_t>(N * N * 4, 0)};
  auto coverage = [](float distance, float edge) { return std::clamp(edge - distance + 0.5f, 0.0f, 1.0f); };
  for (int y = 0; y < N; ++y) {
    for (int x = 0; x < N; ++x) {
      float dx = x + 0.5f - N / 2.0f, dy = y + 0.5f - N / 2.0f;
      float d = std::sqrt(dx * dx + dy * dy);
      float disc = coverage(d, 15.0f);
      float ring = std::min(coverage(d, 10.0f), 1.0f - coverage(d, 7.5f));
      float dot = coverage(d, 4.0f);
      float white = std::max(ring, dot);
      uint8_t *p = &icon.rgba[(y * N + x) * 4];
      p[0] = static_cast<uint8_t>(std::lround(10 + (255 - 10) * white));
      p[1] = static_cast<uint8_t>(std::lround(102 + (255 - 102) * white));
      p[2] = static_cast<uint8_t>(std::lround(217 + (255 - 217) * white));
      p[3] = static_cast<uint8_t>(std::lround(255 * disc));
    }
  }
  return icon;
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
  w.visible = false;
  w.transparent = true;
  w.decorated = false;
  w.keep_above = true;
  w.focusable = false;
  w.all_workspaces = true;
  return w;
}

}  // namespace brenvik
