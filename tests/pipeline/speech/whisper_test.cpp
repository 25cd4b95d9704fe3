#include <gtest/gtest.h>

#include <cmath>

#include "pipeline/speech/speech_jobs.h"
#include "pipeline/speech/whisper_context.h"
#include "pipeline/speech/whisper_path.h"
#include "tests/pipeline/support/temp_dir.h"
#include "tests/pipeline/support/whisper_model.h"

namespace brenvik {
namespace {

using testing::TempDir;

TEST(Whisper, Smoke) {
  TempDir dir;
  testing::write_file(dir / "ar.bin", testing::make_whisper_model());
  SpeechWorkerState state;
  state.speech_dir = dir.path();
  std::vector<float> audio(16000 * 5);
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = 0.3f * std::sin(i * 0.05f) * ((i / 8000) % 2);
  auto t = transcribe_with_whisper(state, audio.data(), audio.size(), false);
  ASSERT_TRUE(t) << t.error().chain();
  std::cerr << "[" << t->text << "] " << t->ttft_ms << "\n";
  auto segs = run_whisper(state, audio.data(), audio.size(), "ar");
  ASSERT_TRUE(segs);
  for (auto &s : *segs) std::cerr << s.start << " " << s.end << " " << s.text << "\n";
}

}  // namespace
}  // namespace brenvik
