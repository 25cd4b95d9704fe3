#include "pipeline/session/live_transcript.h"

#include <algorithm>

#include "pipeline/audio/resample.h"
#include "pipeline/session/session_events.h"
#include "pipeline/speech/speech_jobs.h"
#include "pipeline/translate/sentences.h"

namespace brenvik {
namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Length of the sentence end that finishes at `pos` (exclusive), or 0.
size_t sentence_end_before(std::string_view text, size_t pos) {
  if (pos == 0) return 0;
  const char c = text[pos - 1];
  if (c == '.' || c == '!' || c == '?') return 1;
  if (pos >= kEllipsis.size() && text.substr(pos - kEllipsis.size(), kEllipsis.size()) == kEllipsis)
    return kEllipsis.size();
  return 0;
}

bool ends_sentence(std::string_view piece) {
  return sentence_end_before(piece, piece.size()) != 0;
}

size_t count_tokens(std::string_view text) {
  size_t n = 0;
  bool in_token = false;
  for (char c : text) {
    if (is_space(c)) {
      in_token = false;
    } else if (!in_token) {
      in_token = true;
      ++n;
    }
  }
  return n;
}

}  // namespace

Result<void> stream_chunk(uint32_t sample_rate, const SpeechJobs &speech_jobs,
                          std::vector<float> samples, LiveTranscript &live) {
  auto converted = resample_to_16k(samples, sample_rate);
  samples = {};
  if (!converted) return std::unexpected(std::move(converted.error()));
  auto answer = send_stream_job(speech_jobs, std::move(*converted), live.language);
  auto update = wait_result(answer);
  if (!update) return std::unexpected(std::move(update.error()));
  on_stream_update(live, std::move(*update), false);
  return {};
}

void on_stream_update(LiveTranscript &live, StreamUpdate update, bool final) {
  if (!live.language && !update.language.empty()) live.language = update.language;

  const std::string committed(trim_text(update.text));
  if (!committed.empty()) {
    live.heard_speech = true;
    if (!live.sentence_buffer.empty()) live.sentence_buffer += ' ';
    live.sentence_buffer += committed;
    if (!update.words.empty()) live.last_word_end = update.words.back().end;
    live.words.insert(live.words.end(), std::make_move_iterator(update.words.begin()),
                      std::make_move_iterator(update.words.end()));
  }
  // The words on screen that no entry will hold until a later flush.
  const std::string tentative(trim_text(update.pending));

  std::vector<std::string> pieces;
  std::string kept;
  if (final) {
    if (!live.sentence_buffer.empty()) pieces.push_back(std::move(live.sentence_buffer));
  } else {
    pieces = split_sentences(live.sentence_buffer);
    if (!pieces.empty() && !ends_sentence(pieces.back())) {
      kept = std::move(pieces.back());
      pieces.pop_back();
    }
  }
  live.sentence_buffer = std::move(kept);

  std::string flushed;
  for (const auto &piece : pieces) {
    if (!flushed.empty()) flushed += ' ';
    flushed += piece;
  }
  const float start = live.words.empty() ? 0.0f : live.words.front().start;

  const size_t keep = count_tokens(live.sentence_buffer);
  float flushed_end = 0;  // of the last word flushed now; 0 when none has a time
  if (live.words.size() > keep) {
    flushed_end = live.words[live.words.size() - keep - 1].end;
    live.words.erase(live.words.begin(),
                     live.words.begin() + static_cast<std::ptrdiff_t>(live.words.size() - keep));
  }

  std::string rest = live.sentence_buffer;
  if (!tentative.empty()) rest += (rest.empty() ? "" : " ") + tentative;
  const float rest_start = live.words.empty() ? live.last_word_end : live.words.front().start;
  // The latest committed word is in the rest while it is not flushed; tentative words
  // have no times.
  const float rest_end = live.sentence_buffer.empty() ? 0.0f : live.last_word_end;

  // A meeting's piece is numbered, and its backlog learns of the words, before the screen
  // shows them, so a quit that follows the screen never misses one; its job is queued
  // after the screen, so that its "translation" never comes before its "transcript".
  const bool flushing = !trim_text(flushed).empty() && live.language;
  const bool meeting = flushing && live.meeting_writer;
  uint64_t number = 0;
  if (meeting && live.backlog) {
    number = live.backlog->reserve_segment(flushed, start, flushed_end, std::move(rest), rest_start,
                                           rest_end);
  } else if (meeting) {
    number = reserve_meeting_segment(*live.meeting_writer);
  } else if (live.backlog) {
    live.backlog->set_unflushed(std::move(rest), rest_start, rest_end);
  }

  emit_transcript(live.app, TranscriptEvent{.text = committed,
                                            .append = true,
                                            .pending = std::move(update.pending),
                                            .language = live.language.value_or(""),
                                            .done = final,
                                            .ttft_ms = 0});

  if (meeting) {
    send_meeting_segment(live.app, live.translate_jobs, std::move(flushed), *live.language,
                         live.target, start, number, live.meeting_writer);
  } else if (flushing) {
    queue_translation(live.app, live.translate_jobs, std::move(flushed), *live.language,
                      live.target, true);
  }

  if (final && !live.heard_speech) emit_notice(live.app, kNothingHeardNotice);
}

}  // namespace brenvik
