// The test rig's X display and sound server, for tests built with brenvik_test(DESKTOP).
//
// `use_desktop_rig` reads the environment that tests/rig/start.sh wrote (the file named
// by BRENVIK_RIG_ENV) into this process: DISPLAY, XDG_RUNTIME_DIR and, when the sound
// server came up, PULSE_SERVER. Tests skip with the returned reason when a part is
// missing:
//
//   if (auto why = brenvik::testing::use_desktop_rig(Rig::sound)) GTEST_SKIP() << *why;
#pragma once

#include <optional>
#include <string>

namespace brenvik::testing {

enum class Rig { display, sound, both };

// Nothing when the rig provides what is asked for, else why not.
std::optional<std::string> use_desktop_rig(Rig need = Rig::both);

// What a shell command (xwininfo, xprop, pactl, ...) printed on its standard output; ""
// when it could not run.
std::string command_output(const std::string &command);

}  // namespace brenvik::testing
