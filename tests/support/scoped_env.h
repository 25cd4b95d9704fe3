// An environment variable set for one scope; what was there before (or its absence) is
// put back after, so later tests of the binary see the environment they started with.
// Header-only: test programs of any layer use it.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace brenvik::testing {

class ScopedEnv {
 public:
  ScopedEnv(const char *name, const char *value) : name_(name) {
    if (const char *old = std::getenv(name)) saved_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (saved_)
      ::setenv(name_, saved_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

 private:
  const char *name_;
  std::optional<std::string> saved_;
};

}  // namespace brenvik::testing
