// One recognised word with its time span in seconds and its probability.
#pragma once

#include <string>
#include <vector>

namespace velmor {

struct EngineWord {
  std::string text;
  double start = 0.0;
  double end = 0.0;
  double probability = 0.0;
};

// The word state of a run of overlapping passes (a live stream, or the windows of a
// long recording).
struct StreamWords {
  std::vector<EngineWord> committed_words;
  std::vector<EngineWord> pending_words;
  std::vector<EngineWord> pass_words;
  double commit_time = 0.0;
};

}  // namespace velmor
