// Failures as values: a message for the user with the chain of causes behind it.
//
// An `Error` is shown either as its message alone or with its chain ("{:#}"): the
// message, then ": " and each cause in turn. `context` wraps a failure in an outer
// message, so a low-level reason travels up as the last cause.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace brenvik {

struct Error {
  std::string message;
  std::vector<std::string> causes;

  Error() = default;
  explicit Error(std::string m) : message(std::move(m)) {}
  Error(std::string m, std::vector<std::string> c) : message(std::move(m)), causes(std::move(c)) {}

  // This failure as the cause of a new outer one.
  Error context(std::string outer) const & {
    std::vector<std::string> chain;
    chain.reserve(causes.size() + 1);
    chain.push_back(message);
    chain.insert(chain.end(), causes.begin(), causes.end());
    return Error(std::move(outer), std::move(chain));
  }

  // The message and every cause joined with ": " (the "{:#}" form).
  std::string chain() const {
    std::string out = message;
    for (const auto &c : causes) {
      out += ": ";
      out += c;
    }
    return out;
  }

  bool operator==(const Error &) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace brenvik
