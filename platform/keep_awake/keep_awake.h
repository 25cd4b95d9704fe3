// Keeping the computer awake while something long runs (a meeting recording).
//
// An assertion holds off idle sleep for as long as it lives; destroying it lets the
// computer sleep again. Display and system sleep chosen by the user are not touched.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/error.h"

namespace brenvik {

class KeepAwake {
 public:
  virtual ~KeepAwake() = default;
};

using KeepAwakeFactory = std::function<Result<std::unique_ptr<KeepAwake>>()>;

// A logind "idle" inhibitor named `why`, held through the descriptor logind returns.
// Without a system bus or logind it fails at once with the bus's reason.
Result<std::unique_ptr<KeepAwake>> inhibit_idle_sleep(const std::string &why);

}  // namespace brenvik
