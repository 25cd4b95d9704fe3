// Events for one window that may come before its page listens. A page keeps no event
// sent before it subscribes, so what the start-up has to say (the meeting audio a killed
// run left behind) waits here until the page's first status request, which it sends once
// it listens to every event.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/events.h"
#include "platform/webview/webview.h"

namespace brenvik {

class HeldEvents {
 public:
  HeldEvents(AppHandle app, std::string label) : app_(std::move(app)), label_(std::move(label)) {}

  // Any thread: to the window at once when its page listens, else kept until then.
  void send(std::string event, std::string payload_json);
  // The page listens: what was kept goes, in the order sent, and later events go straight on.
  void page_listens();

  const std::string &label() const { return label_; }

 private:
  AppHandle app_;
  std::string label_;
  std::mutex mutex_;  // held while sending, so no later event overtakes a kept one
  bool listening_ = false;
  std::vector<std::pair<std::string, std::string>> kept_;
};

// The pages' command sink with `held`'s window's first get_status letting what was kept
// go, just before `sink` answers it: the events reach the page ahead of the reply that
// ends its start-up.
webview::CommandSink releasing_at_first_status(std::shared_ptr<HeldEvents> held,
                                               webview::CommandSink sink);

}  // namespace brenvik
