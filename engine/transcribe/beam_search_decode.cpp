/*
 * Runs one decoding pass in a fixed order: the cross memory is prepared first, then the search
 * steps the decoder, and a failure in either becomes a false return.
 */
#include "engine/transcribe/beam_search_decode.h"

#include <chrono>

#include "engine/decoder/cross_memory.h"
#include "engine/search/phrase_trie.h"
#include "engine/search/search_model.h"
#include "engine/transcribe/search_adapter.h"

namespace velmor {

bool beam_search_decode(DecodeResult &result, EngineModel &model, const float *encoder_rows,
                        int32_t frames, int32_t language, bool word_timestamps) {
  // The first-token time counts the cross memory too.
  const auto start = std::chrono::steady_clock::now();
  if (!prepare_cross_memory(model, model, model, encoder_rows, frames)) return false;
  // Given to the decoder adapter and read after the search has finished, so it has to outlive the
  // decoder.
  bool failed = false;
  const SearchDecoder decoder = search_decoder_of(model, failed);
  run_beam_search(result, search_vocabulary_of(model), decoder, phrase_trie, language,
                  word_timestamps, frames, start);
  return !failed;
}

}  // namespace velmor
