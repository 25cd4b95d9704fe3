// Word timing for a decoded token list: token probabilities from a teacher-forced
// decoder pass, a dynamic-time-warping alignment of tokens to encoder frames over the
// cross-attention of the upper decoder layers, and the grouping of token texts into
// words with their times and probabilities.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/search/engine_word.h"
#include "engine/search/search_decoder.h"

namespace velmor {

// The 32 ASCII punctuation characters in ascending order.
extern const std::string_view kPunctuationSet;

// True when pieces[index], trimmed of white space, is empty or a contiguous part of
// `set`. An index outside the list gives false.
bool is_punctuation_piece(std::string_view set, const std::vector<std::string> &pieces,
                          int32_t index);

// Seconds per encoder frame: the front-end hop, doubled by every convolution stage, at
// 16 kHz. Shifts that would overflow 32 bits give 0.
double encoder_frame_seconds(int32_t hop_length, int32_t conv_stages);

// Probability of `token` under the softmax of `row` over the text tokens
// [0, text_limit), with the end token masked out. Non-finite inputs give 0.
float token_probability(std::span<const float> row, int32_t text_limit, int32_t end_token,
                        int32_t token);

// Attention captured over `positions` decoder positions: per position, `rows` blocks of
// `frames` weights.
struct AttentionCapture {
  const std::vector<float> *weights = nullptr;
  int32_t positions = 0;
  int32_t rows = 0;
  int32_t frames = 0;
  float at(int32_t p, int32_t r, int32_t t) const {
    return (
        *weights)[(static_cast<size_t>(p) * static_cast<size_t>(rows) + static_cast<size_t>(r)) *
                      static_cast<size_t>(frames) +
                  static_cast<size_t>(t)];
  }
};

// The first frame of each DTW row over positions 1 .. positions - 2; empty when there is
// nothing to align (fewer than one frame or three positions).
std::vector<int32_t> align_tokens_to_frames(const AttentionCapture &capture);

// The frame that position `a` attends to most, summed over rows, minus one; -1 with a
// single frame or when `a` was not captured.
int32_t peak_attention_frame(const AttentionCapture &capture, int32_t a);

// Groups token texts into words, times them from the path and cleans up texts and
// times. `probabilities` has one entry per piece; `peak_frame` bounds the first word's
// start from below.
std::vector<EngineWord> assemble_words(const std::vector<std::string> &pieces,
                                       const std::vector<float> &probabilities,
                                       const std::vector<int32_t> &path, double frame_seconds,
                                       int32_t peak_frame);

// The teacher-forced pass over the chosen tokens on slot 0 and the word assembly.
// `frames` is the encoder frame count of the pass.
std::vector<EngineWord> word_timing_pass(const SearchVocabulary &vocabulary,
                                         const SearchDecoder &decoder,
                                         const std::vector<int32_t> &tokens, int32_t language,
                                         int32_t frames);

}  // namespace velmor
