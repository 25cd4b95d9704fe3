// The application as the core sees it: where events go, the two state records, and the
// few window operations that code outside the pages needs.
//
// It is the `AppHandle` handed to the pipeline (an `EventSink`), so a thread that holds
// the handle reaches the records with `application_of(handle)`. The window layer fills in
// `windows`; headless use (tests, tools) leaves the parts it has no use for empty.
#pragma once

#include "pipeline/dictation/desktop.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/events.h"
#include "shell/state.h"

namespace brenvik {

class Application : public EventSink, public std::enable_shared_from_this<Application> {
 public:
  // `windows_sink` receives the events (the window layer, or a recorder in tests).
  explicit Application(std::shared_ptr<EventSink> windows_sink,
                       std::shared_ptr<WindowOps> windows = nullptr);

  void emit(std::string_view event, std::string payload_json) override;
  void emit_to(std::string_view label, std::string_view event, std::string payload_json) override;

  // Registration happens once, during set-up; afterwards both are read without a lock.
  void manage(std::shared_ptr<AppState> state);
  void manage(std::shared_ptr<Dictation> dictation);
  std::shared_ptr<AppState> app_state() const;
  std::shared_ptr<Dictation> dictation() const;

  // The window operations; null in headless use.
  const std::shared_ptr<WindowOps> &windows() const { return windows_; }
  AppHandle handle() { return shared_from_this(); }

 private:
  std::shared_ptr<EventSink> sink_;
  std::shared_ptr<WindowOps> windows_;
  mutable std::mutex mutex_;
  std::shared_ptr<AppState> app_state_;
  std::shared_ptr<Dictation> dictation_;
};

// The application behind a handle, or null for a handle of another kind.
std::shared_ptr<Application> application_of(const AppHandle &handle);

}  // namespace brenvik
