// A speech checkpoint whose decoder is built to say chosen sentences.
//
// Everything but the embedding is an ordinary random-weight checkpoint, with two
// changes that take the decoder layers out of the result: the decoder has one residual
// stream, and every layer's stream-mix output weight is pushed to zero (post bias
// -1000), so each layer leaves the stream exactly as it found it. The logits are then
// the tied embedding against the normalised embedding of the input token alone.
//
// The embedding arranges a successor map: every token on a chain owns one dimension,
// and its row is r * (e_own + e_successor). Its own row then scores r^2 * 2 against
// itself and r * r_successor against its successor; radii grow by 2.5 along a chain,
// so the successor always wins, and tokens off the chain (zero rows) score 0. The rows
// are written ternary: a two-hot row rotates to values of one magnitude and zeros,
// which ternary codes hold exactly, so the map survives quantisation.
//
// Chains: start token -> first language -> its words -> end token, and for every
// further language: language token -> its words -> end token. Without a language the
// first one is detected (its token is the start token's successor); with a language
// given, its own sentence follows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/speech_checkpoint.h"

namespace velmor::testing {

struct DesignedSentence {
  std::string language;            // a code of the checkpoint's language list
  std::vector<std::string> words;  // each a whole-word piece of the vocabulary ("hello")
};

struct DesignedCheckpoint {
  SpeechCheckpoint checkpoint;
  std::vector<std::vector<int32_t>> token_chains;  // per sentence: its word tokens
  std::vector<uint8_t> image;
};

// The first sentence is the one detected. Throws std::invalid_argument for a word
// that is not a piece, a token used twice, or more chain tokens than d_model allows.
DesignedCheckpoint make_designed_checkpoint(const std::vector<DesignedSentence> &sentences,
                                            SpeechCheckpointConfig config = {});

// Two seconds: 0.5 s of silence, one second of a 440 Hz tone, silence again; loud and
// quiet enough apart to open the speech gate.
std::vector<float> designed_audio();

}  // namespace velmor::testing
