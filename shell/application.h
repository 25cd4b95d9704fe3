// The application as the core sees it: where events go, the two state records, and the
// few window operations that code outside the pages needs.
//
// It is the `AppHandle` handed to the pipeline (an `EventSink`), so a thread that holds
// the handle reaches the records with `application_of(handle)`. The window layer fills in
// `windows`; headless use (tests, tools) leaves the parts it has no use for empty.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pipeline/core/events.h"
#include "shell/state.h"

namespace brenvik {

struct MonitorArea {
  int x = 0, y = 0;           // logical origin of the monitor
  int width = 0, height = 0;  // logical size
  int scale = 1;
};

// Every member may be called from any thread unless it says otherwise.
struct WindowOps {
  std::function<void(std::string_view label)> show;
  std::function<void(std::string_view label)> hide;
  // UI thread only: the monitor the window is on, nothing when none is reported.
  std::function<std::optional<MonitorArea>(std::string_view label)> current_monitor;
  // UI thread only: moves the window to a logical position; false when there is no such
  // window.
  std::function<bool(std::string_view label, int x, int y)> move;
};

class Application : public EventSink, public std::enable_shared_from_this<Application> {
 public:
  // `windows_sink` receives the events (the window layer, or a recorder in tests).
  explicit Application(std::shared_ptr<EventSink> windows_sink, WindowOps windows = {});

  void emit(std::string_view event, std::string payload_json) override;
  void emit_to(std::string_view label, std::string_view event, std::string payload_json) override;

  // Registration happens once, during set-up; afterwards both are read without a lock.
  void manage(std::shared_ptr<AppState> state);
  void manage(std::shared_ptr<Dictation> dictation);
  std::shared_ptr<AppState> app_state() const;
  std::shared_ptr<Dictation> dictation() const;

  const WindowOps &windows() const { return windows_; }
  AppHandle handle() { return shared_from_this(); }

 private:
  std::shared_ptr<EventSink> sink_;
  WindowOps windows_;
  mutable std::mutex mutex_;
  std::shared_ptr<AppState> app_state_;
  std::shared_ptr<Dictation> dictation_;
};

// The application behind a handle, or null for a handle of another kind.
std::shared_ptr<Application> application_of(const AppHandle &handle);

}  // namespace brenvik
