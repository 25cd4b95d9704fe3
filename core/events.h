// The application handle as the pipeline sees it: where events go.
//
// The shell implements it on its windows; tests implement it with a recorder. Payloads
// are compact JSON texts. Every sender ignores a failed delivery, so both calls return
// nothing and may be made from any thread at once; events of one thread arrive in the
// order sent.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace brenvik {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // To every window.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  // To the one window with this label.
  virtual void emit_to(std::string_view label, std::string_view event,
                       std::string payload_json) = 0;
};

using AppHandle = std::shared_ptr<EventSink>;

}  // namespace brenvik
