/*
 * Starts the translation thread and wraps each request to it as a job that runs with the thread's
 * own state. Callers get results in one of two ways: as a "translation" event, or through a reply
 * receiver made together with the job. Because the loaded packs are touched only inside jobs, they
 * need no lock.
 */
#include "pipeline/translate/translate_worker.h"

#include "core/json_text.h"
#include "pipeline/translate/language_packs.h"

namespace brenvik {

Result<TranslateJobs> start_translate_worker(std::filesystem::path packs_dir) {
  auto [sender, receiver] = make_channel<WorkerJob<TranslateWorkerState>>();
  if (!spawn_named_thread("translate", [receiver = std::move(receiver),
                                        packs_dir = std::move(packs_dir)]() mutable {
        // Lives on the thread's own stack with an empty cache, so the packs still loaded are
        // released when the loop returns.
        TranslateWorkerState state{std::move(packs_dir), {}};
        run_worker_loop(receiver, state);
      }))
    return fail("could not start the translation worker");
  return sender;
}

std::string translation_event_json(const TranslationEvent &event) {
  return "{\"text\":" + json_string(event.text) + ",\"append\":" + json_bool(event.append) +
         ",\"error\":" + json_optional_string(event.error) + "}";
}

void emit_translation(const AppHandle &app, const TranslationEvent &event) {
  app->emit("translation", translation_event_json(event));
}

void queue_translation(AppHandle app, const TranslateJobs &translate_jobs, std::string text,
                       std::string from, std::string to, bool append) {
  translate_jobs.send([app = std::move(app), text = std::move(text), from = std::move(from),
                       to = std::move(to), append](TranslateWorkerState &state) {
    auto translated = translate_with_packs(state, text, from, to);
    // `error` stays null on success and `text` stays empty on failure, so the payload never
    // carries both.
    TranslationEvent event;
    event.append = append;
    if (translated)
      event.text = std::move(*translated);
    else
      event.error = "Translation failed: " + translated.error().chain();
    emit_translation(app, event);
  });
}

ReplyReceiver<Result<std::string>> send_translation_request(const TranslateJobs &translate_jobs,
                                                            std::string text, std::string from,
                                                            std::string to) {
  auto [reply, answer] = job_reply<Result<std::string>>();
  translate_jobs.send([reply = std::move(reply), text = std::move(text), from = std::move(from),
                       to = std::move(to)](TranslateWorkerState &state) mutable {
    auto translated = translate_with_packs(state, text, from, to);
    // Swapping with a temporary gives up the string's buffer at once, which clear() need not do.
    // The job's copies are thus released before the answer wakes the caller.
    std::string().swap(text);
    std::string().swap(from);
    std::string().swap(to);
    reply.send(std::move(translated));
  });
  return std::move(answer);
}

ReplyReceiver<std::monostate> send_pack_cache_clear(const TranslateJobs &translate_jobs) {
  auto [reply, answer] = job_reply<std::monostate>();
  translate_jobs.send([reply = std::move(reply)](TranslateWorkerState &state) mutable {
    // Has to come before the reply, which tells the caller that the packs are released.
    clear_loaded_packs(state);
    reply.send({});
  });
  return std::move(answer);
}

void queue_pack_cache_reset(const TranslateJobs &translate_jobs) {
  translate_jobs.send([](TranslateWorkerState &state) { clear_loaded_packs(state); });
}

}  // namespace brenvik
