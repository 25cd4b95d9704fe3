/*
 * Appends each event to one list under a lock and wakes the waiting threads, so that events may
 * come from any thread while a test reads or waits.
 */
#include "tests/pipeline/support/recording_sink.h"

#include <algorithm>

namespace brenvik::testing {

void RecordingSink::emit(std::string_view event, std::string payload) {
  emit_to("", event, std::move(payload));
}

void RecordingSink::emit_to(std::string_view label, std::string_view event, std::string payload) {
  {
    // The lock ends before the notify, so a woken waiter need not block on it again.
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(label), std::string(event), std::move(payload)});
  }
  changed_.notify_all();
}

std::vector<RecordedEvent> RecordingSink::events() const {
  // Returns a copy, which later events do not change.
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> RecordingSink::payloads(std::string_view event) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto &e : events_)
    if (e.event == event) out.push_back(e.payload);
  return out;
}

bool RecordingSink::wait_for(std::string_view event, size_t count,
                             std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Counts from the start of the list, so events that came before the call count too.
  return changed_.wait_for(lock, timeout, [&] {
    return static_cast<size_t>(std::count_if(events_.begin(), events_.end(), [&](const auto &e) {
             return e.event == event;
           })) >= count;
  });
}

}  // namespace brenvik::testing
