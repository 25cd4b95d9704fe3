// The translation worker "translate": owns the loaded language packs and is the only
// writer of meeting files. Other threads reach it by sending a `TranslateJob`.
#pragma once

#include <filesystem>
#include <string>
#include <variant>

#include "pipeline/core/error.h"
#include "pipeline/core/events.h"
#include "pipeline/workers/job_reply.h"
#include "pipeline/workers/worker.h"

namespace brenvik {

// Complete here: GCC 12's std::move_only_function needs the type of a job's parameter
// wherever a sender is copied.
struct TranslateWorkerState {
  std::filesystem::path packs_dir;
};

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

}  // namespace brenvik
