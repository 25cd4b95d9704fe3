// The environment of a program that a test starts: this process's own, less the entries
// that the test gives its own values (or none), with the test's entries after them.
//
//   testing::ChildEnvironment env({"HOME=", "DBUS_SESSION_BUS_ADDRESS="}, {"HOME=" + home});
//   posix_spawn(&pid, program, nullptr, nullptr, argv, env.envp());
#pragma once

#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

namespace brenvik::testing {

class ChildEnvironment {
 public:
  // Leaves out every entry that starts with one of `dropped` ("HOME=", or "XDG_" for a
  // whole family), then adds `added`.
  ChildEnvironment(const std::vector<std::string> &dropped, const std::vector<std::string> &added) {
    for (char **e = environ; *e; ++e) {
      const std::string_view entry(*e);
      bool drop = false;
      for (const auto &prefix : dropped) drop = drop || entry.starts_with(prefix);
      if (!drop) entries_.emplace_back(entry);
    }
    entries_.insert(entries_.end(), added.begin(), added.end());
    for (auto &entry : entries_) pointers_.push_back(entry.data());
    pointers_.push_back(nullptr);
  }
  ChildEnvironment(const ChildEnvironment &) = delete;
  ChildEnvironment &operator=(const ChildEnvironment &) = delete;

  // The entries as exec and posix_spawn take them, valid while this object lives.
  char *const *envp() const { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char *> pointers_;
};

}  // namespace brenvik::testing
