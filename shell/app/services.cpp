#include "shell/app/services.h"

namespace brenvik {

CommandServices application_services() {
  CommandServices services;
  // Filled in as the session, file-transcription, download, speech-output and dictation
  // layers land:
  //   services.start_session, services.run_file_transcription, services.install_download,
  //   services.speak, services.stop_speech, services.register_dictation_shortcuts,
  //   services.accessibility_trusted, services.documents_dir
  return services;
}

}  // namespace brenvik
