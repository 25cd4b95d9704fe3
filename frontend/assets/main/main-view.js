// The main view: the language lists and swap, the two text panels with the missing-pack
// banner, the talk button with the level meter and the mode, Open WAV…, the status bar,
// and the core's events about recordings, transcripts and translations.

import { call, openFileDialog, writeClipboard, errorText } from "./bridge.js";
import {
  str, byId, sizeText, languageEntry, languageName, isInstalled, isSpoken, isDownloading,
  currentStatus, onStatus, showStatus, showView, onViewShown, mainInFront,
} from "./state.js";
import { startDownload } from "./languages-view.js";
import { pageMotion } from "../motion.js";

export const MODES = ["hold", "live", "meeting"];

// The talk button's dot by its look: white on red once a second while recording, grey
// every 0.6 s while busy, fading to 30 % and back.
export const DOT_PULSES = { recording: { period: 1000, low: 0.3 }, busy: { period: 600, low: 0.3 } };

export const FOLLOW_END_PX = 40;
export const IDLE_SOURCE = "Hold the button and speak. What you say appears here.";
// The source panel's texts while work is under way.
export const PROGRESS_TEXTS = ["Listening…", "Listening… release to translate.", "Transcribing…"];

// ---------------------------------------------------------------------------------
// Formatting

export function elapsedText(totalSeconds) {
  const s = Math.max(0, Math.floor(totalSeconds));
  const two = (n) => String(n).padStart(2, "0");
  if (s < 3600) return `${Math.floor(s / 60)}:${two(s % 60)}`;
  return `${Math.floor(s / 3600)}:${two(Math.floor(s / 60) % 60)}:${two(s % 60)}`;
}

// Fill of a level meter in percent; the square root lifts quiet speech into view.
export function meterPercent(level) {
  const n = typeof level === "number" && Number.isFinite(level) && level > 0 ? level : 0;
  return Math.min(100, Math.sqrt(n) * 220);
}

// Two texts joined by one space; an empty part is left out.
export function joinText(before, after) {
  return [before, after].filter((part) => part !== "").join(" ");
}

// The pieces of a text panel: the placeholder alone, or the text followed by the
// pending words in grey (with a space between only when there is a text).
export function panelParts(text, pending, placeholder) {
  if (text === "" && pending === "") return [{ kind: "placeholder", text: placeholder }];
  const parts = [];
  if (text !== "") parts.push({ kind: "text", text });
  if (pending !== "") parts.push({ kind: "pending", text: text === "" ? pending : ` ${pending}` });
  return parts;
}

// The part of a path after its last "/" or "\".
export function fileName(path) {
  const p = str(path);
  return p.slice(Math.max(p.lastIndexOf("/"), p.lastIndexOf("\\")) + 1);
}

// The status line of a meeting event: the file's name, and the whole path in the tooltip
// (Show file reveals where it is).
export function meetingLine(event, path) {
  const lead = event === "meeting-saved" ? "Saved " : "Recording a meeting · saving to ";
  return { text: lead + fileName(path), tooltip: lead + str(path) };
}

// The stored recording mode, or "hold" for anything else.
export function restoredMode(stored) {
  return MODES.includes(stored) ? stored : "hold";
}

// ---------------------------------------------------------------------------------
// Languages of the view

// The language the transcript is in: the chosen one, or the detected one on "auto".
export function sourceLanguage(from, detected) {
  return from === "auto" ? detected ?? "" : from;
}

// The languages a translation of the current transcript still needs.
export function missingLanguages(status, from, to, detected) {
  const wanted = [to, sourceLanguage(from, detected)];
  const seen = [];
  for (const code of wanted) {
    if (code && code !== "auto" && !seen.includes(code)) seen.push(code);
  }
  return seen.filter((code) => !isInstalled(status, code));
}

// The missing-pack banner: null when hidden.
export function bannerModel(status, missing) {
  if (missing.length === 0) return null;
  const names = missing.map((code) => languageName(status, code)).join(" and ");
  if (missing.some((code) => isDownloading(status, code))) {
    return { text: `Downloading ${names}…`, showDownload: false };
  }
  const bytes = missing.reduce((sum, code) => sum + (languageEntry(status, code)?.size ?? 0), 0);
  return { text: `Translating needs the ${names} language pack (${sizeText(bytes)}).`, showDownload: true };
}

// Options and choices of the From and To lists. `first` is the first rendering.
export function languageChoices(status, from, to, first) {
  const label = (l) => (l.installed ? l.name : `${l.name} (not downloaded)`);
  const fromOptions = [{ value: "auto", text: "Detect language" }].concat(
    status.languages.filter((l) => l.spoken).map((l) => ({ value: l.code, text: label(l) })),
  );
  const toOptions = status.languages.map((l) => ({ value: l.code, text: label(l) }));
  let fromValue = from;
  let toValue = to;
  if (first) {
    fromValue = "auto";
    toValue = status.languages.find((l) => l.code !== "en" && l.installed)?.code ?? "de";
  }
  if (!fromOptions.some((o) => o.value === fromValue)) fromValue = "auto";
  if (toOptions.length > 0 && !toOptions.some((o) => o.value === toValue)) toValue = toOptions[0].value;
  return { fromOptions, toOptions, fromValue, toValue };
}

export function swapAllowed(status, from, to) {
  return from !== "auto" && isSpoken(status, to);
}

// ---------------------------------------------------------------------------------
// Talk button

export function talkView({ recording, busy, mode, elapsedSeconds = 0 }) {
  if (recording && mode === "hold") return { look: "recording", label: "Release to translate", elapsed: null };
  if (recording) return { look: "recording", label: "Stop", elapsed: ` · ${elapsedText(elapsedSeconds)}` };
  if (busy) return { look: "busy", label: "Working…", elapsed: null };
  const idle = { hold: "Hold to talk", live: "Start listening", meeting: "Start meeting" };
  return { look: "plain", label: idle[mode] ?? idle.hold, elapsed: null };
}

// Whether the Space key drives the recording: only over the main view, and never while
// the user is choosing in a list or typing.
export function spaceDrivesRecording(mainShown, focusedTag) {
  return mainShown && !["SELECT", "INPUT", "TEXTAREA"].includes(String(focusedTag ?? "").toUpperCase());
}

// The recording's life: idle -> recording -> busy (stopped, waiting for the end of
// the session) -> idle. A file goes from idle to busy directly.
export class Recorder {
  constructor({ call: send, onChange = () => {}, onError = () => {}, now = () => Date.now() }) {
    this.send = send;
    this.onChange = onChange;
    this.onError = onError;
    this.now = now;
    this.recording = false;
    this.busy = false;
    this.startedAt = 0;
    this.startCall = Promise.resolve(true);
  }

  get idle() {
    return !this.recording && !this.busy;
  }

  elapsedSeconds() {
    return Math.floor((this.now() - this.startedAt) / 1000);
  }

  // `prepare` runs once the start is accepted, before the command goes out.
  start(args, prepare = () => {}) {
    if (!this.idle) return false;
    this.recording = true;
    this.startedAt = this.now();
    prepare();
    this.onChange();
    this.startCall = this.send("start_recording", args).then(
      () => true,
      (error) => {
        this.recording = false;
        this.busy = false;
        this.onChange();
        this.onError(errorText(error));
        return false;
      },
    );
    return true;
  }

  // The stop waits for the start to settle; a start that failed has nothing to stop,
  // and sending the stop anyway could end the next recording.
  async stop() {
    if (!this.recording) return;
    this.recording = false;
    this.busy = true;
    this.onChange();
    const started = await this.startCall;
    if (!started) return;
    try {
      await this.send("stop_recording", {});
    } catch (error) {
      this.busy = false;
      this.onChange();
      this.onError(errorText(error));
    }
  }

  // Pointer down or Space down.
  press(mode, args, prepare) {
    if (this.recording && mode !== "hold") return this.stop();
    this.start(args, prepare);
    return this.startCall;
  }

  // Pointer up, pointer leaving while pressed, or Space up.
  release(mode) {
    if (mode === "hold") return this.stop();
    return Promise.resolve();
  }

  async transcribeFile(args, prepare = () => {}) {
    if (!this.idle) return false;
    this.busy = true;
    prepare();
    this.onChange();
    try {
      await this.send("transcribe_file", args);
      return true;
    } catch (error) {
      this.busy = false;
      this.onChange();
      this.onError(errorText(error));
      return false;
    }
  }

  sessionEnded() {
    this.recording = false;
    this.busy = false;
    this.onChange();
  }
}

// ---------------------------------------------------------------------------------
// Transcript and translation

// The texts of the two panels, assembled from "transcript" and "translation" events.
export class TranscriptState {
  constructor() {
    this.clear();
  }

  clear() {
    this.text = "";
    this.pending = "";
    this.detected = null;
    this.clearTranslation();
  }

  clearTranslation() {
    this.translation = "";
    this.translationError = null;
  }

  // Returns what the source panel and the status line show after the event.
  onTranscript(event) {
    const ev = event && typeof event === "object" ? event : {};
    const text = str(ev.text);
    this.text = ev.append === true ? joinText(this.text, text) : text;
    this.pending = str(ev.pending);
    this.detected = str(ev.language) || null;
    const done = ev.done === true;
    const ttft = Number(ev.ttft_ms);
    return {
      placeholder: done ? "Nothing heard." : "Listening…",
      status: done && ttft > 0 ? `✓ Offline · first word in ${Math.round(ttft)} ms` : null,
    };
  }

  onTranslation(event) {
    const ev = event && typeof event === "object" ? event : {};
    if (typeof ev.error === "string" && ev.error !== "") {
      this.showTranslationError(ev.error);
      return;
    }
    const text = str(ev.text);
    this.translation = ev.append === true && this.translation !== "" ? joinText(this.translation, text) : text;
    this.translationError = null;
  }

  showTranslation(text) {
    this.translation = str(text);
    this.translationError = null;
  }

  showTranslationError(message) {
    this.translation = "";
    this.translationError = str(message);
  }

  // Swap: the translation shown becomes the transcript, in the new From language.
  swap(newFrom) {
    if (this.translation === "") return false;
    this.text = this.translation;
    this.pending = "";
    this.detected = newFrom;
    this.clearTranslation();
    return true;
  }
}

// Whether the current transcript can be translated now, and the arguments to do it.
export function translationRequest(state, status, from, to) {
  const source = sourceLanguage(from, state.detected);
  if (state.text === "" || !source) return null;
  if (missingLanguages(status, from, to, state.detected).length > 0) return null;
  return { text: state.text, from: source, to };
}

// ---------------------------------------------------------------------------------
// The view in the page

// Wires the view; gives its event handlers and what start-up needs of it.
export function wireMainView() {
  const el = {};
  for (const id of [
    "from", "to", "swap", "source-lang", "copy-source", "source-text", "target-lang", "speak",
    "copy-target", "missing", "missing-text", "missing-download", "target-text", "talk",
    "talk-label", "meter-fill", "mode", "open-file", "reveal", "dictation", "manage",
  ]) {
    el[id] = byId(id);
  }
  const motion = pageMotion();
  const dot = el.talk.querySelector(".talk-dot");

  let firstLists = true;
  let meetingPath = "";
  let elapsedTimer = 0;
  let translateToken = 0;
  let spaceHeld = false;
  let pointerHeld = false;
  let sourcePlaceholder = IDLE_SOURCE;
  const transcript = new TranscriptState();
  const status = () => currentStatus();
  const mode = () => el.mode.value;

  // --- panels ----------------------------------------------------------------------
  function nearEnd(box) {
    return box.scrollHeight - box.scrollTop - box.clientHeight < FOLLOW_END_PX;
  }

  function renderPanel(box, text, pending, placeholder, { follow = false, error = false } = {}) {
    const stick = follow && nearEnd(box);
    box.classList.remove("error");
    box.replaceChildren();
    if (error) {
      box.classList.add("error");
      box.append(text);
    } else {
      for (const part of panelParts(text, pending, placeholder)) {
        if (part.kind === "text") {
          box.append(part.text);
        } else {
          const span = document.createElement("span");
          span.className = part.kind;
          span.textContent = part.text;
          box.append(span);
        }
      }
    }
    if (stick) box.scrollTop = box.scrollHeight;
  }

  function renderSource(placeholder, follow = false) {
    sourcePlaceholder = placeholder;
    renderPanel(el["source-text"], transcript.text, transcript.pending, placeholder, { follow });
  }

  // Once nothing records or transcribes, a "Listening…" or "Transcribing…" left in the
  // empty panel would claim work that has ended (a failed file, a refused start, a
  // session that heard nothing).
  function clearProgressText() {
    if (!recorder.idle || !PROGRESS_TEXTS.includes(sourcePlaceholder)) return;
    if (transcript.text === "" && transcript.pending === "") renderSource(IDLE_SOURCE);
  }

  function renderTarget(follow = false) {
    if (transcript.translationError !== null) {
      renderPanel(el["target-text"], transcript.translationError, "", "", { follow, error: true });
    } else {
      renderPanel(el["target-text"], transcript.translation, "", "The translation appears here.", { follow });
    }
  }

  function renderSourceTag() {
    el["source-lang"].textContent = transcript.detected ? languageName(status(), transcript.detected) : "";
  }

  // --- language lists, swap and banner ---------------------------------------------
  function fillSelect(select, options, value) {
    select.replaceChildren(
      ...options.map((o) => {
        const option = document.createElement("option");
        option.value = o.value;
        option.textContent = o.text;
        return option;
      }),
    );
    select.value = value;
  }

  function renderLists() {
    const choice = languageChoices(status(), el.from.value, el.to.value, firstLists);
    firstLists = false;
    fillSelect(el.from, choice.fromOptions, choice.fromValue);
    fillSelect(el.to, choice.toOptions, choice.toValue);
    renderSwapAndTag();
  }

  function renderSwapAndTag() {
    el.swap.disabled = !swapAllowed(status(), el.from.value, el.to.value);
    el["target-lang"].textContent = languageName(status(), el.to.value);
  }

  function missingNow() {
    return missingLanguages(status(), el.from.value, el.to.value, transcript.detected);
  }

  function renderBanner() {
    const missing = missingNow();
    const banner = bannerModel(status(), missing);
    el.missing.hidden = banner === null;
    if (banner) {
      el["missing-text"].textContent = banner.text;
      el["missing-download"].hidden = !banner.showDownload;
      el["missing-download"].dataset.codes = missing.join(" ");
    }
  }

  // A reply still on its way belongs to the choice before this change: it is dropped
  // even when the new choice asks nothing.
  function dropPendingTranslation() {
    translateToken++;
  }

  async function translateCurrent() {
    const token = ++translateToken;
    const request = translationRequest(transcript, status(), el.from.value, el.to.value);
    if (!request) return;
    try {
      const reply = await call("translate_text", request);
      if (token !== translateToken) return;
      transcript.showTranslation(typeof reply === "string" ? reply : "");
    } catch (error) {
      if (token !== translateToken) return;
      transcript.showTranslationError(errorText(error));
    }
    renderTarget();
  }

  // --- talk button -----------------------------------------------------------------
  const recorder = new Recorder({
    call,
    onChange: () => {
      renderTalk();
      clearProgressText();
    },
    onError: (message) => showStatus(message, "error"),
  });

  function renderTalk() {
    const view = talkView({
      recording: recorder.recording,
      busy: recorder.busy,
      mode: mode(),
      elapsedSeconds: recorder.elapsedSeconds(),
    });
    el.talk.classList.toggle("recording", view.look === "recording");
    el.talk.classList.toggle("busy", view.look === "busy");
    motion.pulse(dot, DOT_PULSES[view.look] ?? null);
    const label = el["talk-label"];
    label.replaceChildren(view.label);
    if (view.elapsed !== null) {
      const span = document.createElement("span");
      span.className = "elapsed";
      span.textContent = view.elapsed;
      label.append(span);
    }
    el.mode.disabled = !recorder.idle;
    el["open-file"].disabled = !recorder.idle;
    const ticking = recorder.recording && mode() !== "hold";
    if (ticking && !elapsedTimer) elapsedTimer = setInterval(renderTalk, 1000);
    if (!ticking && elapsedTimer) {
      clearInterval(elapsedTimer);
      elapsedTimer = 0;
    }
  }

  function recordingArgs() {
    const from = el.from.value;
    return {
      live: mode() === "live",
      meeting: mode() === "meeting",
      from: from === "auto" ? null : from,
      to: el.to.value,
    };
  }

  function showMeeting(event, payload) {
    meetingPath = str(payload);
    const line = meetingLine(event, meetingPath);
    showStatus(line.text, "info", false, line.tooltip);
    el.reveal.title = meetingPath;
    el.reveal.hidden = false;
  }

  function prepareRecording() {
    dropPendingTranslation();
    transcript.clear();
    meetingPath = "";
    el.reveal.hidden = true;
    el.reveal.title = "";
    renderSourceTag();
    renderSource(mode() === "hold" ? "Listening… release to translate." : "Listening…");
    renderTarget();
  }

  function press() {
    recorder.press(mode(), recordingArgs(), prepareRecording);
  }

  function release() {
    recorder.release(mode());
  }

  async function openFile() {
    if (!recorder.idle) return;
    let path;
    try {
      path = await openFileDialog([{ name: "WAV audio", extensions: ["wav"] }]);
    } catch (error) {
      showStatus(errorText(error), "error");
      return;
    }
    if (!path) return;
    const from = el.from.value;
    recorder.transcribeFile({ path, from: from === "auto" ? null : from, to: el.to.value }, () => {
      dropPendingTranslation();
      transcript.clear();
      renderSourceTag();
      renderSource("Transcribing…");
      renderTarget();
    });
  }

  // --- wiring --------------------------------------------------------------------------
  el.mode.value = "hold";
  try {
    el.mode.value = restoredMode(localStorage.getItem("mode"));
  } catch {
    // A storage that cannot be read leaves "hold".
  }

  el.from.addEventListener("change", () => {
    dropPendingTranslation();
    renderSwapAndTag();
    renderBanner();
  });
  el.to.addEventListener("change", () => {
    call("set_target_language", { code: el.to.value }).catch(() => {});
    renderSwapAndTag();
    renderBanner();
    translateCurrent();
  });
  el.swap.addEventListener("click", () => {
    const from = el.from.value;
    const to = el.to.value;
    el.to.value = from;
    el.from.value = to;
    renderSwapAndTag();
    if (transcript.swap(el.from.value)) {
      renderSourceTag();
      renderSource(IDLE_SOURCE);
      renderTarget();
    }
    renderBanner();
    translateCurrent();
  });

  el["copy-source"].addEventListener("click", () => {
    if (transcript.text === "") return;
    writeClipboard(transcript.text).then(() => showStatus("Copied transcript."), () => {});
  });
  el["copy-target"].addEventListener("click", () => {
    if (transcript.translation === "") return;
    writeClipboard(transcript.translation).then(() => showStatus("Copied translation."), () => {});
  });
  el.speak.addEventListener("click", async () => {
    if (transcript.translation === "") return;
    try {
      const reply = await call("speak", { text: transcript.translation, language: el.to.value });
      if (typeof reply === "string" && reply !== "") showStatus(reply);
    } catch (error) {
      showStatus(errorText(error));
    }
  });
  el["missing-download"].addEventListener("click", () => {
    for (const code of missingNow()) startDownload(code);
  });

  el.talk.addEventListener("pointerdown", (e) => {
    if (e.button !== 0) return;
    e.preventDefault();
    pointerHeld = true;
    press();
  });
  const pointerRelease = () => {
    if (!pointerHeld) return;
    pointerHeld = false;
    release();
  };
  el.talk.addEventListener("pointerup", pointerRelease);
  el.talk.addEventListener("pointerleave", pointerRelease);
  el.talk.addEventListener("pointercancel", pointerRelease);
  el.talk.addEventListener("keydown", (e) => {
    if (e.key === " ") e.preventDefault();
  });
  el.talk.addEventListener("keyup", (e) => {
    if (e.key === " ") e.preventDefault();
  });

  document.addEventListener("keydown", (e) => {
    if (e.key !== " " || !spaceDrivesRecording(mainInFront(), document.activeElement?.tagName)) return;
    e.preventDefault();
    if (e.repeat || spaceHeld) return;
    spaceHeld = true;
    press();
  });
  document.addEventListener("keyup", (e) => {
    if (e.key !== " " || !spaceHeld) return;
    e.preventDefault();
    spaceHeld = false;
    release();
  });
  // A key released while the window was in the background never reports its keyup.
  window.addEventListener("blur", () => {
    if (spaceHeld) {
      spaceHeld = false;
      release();
    }
  });

  el.mode.addEventListener("change", () => {
    try {
      localStorage.setItem("mode", mode());
    } catch {
      // The choice still holds until the page reloads.
    }
    renderTalk();
  });
  el["open-file"].addEventListener("click", openFile);
  for (const box of [el["source-text"], el["target-text"]]) {
    box.addEventListener("pointerdown", () => box.classList.add("pointer-focus"));
    box.addEventListener("blur", () => box.classList.remove("pointer-focus"));
  }
  el.reveal.addEventListener("click", () => {
    call("reveal_file", { path: meetingPath }).catch((error) => showStatus(errorText(error), "error"));
  });
  el.manage.addEventListener("click", () => {
    showView("setup");
    byId("setup-title").focus();
  });

  onStatus(() => {
    renderLists();
    renderBanner();
  });
  // Back from the languages view: the lists and the banner follow the record it showed.
  onViewShown("main", () => {
    if (firstLists) return;
    renderLists();
    renderBanner();
  });

  const handlers = {
    transcript(payload) {
      dropPendingTranslation();
      const view = transcript.onTranscript(payload);
      renderSourceTag();
      renderSource(view.placeholder, true);
      if (view.status) showStatus(view.status);
      renderBanner();
    },
    translation(payload) {
      transcript.onTranslation(payload);
      renderTarget(true);
    },
    "meeting-started"(payload) {
      showMeeting("meeting-started", payload);
    },
    "meeting-saved"(payload) {
      showMeeting("meeting-saved", payload);
    },
    level(payload) {
      motion.meter(el["meter-fill"], meterPercent(payload));
    },
    notice(payload) {
      showStatus(str(payload));
    },
    error(payload) {
      showStatus(str(payload), "error");
    },
    "session-ended"() {
      recorder.sessionEnded();
    },
  };

  return {
    handlers,
    renderTalk,
    toLanguage: () => el.to.value,
    focusTalk: () => el.talk.focus(),
  };
}
