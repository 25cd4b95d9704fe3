// translate_text: one request to the translation worker, answered in queue order.
#include "core/json_text.h"
#include "core/languages.h"
#include "pipeline/models/catalogue.h"
#include "shell/commands.h"

namespace brenvik::commands {

Result<std::string> translate_text(AppState &state, std::string text, std::string from,
                                   std::string to) {
  // Both codes are checked before anything is queued, so a bad one is refused without waiting
  // behind other translations.
  if (!is_spoken_language(from))
    return fail("'" + from + "' can't be spoken, only translated into");
  auto target = check_language_code(to);
  if (!target) return std::unexpected(target.error());
  auto answer = send_translation_request(state.translate_jobs, std::move(text), std::move(from),
                                         std::move(to));
  // Blocks the calling thread until the worker answers.
  auto translated = wait_result(answer);
  // The causes are folded into the message here, because the dispatcher passes on `message` alone.
  if (!translated) return fail(translated.error().chain());
  return json_string(*translated);
}

}  // namespace brenvik::commands
