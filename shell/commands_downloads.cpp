// download and cancel_download: one request per id, each on its own thread.
#include <thread>

#include "shell/commands.h"

namespace brenvik::commands {

namespace {

bool is_download_id(std::string_view id) {
  for (std::string_view accepted : {"brenvik", "de", "fr", "es", "it", "nl", "pl", "ar"})
    if (id == accepted) return true;
  return false;
}

}  // namespace

Result<void> download(const CommandServices &services, const AppHandle &app, AppState &state,
                      const std::string &id) {
  if (!is_download_id(id)) return fail("unknown download '" + id + "'");
  if (!services.install_download) return fail("download is not available");
  // A second request for a running id joins it: the first request's flag stays, so a
  // cancel still reaches the download that runs.
  CancelFlag flag = state.downloads->insert(id);
  if (!flag) return {};
  // The thread holds the record through the application's registration, never a
  // reference that could dangle.
  auto install = services.install_download;
  auto application = application_of(app);
  try {
    std::thread([install, app, id, flag, application] {
      install(app, id, flag);
      // The request removes its own id before its final event; this only catches a body
      // that ended without doing so.
      if (application)
        if (auto st = application->app_state()) st->remove_download(id, flag);
    }).detach();
  } catch (const std::system_error &e) {
    state.remove_download(id, flag);
    return fail("couldn't start the download: " + std::string(e.what()));
  }
  return {};
}

void cancel_download(AppState &state, const std::string &id) {
  state.downloads->cancel(id);
}

}  // namespace brenvik::commands
