// The C library's allocator, set up for a program whose threads come and go.
//
// glibc gives a thread that finds every arena busy an arena of its own, up to eight per
// processor, and an arena keeps the memory its threads freed: a file's samples, a
// command's buffers. Every command, file transcription, download and recording starts
// threads, and while several overlap each takes an arena; over a long run nearly every
// arena ends up holding a few megabytes that no live thread uses. A small fixed number
// of arenas bounds that at its figure. The speech and translation work runs on its own
// long-lived threads and allocates little per call, so sharing arenas costs it nothing
// measurable.
#pragma once

namespace brenvik {

// The arenas the program's threads share, the main one included.
inline constexpr int MALLOC_ARENAS = 2;

// Caps glibc's arenas at MALLOC_ARENAS, unless the environment chose a number itself
// (MALLOC_ARENA_MAX, or glibc.malloc.arena_max in GLIBC_TUNABLES), as when measuring.
// Call it first in main, before any thread starts: a thread that has an arena keeps it.
// True when the cap was set here.
bool set_up_allocator() noexcept;

}  // namespace brenvik
