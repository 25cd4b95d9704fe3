// The meeting audio's cost: a quit's tail (the WAV beside the meeting file, fsynced and
// linked into place, then the closing entry) for 10 s and 10 min of untranscribed audio
// at 48 kHz, part of the quit's writes after its deadline; and one 512-sample append, the
// relay's work per microphone chunk. The folders are under $TMPDIR (or /tmp): point it at
// the disk to measure.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "pipeline/session/meeting_audio.h"
#include "tests/pipeline/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
constexpr uint32_t RATE = 48000;

std::vector<float> tone(size_t n) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = static_cast<float>((i * 37) % 2000) / 2000.0f - 0.5f;
  return x;
}

// Args: seconds of audio in the tail; 1 when the copy is read from the disk (not in the
// page cache, as after a long meeting on a busy machine), 0 when it is still cached.
void BM_WriteTail(benchmark::State &state) {
  const auto seconds = static_cast<uint64_t>(state.range(0));
  const bool cold = state.range(1) != 0;
  brenvik::testing::TempDir tmp;
  const fs::path docs = tmp / "Documents";
  fs::create_directories(docs);
  const auto chunk = tone(RATE);
  uint64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path meeting = docs / "Meeting 2026-12-17 12.07.md";
    std::ofstream(meeting) << "# Meeting\n\n";
    auto audio = brenvik::MeetingAudio::create(tmp / "meeting-audio", meeting, RATE, "ar");
    if (!audio) {
      state.SkipWithError(audio.error().chain().c_str());
      return;
    }
    for (uint64_t s = 0; s < seconds + 1; ++s) (void)(*audio)->append(chunk);
    if (cold) {
      const int fd = ::open((*audio)->path().c_str(), O_RDONLY | O_CLOEXEC);
      ::fdatasync(fd);
      ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      ::close(fd);
    }
    state.ResumeTiming();

    auto tail = (*audio)->write_tail(1.0f);

    state.PauseTiming();
    if (!tail || !*tail) {
      state.SkipWithError("no tail was written");
      return;
    }
    bytes += fs::file_size(**tail);
    fs::remove_all(docs);
    fs::create_directories(docs);
    state.ResumeTiming();
  }
  state.counters["MB_per_s"] =
      benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WriteTail)
    ->Args({10, 0})
    ->Args({600, 0})
    ->Args({10, 1})
    ->Args({600, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Append512(benchmark::State &state) {
  brenvik::testing::TempDir tmp;
  auto audio = brenvik::MeetingAudio::create(tmp / "meeting-audio", tmp / "Meeting.md", RATE, "ar");
  if (!audio) {
    state.SkipWithError(audio.error().chain().c_str());
    return;
  }
  const auto chunk = tone(512);
  for (auto _ : state) {
    auto appended = (*audio)->append(chunk);
    benchmark::DoNotOptimize(appended);
    // An hour of chunks at most, so the copy stays a realistic size.
    if ((*audio)->samples() > 3600ull * RATE) {
      state.PauseTiming();
      (*audio)->remove();
      audio = brenvik::MeetingAudio::create(tmp / "meeting-audio", tmp / "Meeting.md", RATE, "ar");
      state.ResumeTiming();
    }
  }
  (*audio)->remove();
}
BENCHMARK(BM_Append512)->Unit(benchmark::kMicrosecond);

}  // namespace
