// Temporary: the translation worker's state spelled out as its placeholder has it, so
// code that holds a `TranslateJobs` compiles with this standard library (its
// move_only_function needs the parameter type complete). Removed when the translation
// work lands with its own state header.
#pragma once

#include <filesystem>

#include "pipeline/translate/translate_worker.h"

namespace brenvik {

struct TranslateWorkerState {
  std::filesystem::path packs_dir;
};

}  // namespace brenvik
