// The services the commands and set-up reach in the pipeline's layers: the one place
// that names them. A member left empty makes its command answer
// "{command} is not available" (set-up skips an empty shortcut registration).
#pragma once

#include <memory>

#include "pipeline/dictation/dictation_shortcuts.h"
#include "pipeline/session/recording.h"
#include "shell/dispatch.h"

namespace brenvik {

// The program's own devices: the sound server's microphone, the desktop's keep-awake, and
// the meetings' audio copies in the application-data folder (none when no home folder
// is known).
SessionDevices program_session_devices();

// `shortcuts` registers the dictation shortcuts; null: they are never registered.
// `devices`: the microphone, keep-awake and meeting-audio folder of main-window
// recordings.
CommandServices application_services(std::shared_ptr<ShortcutFacility> shortcuts,
                                     SessionDevices devices = program_session_devices());

}  // namespace brenvik
