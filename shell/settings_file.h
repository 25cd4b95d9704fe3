// settings.json: the two dictation settings kept across restarts.
//
// The file is written whole into a temporary file beside it, flushed to disk and renamed
// over the old one, so a crash or a full disk leaves either the old or the new settings,
// never a cut file. The reader never fails: a missing, unreadable or invalid file gives
// the defaults.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"
#include "shell/state.h"

namespace brenvik {

// The written file is some 60 bytes; a larger one than this is not read at all.
inline constexpr size_t SETTINGS_MAX_BYTES = 65536;

// The exact bytes of the file: four lines, two-space indent, no final line break.
std::string settings_text(const Settings &settings);

// The settings a file's bytes stand for, or the defaults for an invalid text.
Settings parse_settings_text(std::string_view text);

// The settings in `path`; the defaults when it is missing, unreadable, not a regular
// file, larger than SETTINGS_MAX_BYTES or invalid.
Settings read_settings(const std::filesystem::path &path);

// Creates the parent folders and replaces the file with `settings`; a link at the path
// stays, and the regular file it leads to is replaced in its own folder. Anything else
// there (a FIFO, a folder, a device, a link to one, a dangling link or a loop of links)
// is refused with "{path} is not a regular file". A file this process may not open for
// writing is refused with that error and never replaced; the new file keeps the old
// one's permission bits. Where the folder refuses the temporary file but the file may be
// written, it is truncated and written in place. Otherwise, on failure the old file is
// left as it was; the message is "{} (os error {})" for a system error.
Result<void> write_settings(const std::filesystem::path &path, const Settings &settings);

}  // namespace brenvik
