// What the start-up found of the meetings' audio that a killed run left behind: one
// message of its own, shown once the page's own start-up messages have had their time,
// and kept on the status line until another message replaces it.

import { str } from "./state.js";
import { fileName } from "./main-view.js";

const quoted = (text) => `“${text}”`;

// "a meeting" or "2 meetings".
function meetings(count) {
  return count === 1 ? "a meeting" : `${count} meetings`;
}

// The WAVs written, all beside their meeting files in the meetings folder. One is named on
// the line by its file name; two names or more would not fit the line at the window's
// first size, so the line says how many and in which folder, and the tooltip names each
// by its whole path. The button's name ends the sentence: its ellipsis takes no stop.
function writtenLine(paths) {
  if (paths.length === 1) {
    return `The audio of a meeting that ended with the program is in ${quoted(fileName(paths[0]))}; open it with Open WAV…`;
  }
  const folder = paths[0].slice(0, paths[0].lastIndexOf("/"));
  return `The audio of ${meetings(paths.length)} that ended with the program is in ${quoted(
    fileName(folder),
  )}; open them with Open WAV…`;
}

function writtenTip(paths) {
  if (paths.length === 1) {
    return `The audio of a meeting that ended with the program is in ${quoted(paths[0])}; open it with Open WAV…`;
  }
  return `The audio of ${meetings(paths.length)} that ended with the program is beside their files: ${paths
    .map(quoted)
    .join(", ")}; open them with Open WAV…`;
}

// The copies kept: the meeting file one belongs to on the line, or how many there are when
// several names would not fit; in the tooltip each one's whole path with the reason it
// could not be written.
function keptLine(kept) {
  if (kept.length === 1) {
    return `Couldn't write the audio of a meeting that ended with the program beside ${quoted(
      fileName(kept[0].meeting_file),
    )}; it is kept for the next start.`;
  }
  return `Couldn't write the audio of ${meetings(kept.length)} that ended with the program beside their files; they are kept for the next start.`;
}

function keptTip(kept) {
  return kept
    .map(
      (k) =>
        `Couldn't write the audio of a meeting that ended with the program beside ${quoted(k.meeting_file)}: ${
          k.why
        }; it is kept for the next start.`,
    )
    .join("\n");
}

// The payload of "meeting-audio-recovery" as the status line's message: { kind, text,
// tooltip }, or null when it tells nothing. A copy that could not be written makes it an
// error, which still names the WAVs that were. Files are named in the order of their
// names, which carry the meetings' dates.
export function recoveryMessage(payload) {
  const p = payload && typeof payload === "object" ? payload : {};
  const byName = (a, b) => (fileName(a) < fileName(b) ? -1 : fileName(a) > fileName(b) ? 1 : 0);
  const written = (Array.isArray(p.written) ? p.written : []).filter((w) => typeof w === "string" && w !== "");
  written.sort(byName);
  const kept = (Array.isArray(p.kept) ? p.kept : [])
    .filter((k) => k && typeof k.meeting_file === "string" && k.meeting_file !== "")
    .map((k) => ({ meeting_file: k.meeting_file, why: str(k.why) }));
  kept.sort((a, b) => byName(a.meeting_file, b.meeting_file));
  if (written.length === 0 && kept.length === 0) return null;
  const lines = [];
  const tips = [];
  if (kept.length > 0) {
    lines.push(keptLine(kept));
    tips.push(keptTip(kept));
  }
  if (written.length > 0) {
    lines.push(writtenLine(written));
    tips.push(writtenTip(written));
  }
  return { kind: kept.length > 0 ? "error" : "info", text: lines.join(" "), tooltip: tips.join("\n") };
}

// Holds the message until the start-up's own messages are done: the status reply that
// ends the start-up has come, and, when it showed "Loading speech model…", until a status
// reply says the model is ready or that text has had its `loadingMs`. An error still
// within its time on the line (a model that failed to load) is not cut short: the message
// follows once the line has cleared. `show` gets the message; `lineBusy` says whether the
// line holds such an error.
export class StartUpNotice {
  constructor({
    show,
    lineBusy = () => false,
    loadingMs,
    setTimer = (fn, ms) => setTimeout(fn, ms),
    clearTimer = (id) => clearTimeout(id),
  }) {
    this.show = show;
    this.lineBusy = lineBusy;
    this.loadingMs = loadingMs;
    this.setTimer = setTimer;
    this.clearTimer = clearTimer;
    this.phase = "starting";
    this.timer = 0;
    this.held = null;
  }

  // The core's message (a later one replaces one still held).
  arrive(message) {
    if (message) this.held = message;
    this.release();
  }

  // The start-up's status reply has been shown; `loading`: with "Loading speech model…".
  started(loading) {
    if (this.phase !== "starting") return;
    if (!loading) {
      this.done();
      return;
    }
    this.phase = "loading";
    this.timer = this.setTimer(() => {
      this.timer = 0;
      this.done();
    }, this.loadingMs);
  }

  // Every status reply kept.
  status(record) {
    if (record && record.brenvik_ready === true) this.done();
  }

  // The status line emptied itself.
  lineCleared() {
    this.release();
  }

  done() {
    if (this.timer) this.clearTimer(this.timer);
    this.timer = 0;
    this.phase = "done";
    this.release();
  }

  release() {
    if (this.phase !== "done" || !this.held || this.lineBusy()) return;
    const message = this.held;
    this.held = null;
    this.show(message);
  }
}
