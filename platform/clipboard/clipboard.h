// Plain text on the desktop clipboard (the CLIPBOARD selection) through GTK.
//
// GTK may only be used on the main thread, and the main thread must stay free while
// another program reads a selection we own. These calls are therefore made from other
// threads: they run their part on the default GLib main context and wait for it, at
// most `timeout`.
#pragma once

#include <chrono>
#include <string>

#include "core/error.h"

namespace brenvik::clipboard {

// The clipboard's text; an error when it is empty or holds something else.
Result<std::string> read_text(std::chrono::milliseconds timeout = std::chrono::seconds(2));

// Makes `text` the clipboard's content (this process then serves it to others).
Result<void> write_text(const std::string &text,
                        std::chrono::milliseconds timeout = std::chrono::seconds(2));

}  // namespace brenvik::clipboard
