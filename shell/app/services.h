// The services the commands and set-up reach in the pipeline's layers: the one place
// that names them. A member left empty makes its command answer
// "{command} is not available" (set-up skips an empty shortcut registration).
#pragma once

#include <memory>

#include "pipeline/dictation/dictation_shortcuts.h"
#include "pipeline/session/recording.h"
#include "shell/dispatch.h"

namespace brenvik {

// `shortcuts` registers the dictation shortcuts; null: they are never registered.
// `devices`: the microphone and keep-awake of main-window recordings.
CommandServices application_services(std::shared_ptr<ShortcutFacility> shortcuts,
                                     SessionDevices devices = {});

}  // namespace brenvik
