// The speech engine's five C entries as one table, so the worker's logic can also run
// against scripted results; `velmor_engine()` is the real engine.
#pragma once

#include <cstddef>
#include <string>

namespace brenvik {

struct EngineApi {
  int (*load)(const void *data, size_t size);
  int (*transcribe)(const float *samples, int n, const char *language, const char *phrases,
                    int word_timestamps, char *out, int out_cap);
  int (*stream_process)(const float *samples, int n, const char *language,
                        const char *phrases, char *out, int out_cap);
  int (*stream_stop)(char *out, int out_cap);
  const char *(*last_error)();
};

const EngineApi &velmor_engine();

// A copy of the engine's last-error text, invalid UTF-8 replaced.
std::string velmor_last_error_string(const EngineApi &engine);

}  // namespace brenvik
