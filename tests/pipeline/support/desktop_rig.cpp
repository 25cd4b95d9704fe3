/*
 * Connects a test to the desktop rig by copying the KEY=value lines of the rig's file into this
 * process's environment, where programs started later inherit them, and collects what shell
 * commands print.
 */
#include "tests/pipeline/support/desktop_rig.h"

#include <stdio.h>
#include <stdlib.h>

#include <array>
#include <fstream>

namespace brenvik::testing {

std::optional<std::string> use_desktop_rig(Rig need) {
  const char *file = ::getenv("BRENVIK_RIG_ENV");
  if (!file) return "BRENVIK_RIG_ENV is not set: run this test through ctest";
  std::ifstream in(file);
  if (!in) return std::string("the desktop rig did not start (no ") + file + ")";
  // Set only by lines of the file: a DISPLAY the process already had does not count.
  bool display = false, sound = false;
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    // The first '=' splits the line, so A=b=c gives key A and value b=c.
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    ::setenv(key.c_str(), line.substr(eq + 1).c_str(), 1);
    display |= key == "DISPLAY";
    sound |= key == "PULSE_SERVER";
  }
  if ((need == Rig::display || need == Rig::both) && !display) return "the rig has no X display";
  if ((need == Rig::sound || need == Rig::both) && !sound) return "the rig's sound server did not start";
  return std::nullopt;
}

std::string command_output(const std::string &command) {
  std::string out;
  FILE *p = ::popen(command.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  // The command's exit status is dropped; output printed before a failure is still returned.
  return out;
}

}  // namespace brenvik::testing
