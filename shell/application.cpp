/*
 * Passes events on to the sink given at construction and keeps the two state records behind one
 * mutex. Until the matching `manage` has run, a getter returns null, so callers check the result
 * before they use it.
 */
#include "shell/application.h"

namespace brenvik {

Application::Application(std::shared_ptr<EventSink> windows_sink,
                         std::shared_ptr<WindowOps> windows)
    : sink_(std::move(windows_sink)), windows_(std::move(windows)) {}

void Application::emit(std::string_view event, std::string payload_json) {
  // Without a sink the event is dropped.
  if (sink_) sink_->emit(event, std::move(payload_json));
}

void Application::emit_to(std::string_view label, std::string_view event,
                          std::string payload_json) {
  if (sink_) sink_->emit_to(label, event, std::move(payload_json));
}

void Application::manage(std::shared_ptr<AppState> state) {
  std::lock_guard g(mutex_);
  app_state_ = std::move(state);
}

void Application::manage(std::shared_ptr<Dictation> dictation) {
  std::lock_guard g(mutex_);
  dictation_ = std::move(dictation);
}

std::shared_ptr<AppState> Application::app_state() const {
  // The copy taken under the lock shares ownership, so the caller's record stays alive even if
  // `manage` replaces it.
  std::lock_guard g(mutex_);
  return app_state_;
}

std::shared_ptr<Dictation> Application::dictation() const {
  std::lock_guard g(mutex_);
  return dictation_;
}

std::shared_ptr<Application> application_of(const AppHandle &handle) {
  return std::dynamic_pointer_cast<Application>(handle);
}

}  // namespace brenvik
