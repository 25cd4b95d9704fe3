// Placeholder bodies until the language packs land.
#include <cstdio>

#include "pipeline/core/json_text.h"
#include "pipeline/translate/meeting_file.h"

namespace brenvik {

// The state is built inside the thread's lambda, so it belongs to that thread alone and goes away
// when the loop returns. The caller gets the sender only if the thread has started.
Result<TranslateJobs> start_translate_worker(std::filesystem::path packs_dir) {
  auto [sender, receiver] = make_channel<WorkerJob<TranslateWorkerState>>();
  if (!spawn_named_thread("translate", [receiver = std::move(receiver),
                                        packs_dir = std::move(packs_dir)]() mutable {
        TranslateWorkerState state{std::move(packs_dir)};
        run_worker_loop(receiver, state);
      }))
    return fail("could not start the translation worker");
  return sender;
}

// The text and both languages are ignored; only `append` reaches the event, beside an empty text
// and a fixed error.
void queue_translation(AppHandle app, const TranslateJobs &jobs, std::string, std::string,
                       std::string, bool append) {
  jobs.send([app = std::move(app), append](TranslateWorkerState &) {
    app->emit("translation", "{\"text\":\"\",\"append\":" + json_bool(append) +
                                 ",\"error\":\"translation is not available yet\"}");
  });
}

// The failure is sent by a job on the worker, so the caller gets it through the receiver rather
// than as a direct result.
ReplyReceiver<Result<std::string>> send_translation_request(const TranslateJobs &jobs,
                                                            std::string, std::string,
                                                            std::string) {
  auto [reply, answer] = job_reply<Result<std::string>>();
  jobs.send([reply = std::move(reply)](TranslateWorkerState &) mutable {
    reply.send(fail("translation is not available yet"));
  });
  return std::move(answer);
}

// Answers without touching the state, as none of the jobs defined here puts a pack into the cache.
ReplyReceiver<std::monostate> send_pack_cache_clear(const TranslateJobs &jobs) {
  auto [reply, answer] = job_reply<std::monostate>();
  jobs.send([reply = std::move(reply)](TranslateWorkerState &) mutable { reply.send({}); });
  return std::move(answer);
}

void queue_pack_cache_reset(const TranslateJobs &jobs) {
  jobs.send([](TranslateWorkerState &) {});
}

MeetingWriter::~MeetingWriter() {
  if (file) std::fclose(file);
}

// Writes no entry and emits no event.
void queue_meeting_segment(AppHandle, const TranslateJobs &, std::string, std::string,
                           std::string, float, SharedMeetingWriter) {}

// Only announces the path. The file stays open until the last holder releases the writer, whose
// destructor closes it.
void queue_meeting_finish(AppHandle app, const TranslateJobs &jobs, SharedMeetingWriter writer) {
  jobs.send([app = std::move(app), writer = std::move(writer)](TranslateWorkerState &) {
    app->emit("meeting-saved", json_string(writer->path.string()));
  });
}

}  // namespace brenvik
