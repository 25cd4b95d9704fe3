/*
 * Keeps one Whisper context in the worker state and sends both whole recordings and live chunks
 * through it. A recording gets a single pass whose segments are joined into a transcript. A live
 * chunk goes to the stream step, which calls back here when it wants a pass; the first chunk opens
 * the stream and the finish removes it.
 */
#include "pipeline/speech/whisper_path.h"

#include <chrono>
#include <string>
#include <system_error>

#include "core/languages.h"
#include "pipeline/speech/whisper_context.h"

namespace brenvik {

Result<std::shared_ptr<WhisperContext>> load_whisper_model(SpeechWorkerState &state,
                                                           std::string_view code) {
  // A loaded context is returned whatever `code` says; the code picks a file only while none is
  // held. A failed load stores nothing, so the next call tries again.
  if (state.whisper_context) return state.whisper_context;
  // Only the table's own code names a file: outside text never forms the path.
  const auto known = known_language(code);
  if (!known) return fail("unsupported language '" + std::string(code) + "'");
  const std::string name(*known);
  const auto path = state.speech_dir / (name + ".bin");
  const auto failed = [&](const std::string &why) {
    return fail("could not load the speech model for " + name + ": " + why);
  };
  // A NUL inside the path would end it early for calls that take a C string, which would then see
  // another file.
  if (path.native().find('\0') != std::string::npos) return failed(WhisperContext::LOAD_FAILED);
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::status(path, ec)))
    return fail("Download " + language_name(name) + " in Languages\u2026 to transcribe it.");
  auto ctx = WhisperContext::load(path);
  if (!ctx) return failed(ctx.error().chain());
  state.whisper_context = std::move(*ctx);
  return state.whisper_context;
}

Result<std::vector<SpeechSegment>> run_whisper(SpeechWorkerState &state, const float *samples,
                                               size_t count, std::string_view code) {
  auto ctx = load_whisper_model(state, code);
  if (!ctx) return std::unexpected(ctx.error());
  // The pass holds its own reference, so an unload during it cannot free the model.
  const std::shared_ptr<WhisperContext> held = std::move(*ctx);
  return held->run(samples, count, std::string(code));
}

Result<Transcript> transcribe_with_whisper(SpeechWorkerState &state, const float *samples,
                                           size_t count, bool) {
  const auto began = std::chrono::steady_clock::now();
  auto segments = run_whisper(state, samples, count, "ar");
  if (!segments) return std::unexpected(segments.error());
  Transcript t;
  for (const auto &s : *segments) {
    if (!t.text.empty()) t.text += ' ';
    t.text += s.text;
  }
  t.language = "ar";
  // The segments arrive together when the pass ends, so this time spans the whole call, model load
  // included: 1.5 s gives 1500 ms.
  const std::chrono::duration<float> elapsed = std::chrono::steady_clock::now() - began;
  t.ttft_ms = elapsed.count() > 0 ? elapsed.count() * 1000.0f : 0.0f;
  return t;
}

Result<StreamUpdate> whisper_stream_chunk(SpeechWorkerState &state, const float *samples,
                                          size_t count, std::string_view code) {
  auto ctx = load_whisper_model(state, code);
  if (!ctx) return std::unexpected(ctx.error());
  // Opened only after the model loaded, so a failed load opens no stream. Later chunks keep the
  // language the first one set.
  if (!state.whisper_stream) {
    state.whisper_stream = std::make_shared<WhisperStream>();
    state.whisper_stream->language = std::string(code);
  }
  auto &stream = *state.whisper_stream;
  const std::string language = stream.language;
  return whisper_stream_step(stream, std::span<const float>(samples, count),
                             [&](std::span<const float> audio) {
                               return run_whisper(state, audio.data(), audio.size(), language);
                             });
}

Result<StreamUpdate> whisper_finish(SpeechWorkerState &state) {
  // Taken out of the state before the last pass, so the stream is gone even if that pass fails.
  const std::shared_ptr<WhisperStream> stream = std::move(state.whisper_stream);
  state.whisper_stream.reset();
  if (!stream) return StreamUpdate{};
  return whisper_stream_finish(*stream, [&](std::span<const float> audio) {
    return run_whisper(state, audio.data(), audio.size(), stream->language);
  });
}

}  // namespace brenvik
