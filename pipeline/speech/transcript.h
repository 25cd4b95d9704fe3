// What the speech worker answers: one transcription, or one live stream step.
#pragma once

#include <string>
#include <vector>

namespace brenvik {

struct Word {
  std::string word;
  float start = 0;  // seconds from the start of the audio of the call (or the stream)
  float end = 0;
  bool operator==(const Word &) const = default;
};

struct Transcript {
  std::string text;
  std::string language;  // empty when none was detected
  float ttft_ms = 0;
  std::vector<Word> words;
  bool operator==(const Transcript &) const = default;
};

struct StreamUpdate {
  std::string text;  // newly committed
  std::vector<Word> words;
  std::string pending;  // tentative words, not yet committed
  std::string language;
  bool operator==(const StreamUpdate &) const = default;
};

}  // namespace brenvik
