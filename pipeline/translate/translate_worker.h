// The translation worker "translate": owns the loaded language packs and is the only
// writer of meeting files. Other threads reach it by sending a `TranslateJob`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "core/error.h"
#include "core/events.h"
#include "pipeline/translate/language_packs.h"
#include "pipeline/workers/job_reply.h"
#include "pipeline/workers/worker.h"

namespace brenvik {


using TranslateJobs = JobSender<TranslateWorkerState>;

// Creates the channel and starts the detached "translate" thread.
Result<TranslateJobs> start_translate_worker(std::filesystem::path packs_dir);

// Translates `text` and emits "translation" with `append`; a failed push is ignored.
void queue_translation(AppHandle app, const TranslateJobs &translate_jobs, std::string text,
                       std::string from, std::string to, bool append);

// Answers the translated text or the failure with its causes.
ReplyReceiver<Result<std::string>> send_translation_request(const TranslateJobs &translate_jobs,
                                                            std::string text, std::string from,
                                                            std::string to);

// Empties the pack cache and answers once it is empty (before a language is deleted).
ReplyReceiver<std::monostate> send_pack_cache_clear(const TranslateJobs &translate_jobs);

// Empties the pack cache (after an install); no answer.
void queue_pack_cache_reset(const TranslateJobs &translate_jobs);

// The payload of "translation": the text, whether it continues what is shown, and the
// failure text (null on success).
struct TranslationEvent {
  std::string text;
  bool append = false;
  std::optional<std::string> error;
};

// {"text":…,"append":…,"error":…} in this order.
std::string translation_event_json(const TranslationEvent &event);

void emit_translation(const AppHandle &app, const TranslationEvent &event);

}  // namespace brenvik
