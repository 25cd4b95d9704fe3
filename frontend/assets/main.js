// The main window's page: start-up over the views. Each view and dialog holds its own
// logic and wiring in main/; the build bundles them back into this one script.

import { call, listen, errorText } from "./main/bridge.js";
import {
  currentStatus, refreshStatus, refreshOnFocus, showStatus, showView, onStatus, onStatusCleared,
  statusShowsTimedError, STATUS_INFO_MS,
} from "./main/state.js";
import { wireMainView } from "./main/main-view.js";
import { wireLanguagesView } from "./main/languages-view.js";
import { wireDictationDialog } from "./main/dictation-dialog.js";
import { wireCreditsDialog } from "./main/credits-dialog.js";
import { StartUpNotice, recoveryMessage } from "./main/startup-notice.js";

// The core's events, in the order the page subscribes to them.
export const EVENTS = [
  "transcript", "translation", "meeting-started", "meeting-saved", "level", "notice", "error",
  "session-ended", "download", "status-changed", "meeting-audio-recovery",
];

// The view start-up shows: the languages view until the speech model is installed.
export function startupView(status) {
  return status.brenvik_installed ? "main" : "setup";
}

async function startPage() {
  let main;
  // What the start-up found of meetings' audio waits for the page's own start-up messages.
  const notice = new StartUpNotice({
    show: (message) => showStatus(message.text, message.kind, true, message.tooltip),
    lineBusy: statusShowsTimedError,
    loadingMs: STATUS_INFO_MS,
  });
  onStatus((status) => notice.status(status));
  onStatusCleared(() => notice.lineCleared());
  try {
    // Languages first: a status reply renders that view, then the main view's lists.
    const languages = wireLanguagesView();
    main = wireMainView();
    wireDictationDialog();
    wireCreditsDialog();
    const handlers = {
      ...main.handlers,
      ...languages.handlers,
      "status-changed"() {
        refreshStatus().catch((error) => showStatus(errorText(error), "error"));
      },
      "meeting-audio-recovery"(payload) {
        notice.arrive(recoveryMessage(payload));
      },
    };
    for (const name of EVENTS) {
      await listen(name, (event) => handlers[name](event.payload));
    }
    await refreshStatus();
  } catch (error) {
    // Both views are still hidden: the main view holds the status line, so show it.
    showView("main");
    main?.renderTalk();
    showStatus(errorText(error), "error", true);
    return;
  }
  const status = currentStatus();
  call("set_target_language", { code: main.toLanguage() }).catch(() => {});
  showView(startupView(status));
  main.renderTalk();
  const loading = status.brenvik_installed && !status.brenvik_ready;
  if (loading) showStatus("Loading speech model…");
  notice.started(loading);
  // Back in the window, the user may have changed the models folder meanwhile.
  window.addEventListener("focus", (event) => {
    if (event.target === window) refreshOnFocus();
  });
}

if (typeof document !== "undefined" && document.getElementById("main")) startPage();
