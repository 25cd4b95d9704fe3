// An event sink that keeps every event it is given, for tests to compare.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/events.h"

namespace brenvik::testing {

struct RecordedEvent {
  std::string target;  // "" for every window, else the window label
  std::string event;
  std::string payload;
  bool operator==(const RecordedEvent &) const = default;
};

class RecordingSink : public EventSink {
 public:
  void emit(std::string_view event, std::string payload) override;
  void emit_to(std::string_view label, std::string_view event, std::string payload) override;

  std::vector<RecordedEvent> events() const;
  // Events with this name, payloads only.
  std::vector<std::string> payloads(std::string_view event) const;
  // Blocks until an event with this name has arrived `count` times, or the time is up.
  bool wait_for(std::string_view event, size_t count = 1,
                std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RecordedEvent> events_;
};

}  // namespace brenvik::testing
