// The search's view of the loaded speech model: its token ids and limits, its frame
// duration and token texts, and the vocabulary the phrase trie is built with.
#pragma once

#include "engine/format/speech_model.h"
#include "engine/search/phrase_trie.h"
#include "engine/search/search_decoder.h"

namespace velmor {

// Both keep a reference to `model`: use them only while it stays loaded.
SearchVocabulary search_vocabulary_of(const SpeechWeights &model);
PhraseVocabulary phrase_vocabulary_of(const SpeechWeights &model);

}  // namespace velmor
