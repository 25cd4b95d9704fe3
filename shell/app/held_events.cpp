#include "shell/app/held_events.h"

namespace brenvik {

void HeldEvents::send(std::string event, std::string payload_json) {
  std::lock_guard lock(mutex_);
  if (!listening_) {
    kept_.emplace_back(std::move(event), std::move(payload_json));
    return;
  }
  app_->emit_to(label_, event, std::move(payload_json));
}

void HeldEvents::page_listens() {
  std::lock_guard lock(mutex_);
  if (listening_) return;
  listening_ = true;
  for (auto &[event, payload] : kept_) app_->emit_to(label_, event, std::move(payload));
  kept_.clear();
}

}  // namespace brenvik
