// The process's one embedded Python interpreter, which runs CTranslate2.
//
// Started once, before the workers, from the project's Python environment; the calling
// thread gives up the interpreter lock at once, so any thread can take it per call.
// The interpreter is never finalised: a worker may call into it until the process ends.
// Only the translator bridge talks to Python; everything else sees this header alone.
#pragma once

#include <filesystem>

#include "core/error.h"

namespace brenvik {

// The environment of this program, found from its own executable: the installed layout
// PREFIX/bin/<program> with PREFIX/lib/brenvik-translator/python, or in the build tree the
// link "brenvik-python" that the build puts beside each program that translates.
std::filesystem::path default_python_env();

// The environment a program installed as `executable` uses (the rule above).
std::filesystem::path python_env_beside(const std::filesystem::path &executable);

// Starts the interpreter from `env` (a virtual environment holding bin/python). Only
// the first call of the process starts anything; later calls return its outcome. A
// missing environment or a failed start is kept as the outcome and never ends the
// process, so translation reports it as a clear error instead.
Result<void> start_python_runtime(const std::filesystem::path &env = default_python_env());

// The first start's outcome; "the Python runtime was not started" before any start.
Result<void> python_runtime_status();

// The environment the first start used; empty before any start.
std::filesystem::path python_runtime_env();

}  // namespace brenvik
