/*
 * Queues one window's events until its page listens, then sends directly. The command sink wrapper
 * watches for the page's first status request and opens the queue before passing the command on.
 */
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
  // Later status requests end here, so nothing is sent twice.
  if (listening_) return;
  listening_ = true;
  for (auto &[event, payload] : kept_) app_->emit_to(label_, event, std::move(payload));
  kept_.clear();
}

webview::CommandSink releasing_at_first_status(std::shared_ptr<HeldEvents> held,
                                               webview::CommandSink sink) {
  return [held = std::move(held), sink = std::move(sink)](
             const std::string &from, std::string command, std::optional<std::string> args,
             webview::BridgeReply reply) {
    // Compared before `command` is moved into the sink below.
    if (from == held->label() && command == "get_status") held->page_listens();
    sink(from, std::move(command), std::move(args), std::move(reply));
  };
}

}  // namespace brenvik
