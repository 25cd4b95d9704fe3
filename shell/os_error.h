// The text of an operating-system error as the user sees it: "{} (os error {})".
#pragma once

#include <cstring>
#include <string>

namespace brenvik {

inline std::string os_error_text(int err) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not live in `buffer`.
  const char *text = strerror_r(err, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

}  // namespace brenvik
