/* Velmor: the on-device speech engine of Brenvik Translator.
 *
 * Load a Brenvik speech-model checkpoint (.qelt) once, then transcribe 16 kHz mono
 * float samples, as whole recordings or as a live stream fed chunk by chunk:
 *
 *     if (velmor_load(bytes, n_bytes) != 0) die(velmor_last_error());
 *     char out[65536];
 *     int tokens = velmor_transcribe(samples, n, NULL, NULL, 1, out, sizeof out);
 *     if (tokens < 0) die(velmor_last_error());
 *     puts(out);  // result JSON: text, language, words with times, timing figures
 *
 * Results are JSON texts written into caller-owned buffers: a text of length L is
 * copied as min(L, out_cap - 1) bytes and a NUL, cut silently when it does not fit.
 * Every function returns -1 on failure and leaves its reason in velmor_last_error().
 *
 * The engine keeps one process-wide state (one speech model, one open stream, the last
 * error) without locks: call it from one thread at a time. Inside a call it computes
 * in parallel on the loaded model's own threads, which are idle between calls.
 */
#ifndef VELMOR_H
#define VELMOR_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Loads a checkpoint from `size` bytes at `data` (copied; the buffer may be freed on
 * return). A speech checkpoint replaces the speech model, any other valid checkpoint
 * the text model. Returns 0, or -1. */
int velmor_load(const void *data, size_t size);

/* Transcribes one recording. `language` is a code such as "en", or NULL or "" to
 * detect it; `phrases` is a newline-separated list of phrases to favour, or NULL.
 * Returns the number of tokens of the transcript, or -1. */
int velmor_transcribe(const float *samples, int n_samples, const char *language,
                      const char *phrases, int word_timestamps, char *out, int out_cap);

/* Appends samples to the live stream and transcribes what it holds; `samples` may be
 * NULL when `n_samples` is 0. Writes committed and pending words as stream JSON.
 * Returns the number of words committed by this call, or -1. */
int velmor_stream_transcribe_process(const float *samples, int n_samples,
                                     const char *language, const char *phrases, char *out,
                                     int out_cap);

/* Ends the live stream: its pending words become final and the stream state is
 * emptied. Returns the number of words made final, or -1. */
int velmor_stream_transcribe_stop(char *out, int out_cap);

/* The reason for the last failure; "" after a successful call. Valid until the next
 * call of another velmor_ function. */
const char *velmor_last_error(void);

#ifdef __cplusplus
}
#endif

#endif /* VELMOR_H */
