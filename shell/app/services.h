// The services the commands and set-up reach in layers wired after the shell: the one
// place that names them. A member left empty makes its command answer
// "{command} is not available" (set-up skips an empty shortcut registration).
#pragma once

#include "shell/dispatch.h"

namespace brenvik {

CommandServices application_services();

}  // namespace brenvik
